// The shell: loading, signing in, the rail, the pages and the shared dialogs.
import { useEffect, useRef, useState } from "preact/hooks";
import { Client, Connection, takeWorkspace, UpdateStatus, Workspace } from "../client";
import { AUTO_CHECK_KEY, Flags, SESSION_KEY, storage, THEME_KEY } from "../flags";
import { ApiError, messageOf } from "../lib/request";
import { ConnectionDialog, ConnectionManager } from "./connections";
import { RulesPage } from "./rules";
import { SettingsPage, Theme } from "./settings";
import { SyncPage } from "./sync";
import { VersionsPage } from "./versions";

export const PAGES = [
  { key: "sync", label: "同步" },
  { key: "versions", label: "版本" },
  { key: "rules", label: "规则" },
  { key: "settings", label: "设置" },
] as const;
export type PageKey = (typeof PAGES)[number]["key"];

export function pageOfHash(hash: string): PageKey {
  const key = hash.replace(/^#\/?/, "");
  return (PAGES.find((p) => p.key === key)?.key ?? "sync") as PageKey;
}

export function readTheme(): Theme {
  const t = storage.get(THEME_KEY);
  return t === "light" || t === "dark" ? t : "system";
}

const DAY_MS = 24 * 60 * 60 * 1000;

function useDarkScheme(): boolean {
  const query = typeof window.matchMedia === "function" ? window.matchMedia("(prefers-color-scheme: dark)") : null;
  const [dark, setDark] = useState(!!query?.matches);
  useEffect(() => {
    if (!query) return;
    const on = () => setDark(query.matches);
    // addListener is what the oldest supported builds offer alongside addEventListener.
    if (typeof query.addEventListener === "function") query.addEventListener("change", on);
    else query.addListener(on);
    return () => {
      if (typeof query.removeEventListener === "function") query.removeEventListener("change", on);
      else query.removeListener(on);
    };
  }, []);
  return dark;
}

type Phase = "loading" | "login" | "failed" | "ready";

export function App(props: { client: Client; flags: Flags }) {
  const { client, flags } = props;
  const [page, setPage] = useState<PageKey>(pageOfHash(window.location.hash));
  const [built, setBuilt] = useState<PageKey[]>([pageOfHash(window.location.hash)]);
  const [theme, setTheme] = useState<Theme>(readTheme());
  const dark = useDarkScheme();
  const [phase, setPhase] = useState<Phase>("loading");
  const [loadError, setLoadError] = useState("");
  const [ws, setWs] = useState<Workspace | null>(null);
  const [dialog, setDialog] = useState<"manager" | "new" | null>(null);
  const [live, setLive] = useState("");
  const [autoCheck, setAutoCheck] = useState(storage.get(AUTO_CHECK_KEY) === "true");
  const [available, setAvailable] = useState("");
  const lastUser = useRef<string | null>(null);
  const phaseRef = useRef<Phase>("loading");
  phaseRef.current = phase;
  const checkTimer = useRef<number | null>(null);
  const autoRef = useRef(autoCheck);
  autoRef.current = autoCheck;

  const announce = (text: string) => {
    setLive("");
    window.setTimeout(() => setLive(text), 30);
  };

  const stopCheck = () => {
    if (checkTimer.current !== null) window.clearTimeout(checkTimer.current);
    checkTimer.current = null;
  };
  const runCheck = () => {
    stopCheck();
    if (!client.backend || !autoRef.current) return;
    client
      .request<UpdateStatus>("GET", "/updates?check=1")
      .then((s) => {
        if (s.available) {
          const text = "发现新版本 " + s.available.version;
          setAvailable(text);
          announce(text);
        }
      })
      .catch(() => undefined);
    checkTimer.current = window.setTimeout(runCheck, DAY_MS);
  };

  const load = async () => {
    setPhase("loading");
    try {
      const w = takeWorkspace(await client.request<Partial<Workspace>>("GET", "/workspace"));
      if (lastUser.current !== null && w.identity.username !== lastUser.current) {
        window.location.reload();
        return;
      }
      lastUser.current = w.identity.username;
      setWs(w);
      setLoadError("");
      setPhase("ready");
      runCheck();
    } catch (err) {
      if (err instanceof ApiError && err.status === 401) {
        setPhase("login");
        return;
      }
      setLoadError(messageOf(err, "无法连接 Vorn 服务。"));
      setPhase("failed");
    }
  };

  useEffect(() => {
    client.onExpired = () => {
      stopCheck();
      setAvailable("");
      // Followed tasks go on being polled: their polls work again once signed in.
      setDialog(null);
      setPhase("login");
    };
    const onHash = () => {
      const p = pageOfHash(window.location.hash);
      setPage(p);
      setBuilt((b) => (b.includes(p) ? b : b.concat([p])));
    };
    const onStorage = (e: StorageEvent) => {
      if (e.key === SESSION_KEY && phaseRef.current === "ready") window.location.reload();
    };
    window.addEventListener("hashchange", onHash);
    window.addEventListener("storage", onStorage);
    void load();
    return () => {
      window.removeEventListener("hashchange", onHash);
      window.removeEventListener("storage", onStorage);
      stopCheck();
    };
  }, []);

  useEffect(() => {
    const label = PAGES.find((p) => p.key === page)?.label ?? "同步";
    document.title = "Vorn · " + label;
    if (window.location.hash !== "#/" + page) window.history.replaceState(null, "", "#/" + page);
  }, [page]);

  useEffect(() => {
    document.documentElement.setAttribute("data-theme", theme === "system" ? (dark ? "dark" : "light") : theme);
  }, [theme, dark]);

  const show = (p: PageKey) => {
    window.location.hash = "#/" + p;
  };

  const setConnections = (list: Connection[]) => setWs((w) => (w ? { ...w, connections: list } : w));

  const logout = async () => {
    await client.request("DELETE", "/session");
    storage.set(SESSION_KEY, String(Date.now()));
    window.location.reload();
  };

  if (phase === "loading" && !ws)
    return (
      <div class="center" role="status">
        正在打开 Vorn 工作区…
      </div>
    );
  if (phase === "failed")
    return (
      <div class="center">
        <p class="error" role="alert">
          {loadError}
        </p>
        <button type="button" onClick={() => void load()}>
          重新连接
        </button>
      </div>
    );
  if (phase === "login")
    return (
      <Login
        client={client}
        accountLogin={flags.accountLogin}
        lastUser={lastUser.current ?? ""}
        onDone={() => {
          storage.set(SESSION_KEY, String(Date.now()));
          void load();
        }}
      />
    );
  if (!ws) return null;

  const connections = ws.connections;
  const newConnection = () => setDialog("new");
  const manage = () => setDialog("manager");
  return (
    <div class="shell">
      <nav class="rail" aria-label="页面">
        <div class="brand">Vorn</div>
        <ul>
          {PAGES.filter((p) => p.key !== "settings").map((p) => (
            <li>
              <a href={"#/" + p.key} aria-current={page === p.key ? "page" : undefined} onClick={(e) => { e.preventDefault(); show(p.key); }}>
                {p.label}
              </a>
            </li>
          ))}
        </ul>
        <a class="settings-entry" href="#/settings" aria-current={page === "settings" ? "page" : undefined} onClick={(e) => { e.preventDefault(); show("settings"); }}>
          设置
        </a>
      </nav>
      <main class="content">
        {available ? (
          <div class="banner" role="status">
            {available}{" "}
            <a href="#/settings" onClick={(e) => { e.preventDefault(); show("settings"); }}>
              查看
            </a>
          </div>
        ) : null}
        {PAGES.map((p) =>
          built.includes(p.key) ? (
            <section class="page" id={"page-" + p.key} hidden={page !== p.key} aria-labelledby={"title-" + p.key}>
              <h1 id={"title-" + p.key}>{p.label}</h1>
              {p.key === "settings" ? (
                <SettingsPage
                  client={client}
                  identity={ws.identity}
                  connectionCount={connections.length}
                  theme={theme}
                  onTheme={(t) => {
                    setTheme(t);
                    storage.set(THEME_KEY, t);
                  }}
                  onManage={manage}
                  onLogout={logout}
                  announce={announce}
                  autoCheck={autoCheck}
                  onAutoCheck={(on) => {
                    storage.set(AUTO_CHECK_KEY, on ? "true" : "false");
                    setAutoCheck(on);
                    autoRef.current = on;
                    if (on) runCheck();
                    else stopCheck();
                  }}
                />
              ) : p.key === "sync" ? (
                <SyncPage
                  client={client}
                  workspace={ws}
                  onNew={newConnection}
                  onManage={manage}
                  reload={async () => {
                    // The same connection objects stay while unchanged, so their catalog trees do.
                    const w = takeWorkspace(await client.request<Partial<Workspace>>("GET", "/workspace"));
                    setWs((old) => {
                      if (!old) return w;
                      const same = (c: Connection) => old.connections.find((o) => o.id === c.id && JSON.stringify(o) === JSON.stringify(c));
                      return { ...w, connections: w.connections.map((c) => same(c) ?? c) };
                    });
                  }}
                />
              ) : p.key === "versions" ? (
                <VersionsPage client={client} connections={connections} onNew={newConnection} />
              ) : p.key === "rules" ? (
                <RulesPage client={client} connections={connections} ruleSets={ws.ruleSets} onRuleSets={(list) => setWs((w) => (w ? { ...w, ruleSets: list } : w))} onReload={load} />
              ) : null}
            </section>
          ) : null,
        )}
      </main>
      {dialog === "manager" ? (
        <ConnectionManager client={client} connections={connections} canEdit={true} onChange={setConnections} onClose={() => setDialog(null)} announce={announce} />
      ) : null}
      {dialog === "new" ? (
        <ConnectionDialog
          client={client}
          editing={null}
          announce={announce}
          onClose={() => setDialog(null)}
          onSaved={(saved) => {
            client.catalogs.forget(saved.id, saved);
            setConnections(connections.filter((c) => c.id !== saved.id).concat([saved]).sort((a, b) => a.name.localeCompare(b.name)));
            setDialog(null);
          }}
        />
      ) : null}
      <div class="sr-only" aria-live="polite" role="status">
        {live}
      </div>
    </div>
  );
}

function Login(props: { client: Client; accountLogin: boolean; lastUser: string; onDone: () => void }) {
  const [account, setAccount] = useState(props.lastUser);
  const [token, setToken] = useState("");
  const [error, setError] = useState("");
  const [busy, setBusy] = useState(false);
  const disabled = busy || token === "" || (props.accountLogin && account.trim() === "");
  const submit = async (e: Event) => {
    e.preventDefault();
    if (disabled) return;
    setBusy(true);
    setError("");
    try {
      await props.client.request("POST", "/session", { username: props.accountLogin ? account.trim() : "", token });
      setToken("");
      props.onDone();
    } catch (err) {
      setError(messageOf(err, "登录失败。"));
    } finally {
      setBusy(false);
    }
  };
  return (
    <main class="center">
      <form class="login card" onSubmit={submit} aria-labelledby="login-title">
        <h1 id="login-title">登录 Vorn</h1>
        {props.accountLogin ? (
          <div class="field">
            <label for="login-account">账号</label>
            <input id="login-account" autoComplete="username" value={account} onInput={(e) => setAccount((e.currentTarget as HTMLInputElement).value)} />
          </div>
        ) : null}
        <div class="field">
          <label for="login-token">访问口令</label>
          <input
            id="login-token"
            type="password"
            autoComplete="current-password"
            value={token}
            aria-invalid={error ? "true" : undefined}
            aria-describedby={error ? "login-error" : undefined}
            onInput={(e) => setToken((e.currentTarget as HTMLInputElement).value)}
          />
        </div>
        {error ? (
          <p class="error" id="login-error" role="alert">
            {error}
          </p>
        ) : null}
        <button type="submit" class="primary" disabled={disabled}>
          登录
        </button>
      </form>
    </main>
  );
}
