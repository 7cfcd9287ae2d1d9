// The connection manager and the connection dialog.
import { useState } from "preact/hooks";
import { Client, Connection, ConnectionTest, sortConnections } from "../client";
import { Endpoint, Engine, generate, parse, syntaxOf } from "../lib/connstr";
import { messageOf } from "../lib/request";
import { Dialog, Field, ErrorText } from "./dialog";

export const ENGINES: Engine[] = ["OceanBase", "KingbaseES", "openGauss"];
const MODES: Record<Engine, string[]> = {
  OceanBase: ["MySQL", "Oracle"],
  KingbaseES: ["", "pg", "oracle", "mysql"],
  openGauss: ["", "A", "B", "C", "PG"],
};
const DEFAULT_PORTS: Record<Engine, number> = { OceanBase: 2881, KingbaseES: 54321, openGauss: 5432 };

interface Form {
  name: string;
  engine: Engine;
  mode: string;
  host: string;
  port: string;
  username: string;
  password: string;
  database: string;
  custom: boolean;
  connectionString: string;
}

function formOf(c: Connection | null): Form {
  if (!c) return { name: "", engine: "OceanBase", mode: "MySQL", host: "", port: "2881", username: "", password: "", database: "", custom: false, connectionString: "" };
  const engine = (ENGINES.includes(c.engine as Engine) ? c.engine : "OceanBase") as Engine;
  return {
    name: c.name,
    engine,
    mode: c.mode ?? "",
    host: c.host,
    port: String(c.port),
    username: c.username,
    password: "",
    database: c.defaultDatabase ?? "",
    custom: !!c.connectionString,
    connectionString: c.connectionString ?? "",
  };
}

type Errors = Partial<Record<"host" | "port" | "username" | "database" | "connectionString", string>>;

function validate(f: Form): Errors {
  const e: Errors = {};
  if (!f.host.trim()) e.host = "请输入主机地址";
  const port = Number(f.port);
  if (!/^\d+$/.test(f.port.trim()) || port < 1 || port > 65535) e.port = "请输入 1–65535 的端口";
  if (!f.username.trim()) e.username = "请输入用户名";
  if (!f.database.trim()) e.database = "请填写初始数据库";
  return e;
}

const endpointOf = (f: Form): Endpoint => ({ host: f.host.trim(), port: Number(f.port), username: f.username, database: f.database.trim() });

// The choices of a connection picker, after its placeholder.
export function ConnectionOptions(props: { connections: Connection[] }) {
  return (
    <>
      {props.connections.map((c) => (
        <option value={c.id}>
          {c.name} · {c.engine}
        </option>
      ))}
    </>
  );
}

