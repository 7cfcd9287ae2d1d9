// The settings page: appearance, account, updates and server maintenance.
import { useEffect, useRef, useState } from "preact/hooks";
import { Client, DrainStatus, Identity, Stage, UpdateStatus } from "../client";
import { ApiError, messageOf } from "../lib/request";
import { Latest } from "../lib/latest";
import { SaveLocation } from "./savelocation";
import { ErrorText } from "./dialog";

export type Theme = "system" | "light" | "dark";
const THEMES: { value: Theme; label: string }[] = [
  { value: "system", label: "跟随系统" },
  { value: "light", label: "浅色" },
  { value: "dark", label: "深色" },
];
export const ROLE_LABELS: Record<string, string> = { admin: "管理员", operator: "发布员", viewer: "查看员" };

function ThemeChoice(props: { theme: Theme; onTheme: (t: Theme) => void }) {
  const refs = useRef<(HTMLDivElement | null)[]>([]);
  const at = THEMES.findIndex((t) => t.value === props.theme);
  const move = (i: number) => {
    const n = (i + THEMES.length) % THEMES.length;
    props.onTheme(THEMES[n].value);
    refs.current[n]?.focus();
  };
  const onKeyDown = (e: KeyboardEvent) => {
    const keys: Record<string, number> = { ArrowRight: at + 1, ArrowDown: at + 1, ArrowLeft: at - 1, ArrowUp: at - 1, Home: 0, End: THEMES.length - 1 };
    if (!(e.key in keys)) return;
    e.preventDefault();
    move(keys[e.key]);
  };
  return (
    <div role="radiogroup" aria-labelledby="theme-label" class="segmented" onKeyDown={onKeyDown}>
      {THEMES.map((t, i) => (
        <div
          role="radio"
          ref={(el) => {
            refs.current[i] = el;
          }}
          aria-checked={t.value === props.theme ? "true" : "false"}
          tabIndex={t.value === props.theme ? 0 : -1}
          class={t.value === props.theme ? "selected" : ""}
          onClick={() => move(i)}
        >
          {t.label}
        </div>
      ))}
    </div>
  );
}

function Updates(props: { client: Client; identity: Identity; announce: (t: string) => void; autoCheck: boolean; onAutoCheck: (on: boolean) => void }) {
  const { client } = props;
  const [status, setStatus] = useState<UpdateStatus | null>(null);
  const [loadError, setLoadError] = useState("");
  const [message, setMessage] = useState<{ text: string; error: boolean } | null>(null);
  const [stage, setStage] = useState<Stage | null>(null);
  const [busy, setBusy] = useState(false);
  const manifest = useRef<HTMLInputElement>(null);
  const artifact = useRef<HTMLInputElement>(null);
  const isAdmin = props.identity.role === "admin";

  const load = async () => {
    setLoadError("");
    try {
      setStatus(await client.request<UpdateStatus>("GET", "/updates"));
    } catch (err) {
      setLoadError(messageOf(err, "无法读取更新状态。"));
    }
  };
  useEffect(() => {
    void load();
  }, []);

  const say = (text: string, error = false) => {
    setMessage({ text, error });
    props.announce(text);
  };
  const run = async (work: () => Promise<void>, fallback: string) => {
    setBusy(true);
    try {
      await work();
    } catch (err) {
      say(messageOf(err, fallback), true);
    } finally {
      setBusy(false);
    }
  };
  const check = () =>
    run(async () => {
      const s = await client.request<UpdateStatus>("GET", "/updates?check=1");
      setStatus(s);
      say(s.available ? "发现新版本 " + s.available.version : "当前版本已是最新。");
    }, "检查更新失败。");
  const download = () =>
    run(async () => {
      const t = await client.tasks.submit({ kind: "download_update" }, (task) => setMessage({ text: task.phase || "正在获取更新…", error: false }), (m) => setMessage({ text: m, error: false }));
      if (t.status !== "succeeded" || !t.result) throw new ApiError(0, "", t.message || "获取更新失败。");
      setStage(t.result as Stage);
      say("更新文件已通过签名及 SHA-256 校验。");
    }, "获取更新失败。");
  const importOffline = () =>
    run(async () => {
      const m = manifest.current?.files?.[0];
      const a = artifact.current?.files?.[0];
      if (!m || !a) throw new ApiError(0, "", "请选择签名清单和发行文件。");
      const form = new FormData();
      form.append("manifest", m, m.name);
      form.append("artifact", a, a.name);
      setMessage({ text: "正在接收并校验离线更新文件…", error: false });
      try {
        setStage(await client.request<Stage>("POST", "/updates/offline", form));
      } catch (err) {
        throw new ApiError(0, "", messageOf(err, "离线更新校验失败。"));
      }
      say("离线更新文件已通过签名及 SHA-256 校验。");
    }, "离线更新校验失败。");
  const install = (s: Stage) =>
    run(async () => {
      try {
        await client.request("POST", "/updates/install/" + encodeURIComponent(s.stageId));
      } catch (err) {
        throw new ApiError(0, "", messageOf(err, "无法启动更新助手。"));
      }
      say("正在退出并替换应用。");
    }, "无法启动更新助手。");

  return (
    <section aria-labelledby="updates-title" class="card">
      <h3 id="updates-title">软件更新</h3>
      {!status && !loadError ? <p class="loading">正在读取更新状态…</p> : null}
      {loadError ? (
        <p class="error">
          {loadError}{" "}
          <button type="button" onClick={() => void load()}>
            重试
          </button>
        </p>
      ) : null}
      {status ? (
        <p class="current-version">
          {"当前版本 " + status.currentVersion + (status.configured ? "" : " · 此构建未配置更新公钥")}
        </p>
      ) : null}
      {status && isAdmin && status.online ? (
        <div class="actions">
          <button type="button" disabled={busy} onClick={() => void check()}>
            检查更新
          </button>
          <button type="button" disabled={busy} onClick={() => void download()}>
            获取已签名的更新
          </button>
        </div>
      ) : null}
      {status && isAdmin && status.configured ? (
        <form
          class="offline"
          onSubmit={(e) => {
            e.preventDefault();
            void importOffline();
          }}
        >
          <h4>离线更新</h4>
          <div class="field">
            <label for="update-manifest">签名清单</label>
            <input id="update-manifest" name="manifest" type="file" ref={manifest} />
          </div>
          <div class="field">
            <label for="update-artifact">发行文件</label>
            <input id="update-artifact" name="artifact" type="file" ref={artifact} />
          </div>
          <button type="submit" disabled={busy}>
            导入并校验
          </button>
        </form>
      ) : null}
      {stage ? (
        <div class="stage">
          <p>
            {stage.filename} · {"已校验版本 " + stage.version}
          </p>
          {stage.canInstall ? (
            <button type="button" class="primary" disabled={busy} onClick={() => void install(stage)}>
              安装并重启
            </button>
          ) : (
            <a href={"/api/v1/updates/download/" + encodeURIComponent(stage.stageId)} download={stage.filename}>
              保存发行文件
            </a>
          )}
        </div>
      ) : null}
      {status && isAdmin && status.online ? (
        <label class="check">
          <input type="checkbox" checked={props.autoCheck} onChange={(e) => props.onAutoCheck((e.currentTarget as HTMLInputElement).checked)} /> 自动检查
        </label>
      ) : null}
      {message ? <p class={message.error ? "error" : "ok"}>{message.text}</p> : null}
      {status && status.serverMaintenance && isAdmin ? <Maintenance client={client} announce={props.announce} /> : null}
    </section>
  );
}