export function ConnectionDialog(props: {
  client: Client;
  editing: Connection | null;
  onSaved: (c: Connection) => void;
  onClose: () => void;
  announce: (text: string) => void;
}) {
  const initial = formOf(props.editing);
  const [form, setForm] = useState<Form>(initial);
  const [dirty, setDirty] = useState(false);
  const [errors, setErrors] = useState<Errors>({});
  const [status, setStatus] = useState<{ text: string; error: boolean } | null>(null);
  const [busy, setBusy] = useState(false);
  const [databases, setDatabases] = useState<string[]>(props.editing?.databases ?? []);
  const [version, setVersion] = useState(props.editing?.version ?? "");

  const set = (patch: Partial<Form>) => {
    setForm((f) => ({ ...f, ...patch }));
    setDirty(true);
  };
  const close = () => {
    if (dirty && !window.confirm("放弃未保存的修改？")) return;
    props.onClose();
  };

  // A custom string fills the fields; a password in it moves to the password field.
  const applyString = (f: Form): Form | null => {
    if (!f.custom) return f;
    const r = parse(f.engine, f.mode, f.connectionString);
    if (!r.ok) {
      setErrors({ connectionString: r.error });
      return null;
    }
    const v = r.value;
    const next = { ...f, host: v.host, port: String(v.port), username: v.username, database: v.database, connectionString: v.sanitized, password: v.password || f.password };
    setForm(next);
    return next;
  };

  const prepared = (): { form: Form; connection: Connection } | null => {
    const f = applyString(form);
    if (!f) return null;
    const e = validate(f);
    setErrors(e);
    if (Object.keys(e).length) return null;
    const base = props.editing ?? ({ id: "", databases: [], version: "" } as unknown as Connection);
    const connection: Connection = {
      ...base,
      name: f.name.trim() || f.engine + " " + f.host.trim() + ":" + f.port,
      engine: f.engine,
      mode: f.mode,
      host: f.host.trim(),
      port: Number(f.port),
      username: f.username,
      defaultDatabase: f.database.trim(),
      databases,
      version,
      connectionString: f.custom ? f.connectionString : "",
    };
    return { form: f, connection };
  };

  const test = async () => {
    const p = prepared();
    if (!p) return;
    setBusy(true);
    setStatus(null);
    try {
      const r = await props.client.request<ConnectionTest>("POST", "/connection-tests", { connection: p.connection, password: p.form.password, database: p.form.database.trim() });
      setVersion(r.version);
      if (r.mode) setForm((f) => ({ ...f, mode: r.mode }));
      setDatabases(r.databases ?? []);
      const text = "连接成功 · " + r.version + (r.mode ? "（" + r.mode + "）" : "");
      setStatus({ text, error: false });
      props.announce(text);
    } catch (err) {
      setStatus({ text: messageOf(err, "连接失败。"), error: true });
    } finally {
      setBusy(false);
    }
  };

  const save = async () => {
    const p = prepared();
    if (!p) return;
    setBusy(true);
    setStatus(null);
    try {
      const saved = await props.client.request<Connection>("POST", "/connections", { connection: p.connection, password: p.form.password, database: p.form.database.trim() });
      setDirty(false);
      props.announce("已保存连接「" + saved.name + "」");
      props.onSaved(saved);
    } catch (err) {
      setStatus({ text: messageOf(err, "保存连接失败。"), error: true });
    } finally {
      setBusy(false);
    }
  };

  const regenerate = (f: Form) => (f.custom ? f.connectionString : generate(f.engine, f.mode, endpointOf(f)));
  const input = (id: keyof Form, label: string, opts: { type?: string; placeholder?: string; error?: string } = {}) => (
    <Field id={"conn-" + id} label={label} error={opts.error}>
      {(describedBy) => (
        <input
          id={"conn-" + id}
          type={opts.type ?? "text"}
          placeholder={opts.placeholder}
          value={form[id] as string}
          aria-invalid={opts.error ? "true" : undefined}
          aria-describedby={describedBy}
          autoComplete={opts.type === "password" ? "new-password" : "off"}
          onInput={(e) => set({ [id]: (e.currentTarget as HTMLInputElement).value } as Partial<Form>)}
        />
      )}
    </Field>
  );

  return (
    <Dialog id="connection-dialog" title={props.editing ? "编辑连接" : "新建连接"} onClose={close}>
      <form
        onSubmit={(e) => {
          e.preventDefault();
          void save();
        }}
      >
        {input("name", "名称", { placeholder: "留空时自动生成" })}
        <Field id="conn-engine" label="数据库类型">
          {() => (
            <select
              id="conn-engine"
              value={form.engine}
              onChange={(e) => {
                const engine = (e.currentTarget as HTMLSelectElement).value as Engine;
                set({ engine, mode: MODES[engine][0], port: String(DEFAULT_PORTS[engine]) });
              }}
            >
              {ENGINES.map((en) => (
                <option value={en}>{en}</option>
              ))}
            </select>
          )}
        </Field>
        <Field id="conn-mode" label="兼容模式">
          {() => (
            <select id="conn-mode" value={form.mode} onChange={(e) => set({ mode: (e.currentTarget as HTMLSelectElement).value })}>
              {(MODES[form.engine].includes(form.mode) ? MODES[form.engine] : MODES[form.engine].concat([form.mode])).map((m) => (
                <option value={m}>{m || "自动识别"}</option>
              ))}
            </select>
          )}
        </Field>
        {input("host", "主机", { error: errors.host })}
        {input("port", "端口", { error: errors.port })}
        {input("username", "用户名", { error: errors.username })}
        {input("password", "密码", { type: "password", placeholder: "留空时沿用当前会话的密码" })}
        <Field id="conn-database" label="初始数据库" error={errors.database}>
          {(describedBy) => (
            <>
              <input
                id="conn-database"
                list="conn-database-list"
                value={form.database}
                aria-invalid={errors.database ? "true" : undefined}
                aria-describedby={describedBy}
                onInput={(e) => set({ database: (e.currentTarget as HTMLInputElement).value })}
              />
              <datalist id="conn-database-list">
                {databases.map((d) => (
                  <option value={d} />
                ))}
              </datalist>
            </>
          )}
        </Field>
        <fieldset class="string-kind">
          <legend>连接字符串</legend>
          <label>
            <input type="radio" name="conn-string-kind" checked={!form.custom} onChange={() => set({ custom: false })} /> 由字段生成
          </label>
          <label>
            <input type="radio" name="conn-string-kind" checked={form.custom} onChange={() => set({ custom: true, connectionString: form.connectionString || generate(form.engine, form.mode, endpointOf(form)) })} /> 自定义
          </label>
        </fieldset>
        <Field id="conn-string" label={syntaxOf(form.engine, form.mode) === "keyvalue" ? "连接参数" : "连接串"} error={errors.connectionString}>
          {(describedBy) => (
            <textarea
              id="conn-string"
              rows={2}
              readOnly={!form.custom}
              value={regenerate(form)}
              aria-invalid={errors.connectionString ? "true" : undefined}
              aria-describedby={describedBy}
              onInput={(e) => set({ connectionString: (e.currentTarget as HTMLTextAreaElement).value })}
              onBlur={() => {
                if (form.custom && form.connectionString.trim()) applyString(form);
              }}
            />
          )}
        </Field>
        {version ? <p class="hint">版本：{version}</p> : null}
        {status ? (
          <p class={status.error ? "error" : "ok"} role={status.error ? "alert" : undefined}>
            {status.text}
          </p>
        ) : null}
        <div class="actions">
          <button type="button" disabled={busy} onClick={() => void test()}>
            测试连接
          </button>
          <button type="submit" class="primary" disabled={busy}>
            保存连接
          </button>
          <button type="button" onClick={close}>
            取消
          </button>
        </div>
      </form>
    </Dialog>
  );
}

export function ConnectionManager(props: {
  client: Client;
  connections: Connection[];
  canEdit: boolean;
  onChange: (list: Connection[]) => void;
  onClose: () => void;
  announce: (text: string) => void;
}) {
  const [editing, setEditing] = useState<Connection | null | undefined>(undefined);
  const [error, setError] = useState("");
  const remove = async (c: Connection) => {
    if (!window.confirm("删除连接「" + c.name + "」？")) return;
    setError("");
    try {
      await props.client.request("DELETE", "/connections/" + encodeURIComponent(c.id));
      props.client.catalogs.forget(c.id);
      props.onChange(props.connections.filter((x) => x.id !== c.id));
      props.announce("已删除连接「" + c.name + "」");
    } catch (err) {
      setError(messageOf(err, "删除连接失败。"));
    }
  };
  if (editing !== undefined)
    return (
      <ConnectionDialog
        client={props.client}
        editing={editing}
        announce={props.announce}
        onClose={() => setEditing(undefined)}
        onSaved={(saved) => {
          props.client.catalogs.forget(saved.id, saved);
          props.onChange(sortConnections(props.connections.filter((x) => x.id !== saved.id).concat([saved])));
          setEditing(undefined);
        }}
      />
    );
  return (
    <Dialog id="connection-manager" title="管理连接" onClose={props.onClose}>
      {props.connections.length === 0 ? <p class="empty">还没有连接。</p> : null}
      <ul class="connection-list">
        {props.connections.map((c) => (
          <li>
            <span class="conn-name">{c.name}</span>
            <span class="conn-meta">
              {c.engine} · {c.host}:{c.port}
            </span>
            <button type="button" onClick={() => setEditing(c)} aria-label={"编辑连接「" + c.name + "」"}>
              编辑
            </button>
            <button type="button" onClick={() => void remove(c)} aria-label={"删除连接「" + c.name + "」"}>
              删除
            </button>
          </li>
        ))}
      </ul>
      <ErrorText text={error} />
      <div class="actions">
        <button type="button" class="primary" onClick={() => setEditing(null)}>
          新建连接
        </button>
        <button type="button" onClick={props.onClose}>
          关闭
        </button>
      </div>
    </Dialog>
  );
}