function Maintenance(props: { client: Client; announce: (t: string) => void }) {
  const [drain, setDrain] = useState<DrainStatus | null>(null);
  const [error, setError] = useState("");
  const latest = useRef(new Latest()).current;
  const call = async (method: string) => {
    const mine = latest.begin();
    setError("");
    try {
      const d = await props.client.request<DrainStatus>(method, "/updates/drain");
      if (mine()) setDrain(d);
    } catch (err) {
      if (mine()) setError(messageOf(err, "无法读取服务器维护状态。"));
    }
  };
  useEffect(() => {
    void call("GET");
  }, []);
  let text = "准备升级时暂停接收新任务，已开始的任务可以完成。";
  if (drain?.ready) text = "任务已完成，可以在服务主机升级。";
  else if (drain?.draining) text = "正在维护 · " + drain.active + " 项任务运行中 · " + drain.verificationRequired + " 项待核验";
  const draining = !drain || drain.draining;
  return (
    <section aria-labelledby="maintenance-title" class="card">
      <h3 id="maintenance-title">服务器维护</h3>
      <p class="maintenance-state">{text}</p>
      {error ? <p class="error">无法读取服务器维护状态。</p> : null}
      <div class="actions">
        {draining ? (
          <>
            <button type="button" onClick={() => void call("GET")}>
              刷新状态
            </button>
            <button type="button" onClick={() => void call("DELETE")}>
              恢复接收任务
            </button>
          </>
        ) : (
          <button type="button" onClick={() => void call("POST")}>
            进入维护
          </button>
        )}
      </div>
    </section>
  );
}

export function SettingsPage(props: {
  client: Client;
  identity: Identity;
  connectionCount: number;
  theme: Theme;
  onTheme: (t: Theme) => void;
  onManage: () => void;
  onLogout: () => Promise<void>;
  announce: (t: string) => void;
  autoCheck: boolean;
  onAutoCheck: (on: boolean) => void;
}) {
  const [logoutError, setLogoutError] = useState("");
  const { identity } = props;
  return (
    <div class="page-body">
      <section aria-labelledby="appearance-title" class="card">
        <h3 id="appearance-title">外观</h3>
        <p id="theme-label">颜色模式</p>
        <ThemeChoice theme={props.theme} onTheme={props.onTheme} />
      </section>
      <section aria-labelledby="general-title" class="card">
        <h3 id="general-title">常规</h3>
        <p class="account">
          {identity.username ? (
            <>
              <span class="username">{identity.username}</span> · <span class="role">{ROLE_LABELS[identity.role] ?? identity.role}</span>
            </>
          ) : (
            "共享管理口令"
          )}
        </p>
        {props.client.backend ? (
          <button
            type="button"
            onClick={() => {
              setLogoutError("");
              props.onLogout().catch((err) => setLogoutError(messageOf(err, "退出登录失败。")));
            }}
          >
            退出登录
          </button>
        ) : null}
        <ErrorText text={logoutError} />
        <p class="connection-count">已保存 {props.connectionCount} 个连接</p>
        <button type="button" onClick={props.onManage}>
          管理连接
        </button>
        <SaveLocation />
      </section>
      {props.client.backend ? <Updates client={props.client} identity={identity} announce={props.announce} autoCheck={props.autoCheck} onAutoCheck={props.onAutoCheck} /> : null}
    </div>
  );
}
