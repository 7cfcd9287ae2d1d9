// The synchronization page: configure a source and a target, compare, review the differences,
// confirm, apply with live progress, verify, stop, follow running applies again, and the history.
import { useEffect, useRef, useState } from "preact/hooks";
import { Client, Connection, Task, Workspace } from "../client";
import { DbDatabase } from "../lib/catalog";
import { Latest } from "../lib/latest";
import { draftFor, offerRuleDraft } from "../lib/ruledraft";
import { ApiError, messageOf } from "../lib/request";
import {
  changedColumns,
  columnActions,
  CompareResult,
  CompareSettings,
  confirmableTables,
  countsOf,
  DataChange,
  defaultTarget,
  engineFirst,
  firstWithDifferences,
  hasWork,
  isBlocked,
  PlanTable,
  refusal,
  ruleIssues,
  RUNNING_APPLY_STATUSES,
  Scope,
  structureColumns,
  summarize,
  SyncKind,
  WRITE_MODES,
  WriteMode,
} from "../lib/sync";
import { isFinal } from "../lib/tasks";
import { History, RECORD_STATUS, SyncRecord, TableResult } from "./history";
import { ConnectionOptions } from "./connections";
import { ErrorText } from "./dialog";

type Stage = "configure" | "tables" | "differences" | "confirm" | "run";

interface RuleSetLike {
  id: string;
  name: string;
  sourceEngine: string;
  targetEngine: string;
  builtIn?: boolean;
  [key: string]: unknown;
}

interface SnapshotTableLike {
  name: string;
  kind?: string;
  includeStructure?: boolean;
  includeData?: boolean;
  rowCount?: number;
}
interface SnapshotLike {
  name?: string;
  engine?: string;
  connectionName?: string;
  database?: string;
  schema?: string;
  tables?: SnapshotTableLike[];
}
interface OpenPackage {
  fileName: string;
  snapshotId: string;
  snapshot: SnapshotLike;
}

interface Compared {
  taskId: string;
  result: CompareResult;
  lists: Map<string, { data: DataChange[]; dataSql: string[] }>;
  asked: CompareSettings;
  kind: SyncKind;
  targetSignature: string;
}

interface RunTable {
  name: string;
  stage: string;
  status?: string;
  message?: string;
}
interface Run {
  task: Task;
  tables: RunTable[];
  record: SyncRecord | null;
  error: string;
  pending: boolean;
  verifyError: string;
  verifying: boolean;
  stopError: string;
  running: boolean;
  targetOwner: Connection | null;
  target: Scope | null;
}

const PACKAGE_LABEL: Record<SyncKind, string> = { structure: "离线结构包", data: "离线数据包" };
const STAGE_LABEL = (kind: SyncKind): [Stage, string][] =>
  (kind === "data" ? ([["configure", "配置"], ["tables", "选择比对表"]] as [Stage, string][]) : ([["configure", "配置"]] as [Stage, string][])).concat([
    ["differences", kind === "structure" ? "结构比对" : "核对数据差异"],
    ["confirm", kind === "structure" ? "确认结构变更" : "确认数据写入"],
    ["run", "执行与结果"],
  ]);
const TASK_STATUS: Record<string, string> = {
  queued: "排队中",
  running: "执行中",
  stop_requested: "正在停止",
  succeeded: "已完成",
  failed: "失败",
  cancelled: "已停止",
  partially_applied: "部分完成",
  verification_required: "待核验",
};
export const PENDING_TEXT = "写入状态待核验。请读回目标数据库后再继续。";
const PAGE_SIZE = 50;

export function progressText(t: Task): string {
  const parts = [t.phase];
  if (t.current) parts.push(t.current);
  if (t.total > 0) parts.push(t.completed + "/" + t.total);
  return parts.filter((p) => p).join(" · ");
}

const signature = (c: Connection | undefined) => (c ? JSON.stringify(c) : "");
const valueText = (v: unknown) => (v === null ? "NULL" : v === undefined ? "" : typeof v === "string" ? v : JSON.stringify(v));

function isRecord(v: unknown): v is SyncRecord {
  return !!v && typeof v === "object" && typeof (v as SyncRecord).id === "string" && Array.isArray((v as SyncRecord).results);
}

function fits(s: SnapshotLike, kind: SyncKind): boolean {
  return (s.tables ?? []).some((t) => (kind === "structure" ? t.includeStructure : t.includeData && (t.kind ?? "table") === "table"));
}

function useScope(client: Client, connections: Connection[], bump: () => void) {
  const [scope, setScope] = useState<Scope>({ connectionId: "", database: "", schema: "" });
  const [error, setError] = useState("");
  const latest = useRef(new Latest());
  const conn = connections.find((c) => c.id === scope.connectionId);
  const tree: DbDatabase[] = conn ? client.catalogs.tree(conn.id) : [];
  const read = async (c: Connection, database?: string, schema?: string) => {
    const mine = latest.current.begin();
    try {
      await client.catalogs.read(c, database, schema);
      if (mine()) setError("");
    } catch (err) {
      if (mine()) setError(messageOf(err, "无法读取数据库目录。"));
    } finally {
      bump();
    }
    return client.catalogs.tree(c.id);
  };
  const choose = async (id: string) => {
    const c = connections.find((x) => x.id === id);
    const database = c ? c.defaultDatabase || c.databases[0] || "" : "";
    setScope({ connectionId: id, database, schema: "" });
    if (!c) return;
    void read(c);
    if (database) await chooseDatabase(c, database);
  };
  const chooseDatabase = async (c: Connection, database: string) => {
    setScope({ connectionId: c.id, database, schema: "" });
    if (!database) return;
    const t = await read(c, database);
    const schema = t.find((d) => d.name === database)?.schemas[0]?.name ?? "";
    setScope((s) => (s.connectionId === c.id && s.database === database && !s.schema ? { ...s, schema } : s));
  };
  const chooseSchema = (c: Connection, schema: string) => {
    setScope((s) => ({ ...s, schema }));
    if (schema) void read(c, scope.database, schema);
  };
  return { scope, setScope, conn, tree, error, choose, chooseDatabase, chooseSchema, read };
}

function ScopeFields(props: {
  id: string;
  label: string;
  connections: Connection[];
  s: ReturnType<typeof useScope>;
  placeholder: string;
}) {
  const { s, id } = props;
  const db = s.tree.find((d) => d.name === s.scope.database);
  const databases = Array.from(new Set(s.tree.map((d) => d.name).concat(s.conn?.databases ?? []).concat(s.scope.database ? [s.scope.database] : [])));
  const schemas = (db?.schemas ?? []).map((x) => x.name);
  if (s.scope.schema && !schemas.includes(s.scope.schema)) schemas.push(s.scope.schema);
  return (
    <fieldset class="scope">
      <legend>{props.label}</legend>
      <div class="field">
        <label for={id + "-connection"}>{props.label}连接</label>
        <select id={id + "-connection"} value={s.scope.connectionId} onChange={(e) => void s.choose((e.currentTarget as HTMLSelectElement).value)}>
          <option value="">{props.placeholder}</option>
          <ConnectionOptions connections={props.connections} />
        </select>
      </div>
      <div class="field">
        <label for={id + "-database"}>{props.label}数据库</label>
        <select id={id + "-database"} value={s.scope.database} disabled={!s.conn} onChange={(e) => s.conn && void s.chooseDatabase(s.conn, (e.currentTarget as HTMLSelectElement).value)}>
          <option value="">请选择数据库</option>
          {databases.map((d) => (
            <option value={d}>{d}</option>
          ))}
        </select>
      </div>
      <div class="field">
        <label for={id + "-schema"}>{props.label} Schema</label>
        <select id={id + "-schema"} value={s.scope.schema} disabled={!s.conn || !s.scope.database} onChange={(e) => s.conn && s.chooseSchema(s.conn, (e.currentTarget as HTMLSelectElement).value)}>
          <option value="">请选择 Schema</option>
          {schemas.map((d) => (
            <option value={d}>{d}</option>
          ))}
        </select>
      </div>
      <ErrorText text={s.error} />
    </fieldset>
  );
}

export function SyncPage(props: { client: Client; workspace: Workspace; onNew: () => void; onManage: () => void; reload: () => Promise<void> }) {
  const { client, workspace } = props;
  const connections = workspace.connections;
  const ruleSets = workspace.ruleSets as RuleSetLike[];
  const canApply = workspace.identity.role !== "viewer";
  const [, setTick] = useState(0);
  const bump = () => setTick((n) => n + 1);

  const [kind, setKind] = useState<SyncKind>("structure");
  const [origin, setOrigin] = useState<"live" | "offline">("live");
  const source = useScope(client, connections, bump);
  const target = useScope(client, connections, bump);
  const [pkg, setPkg] = useState<OpenPackage | null>(null);
  const [pkgBusy, setPkgBusy] = useState("");
  const [pkgError, setPkgError] = useState("");
  const pkgLatest = useRef(new Latest());
  const [ruleKey, setRuleKey] = useState("");
  const [chosenTables, setChosenTables] = useState<string[]>([]);
  const [writeModes, setWriteModes] = useState<Record<string, WriteMode>>({});
  const [preserve, setPreserve] = useState<Record<string, boolean>>({});
  const [preservable, setPreservable] = useState<Record<string, string[]>>({});
  const [stage, setStage] = useState<Stage>("configure");
  const [comparing, setComparing] = useState(false);
  const [compareText, setCompareText] = useState("");
  const [compareError, setCompareError] = useState("");
  const [compared, setCompared] = useState<Compared | null>(null);
  const [offer, setOffer] = useState<Compared | null>(null);
  const [selected, setSelected] = useState("");
  const [confirmed, setConfirmed] = useState<string[]>([]);
  const [chosenColumns, setChosenColumns] = useState<Record<string, string[]>>({});
  const [notice, setNotice] = useState("");
  const [run, setRun] = useState<Run | null>(null);
  const [applyError, setApplyError] = useState("");
  const [applies, setApplies] = useState<Task[]>([]);
  const [appliesError, setAppliesError] = useState("");

  const sourceEngine = origin === "live" ? source.conn?.engine ?? "" : pkg?.snapshot.engine ?? "";
  const targetEngine = target.conn?.engine ?? "";
  const engines = sourceEngine && targetEngine && sourceEngine !== targetEngine;
  const directionSets = ruleSets.filter((r) => r.sourceEngine === sourceEngine && r.targetEngine === targetEngine);
  const keyOf = (r: RuleSetLike) => (r.builtIn ? "b:" : "u:") + r.id;
  const rule = engines ? directionSets.find((r) => keyOf(r) === ruleKey) : undefined;
  const builtInSet = directionSets.find((r) => r.builtIn);
  const pkgFits = !!pkg && fits(pkg.snapshot, kind);

  const settings = (): CompareSettings => ({
    kind,
    source: origin === "offline" ? { snapshotId: pkg?.snapshotId ?? "" } : source.scope,
    target: target.scope,
    tables: kind === "data" ? chosenTables : [],
    rule: rule ?? null,
    writeModes: kind === "data" ? pickModes() : {},
    preserve: kind === "data" ? preservedTables() : [],
  });
  const pickModes = () => {
    const out: Record<string, string> = {};
    for (const t of chosenTables) out[t] = writeModes[t] ?? "upsert";
    return out;
  };
  const preservedTables = () => chosenTables.filter((t) => preserve[t] && (writeModes[t] ?? "upsert") === "upsert" && (preservable[t]?.length ?? 0) > 0);
  const settingsRef = useRef(settings);
  settingsRef.current = settings;
  const stageRef = useRef(stage);
  stageRef.current = stage;

  // A new source suggests its target.
  const sourceKey = origin === "live" ? "live:" + source.scope.connectionId : "pkg:" + (pkg?.snapshotId ?? "");
  const firstSource = useRef(true);
  useEffect(() => {
    if (firstSource.current) {
      firstSource.current = false;
      return;
    }
    const engine = sourceEngine;
    if (!engine) return;
    const id = origin === "live" ? defaultTarget(connections, { engine, connectionId: source.scope.connectionId }) : defaultTarget(connections, { engine, connectionName: pkg?.snapshot.connectionName ?? "" });
    if (id !== target.scope.connectionId) void target.choose(id);
  }, [sourceKey]);

  const refreshApplies = async () => {
    try {
      const list = await client.request<{ tasks: Task[] }>("GET", "/tasks");
      const mine = (list.tasks ?? []).filter((t) => t.kind === "apply_plan" && RUNNING_APPLY_STATUSES.includes(t.status));
      mine.sort((a, b) => String(b.createdAt ?? "").localeCompare(String(a.createdAt ?? "")));
      setApplies(mine);
      setAppliesError("");
    } catch (err) {
      setAppliesError(messageOf(err, "无法读取正在执行的同步。"));
    }
  };
  useEffect(() => {
    void refreshApplies();
  }, []);

  const resetResult = () => {
    setCompared(null);
    setOffer(null);
    setRun(null);
    setStage("configure");
  };

  const changeKind = (k: SyncKind) => {
    if (k === kind) return;
    setKind(k);
    resetResult();
    setCompareError("");
    if (pkg && !fits(pkg.snapshot, k)) setPkgError("请选择" + PACKAGE_LABEL[k] + "。");
    else setPkgError("");
  };

  const openPackage = async (file: File | null | undefined) => {
    if (!file) return;
    const newest = pkgLatest.current.begin();
    const kept = pkg;
    const keep = (msg: string) => (kept ? msg + " 仍使用已打开的版本包「" + kept.fileName + "」。" : msg);
    setPkgBusy("正在上传版本包…");
    setPkgError("");
    try {
      let up: { uploadId: string };
      try {
        up = await client.request<{ uploadId: string }>("POST", "/uploads?name=" + encodeURIComponent(file.name), file);
      } catch (err) {
        throw err instanceof ApiError && err.message ? err : new Error("无法读取该版本包。");
      }
      if (!newest()) return;
      const task = await client.tasks.submit({ kind: "validate_package", syncKind: kind, uploadId: up.uploadId }, (t) => {
        if (newest()) setPkgBusy(progressText(t));
      });
      if (!newest()) return;
      const r = task.result as { snapshotId?: string; snapshot?: SnapshotLike } | undefined;
      if (task.status !== "succeeded" || !r || !r.snapshotId || !r.snapshot) throw new Error(task.message || "版本包校验失败。");
      if (!fits(r.snapshot, kind)) throw new Error("请选择" + PACKAGE_LABEL[kind] + "。");
      setPkg({ fileName: file.name, snapshotId: r.snapshotId, snapshot: r.snapshot });
      setChosenTables([]);
      resetResult();
    } catch (err) {
      if (newest()) setPkgError(keep(messageOf(err, "无法读取该版本包。")));
    } finally {
      if (newest()) setPkgBusy("");
    }
  };

  // Tables offered for a data comparison: the source schema's tables, or the package's tables
  // that carry rows.
  const sourceTables = (): string[] => {
    if (origin === "offline") return (pkg?.snapshot.tables ?? []).filter((t) => t.includeData && (t.kind ?? "table") === "table").map((t) => t.name);
    const db = source.tree.find((d) => d.name === source.scope.database);
    const sc = db?.schemas.find((x) => x.name === source.scope.schema);
    return (sc?.tables ?? []).filter((t) => t.kind === "table").map((t) => t.name);
  };

  const sourceReady = origin === "live" ? !!(source.scope.connectionId && source.scope.database && source.scope.schema) : pkgFits;
  const targetReady = !!(target.scope.connectionId && target.scope.database && target.scope.schema);
  const canCompare = sourceReady && targetReady && !comparing && (kind === "structure" || chosenTables.length > 0);

  const compareRequest = (): Record<string, unknown> => {
    const s = settings();
    const body: Record<string, unknown> = {
      kind: kind === "structure" ? "compare_structure" : "compare_data",
      source: origin === "live" ? source.scope : { connectionId: "", database: pkg?.snapshot.database ?? "", schema: pkg?.snapshot.schema ?? "" },
      target: target.scope,
      tables: s.tables,
      writeModes: s.writeModes,
    };
    if (origin === "offline" && pkg) body.snapshotId = pkg.snapshotId;
    if (rule) body.rule = rule;
    if (kind === "structure" && engines && builtInSet) body.fallback = builtInSet;
    if (s.preserve.length) body.preserveLocalFields = Object.fromEntries(s.preserve.map((t) => [t, true]));
    return body;
  };

  const show = (c: Compared) => {
    setOffer(null);
    setCompared(c);
    setSelected(firstWithDifferences(c.result.tables, c.kind));
    setConfirmed(confirmableTables(c.result.tables, c.kind));
    setChosenColumns({});
    setNotice("");
    setRun(null);
    setStage("differences");
  };

  const compare = async () => {
    if (comparing || !canCompare) return;
    const asked = settings();
    const askedKind = kind;
    const targetSignature = signature(target.conn);
    setComparing(true);
    setCompareError("");
    setCompareText("正在准备比对…");
    try {
      const task = await client.tasks.submit(compareRequest(), (t) => setCompareText(progressText(t)), undefined, "?view=summary");
      const result = task.result as CompareResult | undefined;
      if (!result || !Array.isArray(result.tables)) throw new Error(task.message || "比对失败。");
      const why = refusal(asked, settingsRef.current(), result);
      if (why) throw new Error(why);
      const found: Record<string, string[]> = {};
      for (const t of result.tables) if (t.preservableFields && t.preservableFields.length) found[t.name] = t.preservableFields;
      setPreservable((p) => ({ ...p, ...found }));
      const { summary, lists } = summarize(result);
      const c: Compared = { taskId: task.id, result: summary, lists, asked, kind: askedKind, targetSignature };
      const configuring = stageRef.current === "configure" || stageRef.current === "tables";
      if (configuring && ruleIssues(summary.tables).length > 0) setOffer(c);
      else show(c);
    } catch (err) {
      setCompareError(messageOf(err, "比对失败。"));
    } finally {
      setComparing(false);
      setCompareText("");
    }
  };

  const adjustRules = (c: Compared) => {
    const base = rule ?? builtInSet;
    if (!base) return;
    const types = ruleIssues(c.result.tables).map((i) => i.sourceType);
    offerRuleDraft(draftFor(base as Record<string, unknown>, types));
    setOffer(null);
    window.location.hash = "#/rules";
  };

  // Applying.
  const runTablesFrom = (names: string[], results: TableResult[] | undefined): RunTable[] => {
    const out: RunTable[] = names.map((n) => ({ name: n, stage: "等待执行" }));
    for (const r of results ?? []) {
      const at = out.find((t) => t.name === r.table);
      const entry = { name: r.table, stage: RECORD_LABEL(r), status: r.status, message: r.message };
      if (at) Object.assign(at, entry);
      else out.push(entry);
    }
    return out;
  };
  const RECORD_LABEL = (r: TableResult) => ({ applied: "已应用", failed: "失败", skipped: "未执行" } as Record<string, string>)[r.status] ?? r.status;

  const onApplyProgress = (t: Task) => {
    setRun((r) => {
      if (!r || r.task.id !== t.id) return r;
      let tables = r.tables;
      if (t.current && !isFinal(t)) {
        if (!tables.some((x) => x.name === t.current)) tables = tables.concat([{ name: t.current, stage: "等待执行" }]);
        tables = tables.map((x) => (x.name === t.current && !x.status ? { ...x, stage: t.phase } : x));
      }
      if (isRecord(t.result)) tables = runTablesFrom(tables.map((x) => x.name), t.result.results);
      return { ...r, task: t, tables };
    });
  };

  const afterRun = async (r: { pending: boolean; targetOwner: Connection | null; target: Scope | null }) => {
    await props.reload().catch(() => undefined);
    void refreshApplies();
    if (!r.pending && r.targetOwner && r.target) void client.catalogs.read(r.targetOwner, r.target.database, r.target.schema).then(bump, bump);
  };

  const finish = (t: Task, base: Run): Run => {
    const record = isRecord(t.result) ? t.result : null;
    const pending = t.status === "verification_required";
    const tables = runTablesFrom(
      base.tables.map((x) => x.name),
      record?.results,
    ).map((x) => (x.status ? x : { ...x, stage: pending ? "待核验" : "未执行" }));
    const error = !record && !pending ? t.message || "同步未执行。" : "";
    return { ...base, task: t, tables, record, pending, error, running: false };
  };

  const follow = async (task: Task, base: Run) => {
    setRun(base);
    setStage("run");
    try {
      const done = isFinal(task) ? await client.request<Task>("GET", "/tasks/" + encodeURIComponent(task.id)) : await client.tasks.follow({ ...task, version: 0 }, onApplyProgress);
      const next = finish(done, base);
      setRun((r) => (r && r.task.id === task.id ? { ...next, tables: mergeStages(r.tables, next.tables) } : r));
      await afterRun(next);
    } catch (err) {
      setRun((r) => (r && r.task.id === task.id ? { ...r, running: false, error: messageOf(err, "同步未执行。") } : r));
    }
  };
  const mergeStages = (was: RunTable[], now: RunTable[]) => now.map((t) => (t.status ? t : { ...(was.find((w) => w.name === t.name) ?? t), ...t }));

  const apply = async () => {
    if (!compared || !canApply || confirmed.length === 0) return;
    if (signature(target.conn) !== compared.targetSignature) {
      setNotice("目标连接的设置已改变，请核对差异后重新比对。");
      setStage("differences");
      return;
    }
    setApplyError("");
    const names = compared.result.tables.map((t) => t.name).filter((n) => confirmed.includes(n));
    const body: Record<string, unknown> = { kind: "apply_plan", planId: compared.result.planId, tables: names };
    if (compared.kind === "structure") {
      const cols = structureColumns(compared.result.tables, names, chosenColumns);
      if (Object.keys(cols).length) body.structureColumns = cols;
    }
    const targetOwner = target.conn ?? null;
    const scope = compared.asked.target;
    let accepted: Task | null = null;
    const base = (t: Task): Run => ({
      task: t,
      tables: names.map((n) => ({ name: n, stage: "等待执行" })),
      record: null,
      error: "",
      pending: false,
      verifyError: "",
      verifying: false,
      stopError: "",
      running: true,
      targetOwner,
      target: scope,
    });
    try {
      const done = await client.tasks.submit(body, (t) => {
        if (!accepted) {
          accepted = t;
          setRun(base(t));
          setStage("run");
          void refreshApplies();
        } else onApplyProgress(t);
      });
      const start = accepted ?? done;
      const next = finish(done, base(start));
      setRun((r) => (r && r.task.id === done.id ? { ...next, tables: mergeStages(r.tables, next.tables) } : next));
      await afterRun(next);
    } catch (err) {
      const msg = messageOf(err, "同步未执行。");
      if (accepted) setRun((r) => (r ? { ...r, running: false, error: msg } : r));
      else setApplyError(msg);
    }
  };

  const stop = async () => {
    if (!run) return;
    setRun((r) => (r ? { ...r, stopError: "" } : r));
    try {
      await client.request("POST", "/tasks/" + encodeURIComponent(run.task.id) + "/stop");
    } catch (err) {
      setRun((r) => (r ? { ...r, stopError: messageOf(err, "无法发送停止请求。") } : r));
    }
  };

  const verify = async (manuallyChecked: boolean) => {
    if (!run) return;
    if (manuallyChecked && !window.confirm("人工确认不会写入目标库：待核验的表将记为失败，并结束待核验。确定继续？")) return;
    const applyId = run.task.id;
    setRun((r) => (r ? { ...r, verifying: true, verifyError: "" } : r));
    try {
      const body: Record<string, unknown> = { kind: "verify_plan", originalTaskId: applyId };
      if (manuallyChecked) body.manuallyChecked = true;
      const t = await client.tasks.submit(body, () => undefined);
      if (t.status !== "succeeded" || !isRecord(t.result)) throw new Error(t.message || "核验失败。");
      const record = t.result;
      const settled = { ...run, record, pending: false, verifying: false, error: "", verifyError: "", tables: runTablesFrom(run.tables.map((x) => x.name), record.results) };
      setRun((r) => (r && r.task.id === applyId ? settled : r));
      await afterRun(settled);
    } catch (err) {
      setRun((r) => (r && r.task.id === applyId ? { ...r, verifying: false, verifyError: messageOf(err, "核验失败。") } : r));
      void props.reload().catch(() => undefined);
      void refreshApplies();
    }
  };

  const followAgain = (t: Task) => {
    const record = isRecord(t.result) ? t.result : null;
    const names = record ? record.results.map((r) => r.table) : t.current ? [t.current] : [];
    void follow(t, {
      task: t,
      tables: names.map((n) => ({ name: n, stage: "等待执行" })),
      record: null,
      error: "",
      pending: false,
      verifyError: "",
      verifying: false,
      stopError: "",
      running: !isFinal(t),
      targetOwner: null,
      target: null,
    });
  };

  if (connections.length === 0 && origin === "live")
    return (
      <div class="page-body">
        <p class="intro">选择来源和目标连接，比对结构或数据，确认后执行同步。</p>
        <DemoNote client={client} />
        <div class="empty card">
          <p>还没有数据库连接。</p>
          <button type="button" class="primary" onClick={props.onNew}>
            新建连接
          </button>
        </div>
        <RunningApplies applies={applies} error={appliesError} onFollow={followAgain} onRefresh={refreshApplies} />
        <History history={workspace.history} />
      </div>
    );

  const stages = STAGE_LABEL(kind);
  const viewing = compared;
  return (
    <div class="page-body sync">
      <p class="intro">选择来源和目标连接，比对结构或数据，确认后执行同步。</p>
      <DemoNote client={client} />
      <ol class="stages" aria-label="同步步骤">
        {stages.map(([key, label]) => (
          <li aria-current={stage === key ? "step" : undefined} class={stage === key ? "current" : undefined}>
            {label}
          </li>
        ))}
      </ol>

      {stage === "configure" || stage === "tables" ? (
        <section class="card wide" aria-labelledby="sync-config-title">
          <h2 id="sync-config-title">{stage === "tables" ? "选择比对表" : "配置"}</h2>
          {stage === "configure" ? (
            <>
              <div class="actions">
                <button type="button" onClick={props.onNew}>
                  新建连接
                </button>
                <button type="button" onClick={props.onManage}>
                  管理连接
                </button>
              </div>
              <fieldset class="choice">
                <legend>同步类型</legend>
                <label>
                  <input type="radio" name="sync-kind" checked={kind === "structure"} onChange={() => changeKind("structure")} /> 结构同步
                </label>
                <label>
                  <input type="radio" name="sync-kind" checked={kind === "data"} onChange={() => changeKind("data")} /> 数据同步
                </label>
              </fieldset>
              <fieldset class="choice">
                <legend>来源类型</legend>
                <label>
                  <input type="radio" name="sync-origin" checked={origin === "live"} onChange={() => setOrigin("live")} /> 在线数据库
                </label>
                <label>
                  <input type="radio" name="sync-origin" checked={origin === "offline"} onChange={() => setOrigin("offline")} /> {PACKAGE_LABEL[kind]}
                </label>
              </fieldset>
              {origin === "live" ? (
                <ScopeFields id="sync-source" label="来源" connections={connections} s={source} placeholder="请选择来源连接" />
              ) : (
                <fieldset class="scope">
                  <legend>来源</legend>
                  <div
                    class="drop"
                    onDragOver={(e) => e.preventDefault()}
                    onDrop={(e) => {
                      e.preventDefault();
                      void openPackage(e.dataTransfer?.files?.[0]);
                    }}
                  >
                    <label for="sync-package">{PACKAGE_LABEL[kind]}（.vorn 或 .vorn2，可拖放到此处）</label>
                    <input
                      id="sync-package"
                      type="file"
                      accept=".vorn,.vorn2"
                      onChange={(e) => {
                        const input = e.currentTarget as HTMLInputElement;
                        void openPackage(input.files?.[0]);
                        input.value = "";
                      }}
                    />
                  </div>
                  {pkg ? (
                    <p class="ok package-open">
                      已打开版本包「{pkg.fileName}」 · {pkg.snapshot.name} · {pkg.snapshot.engine} · {pkg.snapshot.connectionName} / {pkg.snapshot.database}
                    </p>
                  ) : null}
                  {pkgBusy ? <p role="status">{pkgBusy}</p> : null}
                  <ErrorText text={pkgError} />
                </fieldset>
              )}
              <ScopeFields id="sync-target" label="目标" connections={engineFirst(connections, sourceEngine)} s={target} placeholder="请选择目标连接" />
              {engines ? (
                <div class="field">
                  <label for="sync-rule">规则集（{sourceEngine} → {targetEngine}）</label>
                  <select id="sync-rule" value={ruleKey} onChange={(e) => setRuleKey((e.currentTarget as HTMLSelectElement).value)}>
                    <option value="">不指定（使用内置转换）</option>
                    {directionSets.map((r) => (
                      <option value={keyOf(r)}>
                        {r.name}
                        {r.builtIn ? "（内置）" : ""}
                      </option>
                    ))}
                  </select>
                </div>
              ) : null}
            </>
          ) : (
            <TableChoice
              tables={sourceTables()}
              chosen={chosenTables}
              onChosen={setChosenTables}
              modes={writeModes}
              onMode={(t, m) => setWriteModes((w) => ({ ...w, [t]: m }))}
              preserve={preserve}
              preservable={preservable}
              onPreserve={(t, on) => setPreserve((p) => ({ ...p, [t]: on }))}
            />
          )}
          <div class="actions">
            {stage === "tables" ? (
              <button type="button" onClick={() => setStage("configure")}>
                上一步
              </button>
            ) : null}
            {kind === "data" && stage === "configure" ? (
              <button type="button" class="primary" disabled={!sourceReady || !targetReady} onClick={() => setStage("tables")}>
                下一步：选择比对表
              </button>
            ) : (
              <button type="button" class="primary compare" disabled={!canCompare} aria-busy={comparing ? "true" : undefined} onClick={() => void compare()}>
                {comparing ? compareText : "开始比对"}
              </button>
            )}
          </div>
          <ErrorText text={compareError} />
        </section>
      ) : null}

      {offer ? (
        <section class="card wide" role="region" aria-labelledby="sync-offer-title">
          <h2 id="sync-offer-title">类型转换需要确认</h2>
          <p>比对发现以下字段的精度或类型无法直接转换。可以先调整规则后重新比对，也可以继续查看差异。</p>
          <ul>
            {ruleIssues(offer.result.tables).map((i) => (
              <li>
                {i.table}.{i.column}：{i.sourceType}
                {i.targetType ? " → " + i.targetType : ""} · {i.reason}
              </li>
            ))}
          </ul>
          <div class="actions">
            <button type="button" class="primary" disabled={!(rule ?? builtInSet)} onClick={() => adjustRules(offer)}>
              调整规则
            </button>
            <button type="button" onClick={() => show(offer)}>
              继续查看差异
            </button>
          </div>
        </section>
      ) : null}

      {viewing && stage === "differences" ? (
        <Differences
          client={client}
          compared={viewing}
          selected={selected}
          onSelect={setSelected}
          notice={notice}
          onBack={() => setStage(kind === "data" ? "tables" : "configure")}
          onNext={() => {
            setNotice("");
            setStage("confirm");
          }}
        />
      ) : null}

      {viewing && stage === "confirm" ? (
        <Confirm
          compared={viewing}
          confirmed={confirmed}
          onConfirmed={setConfirmed}
          chosenColumns={chosenColumns}
          onColumns={setChosenColumns}
          canApply={canApply}
          error={applyError}
          onBack={() => setStage("differences")}
          onApply={() => void apply()}
        />
      ) : null}

      {run && stage === "run" ? (
        <RunView
          run={run}
          canApply={canApply}
          onStop={() => void stop()}
          onVerify={(manual) => void verify(manual)}
          onAgain={() => {
            setRun(null);
            setCompared(null);
            setStage("configure");
          }}
        />
      ) : null}

      <RunningApplies applies={applies} error={appliesError} onFollow={followAgain} onRefresh={refreshApplies} />
      <History history={workspace.history} />
    </div>
  );
}

// Demonstration mode only: where the sample lives, a structure package of it to try the offline
// source with (here or in the program), and the way back to the sample.
function DemoNote(props: { client: Client }) {
  const { client } = props;
  const [status, setStatus] = useState("");
  const reset = client.resetDemo;
  if (client.backend || !reset) return null;
  const download = async () => {
    setStatus("正在生成示例版本包…");
    try {
      const prod = "demo-kingbasees-prod";
      const t = await client.tasks.submit(
        { kind: "export_package", syncKind: "structure", name: "示例结构包", source: { connectionId: prod, database: "shop", schema: "public" }, tables: ["customers", "orders", "recent_orders"] },
        (x) => setStatus(progressText(x)),
      );
      const r = t.result as { artifactId?: string; name?: string } | undefined;
      if (t.status !== "succeeded" || !r?.artifactId) throw new Error(t.message || "生成版本包失败，请重试。");
      const blob = await client.request<Blob>("GET", "/artifacts/" + encodeURIComponent(r.artifactId));
      const a = document.createElement("a");
      a.href = URL.createObjectURL(blob);
      a.download = r.name ?? "示例结构包.vorn";
      document.body.appendChild(a);
      a.click();
      a.remove();
      window.setTimeout(() => URL.revokeObjectURL(a.href), 1500);
      setStatus("已生成「" + a.download + "」");
    } catch (err) {
      setStatus(messageOf(err, "生成版本包失败，请重试。"));
    }
  };
  return (
    <div class="banner" role="note">
      演示模式：示例连接和数据只保存在本浏览器中，不会连接任何数据库。{" "}
      <button type="button" onClick={() => void download()}>
        下载示例结构包
      </button>
      <button
        type="button"
        onClick={() => {
          if (!window.confirm("重置示例工作区？示例中的更改将全部丢失。")) return;
          reset();
          window.location.reload();
        }}
      >
        重置示例
      </button>
      {status ? <span role="status"> {status}</span> : null}
    </div>
  );
}

function TableChoice(props: {
  tables: string[];
  chosen: string[];
  onChosen: (l: string[]) => void;
  modes: Record<string, WriteMode>;
  onMode: (t: string, m: WriteMode) => void;
  preserve: Record<string, boolean>;
  preservable: Record<string, string[]>;
  onPreserve: (t: string, on: boolean) => void;
}) {
  const all = props.tables.length > 0 && props.tables.every((t) => props.chosen.includes(t));
  if (props.tables.length === 0) return <p class="hint">来源中没有可比对的数据表。</p>;
  return (
    <>
      <label class="check">
        <input type="checkbox" checked={all} onChange={() => props.onChosen(all ? [] : props.tables.slice())} /> 全选
      </label>
      <table class="grid">
        <thead>
          <tr>
            <th scope="col">表</th>
            <th scope="col">写入方式</th>
            <th scope="col">保留目标字段</th>
          </tr>
        </thead>
        <tbody>
          {props.tables.map((t, i) => {
            const on = props.chosen.includes(t);
            const mode = props.modes[t] ?? "upsert";
            const fields = props.preservable[t] ?? [];
            return (
              <tr>
                <td>
                  <label class="check">
                    <input type="checkbox" checked={on} onChange={() => props.onChosen(on ? props.chosen.filter((x) => x !== t) : props.chosen.concat([t]))} /> {t}
                  </label>
                </td>
                <td>
                  <select aria-label={"写入方式 " + t} id={"sync-mode-" + i} value={mode} onChange={(e) => props.onMode(t, (e.currentTarget as HTMLSelectElement).value as WriteMode)}>
                    {WRITE_MODES.map((m) => (
                      <option value={m.value}>{m.label}</option>
                    ))}
                  </select>
                </td>
                <td>
                  {mode === "upsert" && fields.length > 0 ? (
                    <label class="check">
                      <input type="checkbox" checked={!!props.preserve[t]} onChange={(e) => props.onPreserve(t, (e.currentTarget as HTMLInputElement).checked)} /> 仅更新已有记录，保留 {fields.join("、")}
                    </label>
                  ) : (
                    <span class="hint">—</span>
                  )}
                </td>
              </tr>
            );
          })}
        </tbody>
      </table>
    </>
  );
}

function tableSummary(t: PlanTable, kind: SyncKind): string {
  if (isBlocked(t)) return "有阻断问题";
  if (kind === "structure") {
    const n = (t.structure ?? []).length;
    return n ? n + " 项结构变更" : "无差异";
  }
  const c = countsOf(t);
  return c.data ? "插入 " + c.inserts + " · 更新 " + c.updates : "无差异";
}

interface Page<T> {
  offset: number;
  total: number;
  items: T[];
}

// One page of a table's list: from the lists of a full answer, else from the server's paged read.
async function readPage<T>(client: Client, c: Compared, table: string, list: "data" | "dataSql", offset: number): Promise<Page<T>> {
  const local = c.lists.get(table);
  const t = c.result.tables.find((x) => x.name === table);
  const counts = t ? countsOf(t) : { data: 0, dataSql: 0 };
  const total = list === "data" ? counts.data : counts.dataSql;
  if (local) {
    const all = (list === "data" ? local.data : local.dataSql) as unknown as T[];
    return { offset, total: all.length, items: all.slice(offset, offset + PAGE_SIZE) };
  }
  if (total === 0) return { offset: 0, total: 0, items: [] };
  const q = "?table=" + encodeURIComponent(table) + "&list=" + list + "&offset=" + offset + "&limit=" + PAGE_SIZE;
  const r = await client.request<{ total: number; items: T[]; offset: number }>("GET", "/tasks/" + encodeURIComponent(c.taskId) + "/result" + q);
  return { offset: r.offset ?? offset, total: r.total ?? total, items: Array.isArray(r.items) ? r.items : [] };
}

function usePage<T>(client: Client, c: Compared, table: string, list: "data" | "dataSql") {
  const [page, setPage] = useState<Page<T>>({ offset: 0, total: 0, items: [] });
  const [error, setError] = useState("");
  const [loading, setLoading] = useState(false);
  const latest = useRef(new Latest());
  const load = (offset: number) => {
    const mine = latest.current.begin();
    setLoading(true);
    readPage<T>(client, c, table, list, offset).then(
      (p) => {
        if (!mine()) return;
        setPage(p);
        setError("");
        setLoading(false);
      },
      (err) => {
        if (!mine()) return;
        setError(messageOf(err, "无法读取变更列表。"));
        setLoading(false);
      },
    );
  };
  useEffect(() => {
    setPage({ offset: 0, total: 0, items: [] });
    if (table) load(0);
  }, [c, table, list]);
  return { page, error, loading, load };
}

function Pager(props: { label: string; page: Page<unknown>; onGo: (offset: number) => void }) {
  const { page } = props;
  const pages = Math.max(1, Math.ceil(page.total / PAGE_SIZE));
  const at = Math.floor(page.offset / PAGE_SIZE) + 1;
  return (
    <div class="pager" role="group" aria-label={props.label + "分页"}>
      <button type="button" disabled={at <= 1} onClick={() => props.onGo(page.offset - PAGE_SIZE)}>
        上一页
      </button>
      <span>
        第 {at} / {pages} 页 · 共 {page.total} 条
      </span>
      <button type="button" disabled={at >= pages} onClick={() => props.onGo(page.offset + PAGE_SIZE)}>
        下一页
      </button>
    </div>
  );
}

function Differences(props: { client: Client; compared: Compared; selected: string; onSelect: (t: string) => void; notice: string; onBack: () => void; onNext: () => void }) {
  const { compared } = props;
  const kind = compared.kind;
  const t = compared.result.tables.find((x) => x.name === props.selected);
  return (
    <section class="card wide" aria-labelledby="sync-diff-title">
      <h2 id="sync-diff-title">{kind === "structure" ? "结构比对" : "核对数据差异"}</h2>
      <ErrorText text={props.notice} />
      {compared.result.tables.length === 0 ? <p class="hint">没有可比对的表。</p> : null}
      <div class="diff">
        <ul class="diff-tables" aria-label="比对表">
          {compared.result.tables.map((x) => (
            <li>
              <button type="button" aria-pressed={x.name === props.selected ? "true" : "false"} onClick={() => props.onSelect(x.name)}>
                <span class="table-name">{x.name}</span> <span class="hint">{tableSummary(x, kind)}</span>
              </button>
            </li>
          ))}
        </ul>
        <div class="diff-detail">{t ? <TableDetail client={props.client} compared={compared} table={t} /> : null}</div>
      </div>
      <div class="actions">
        <button type="button" onClick={props.onBack}>
          返回配置
        </button>
        <button type="button" class="primary" onClick={props.onNext}>
          {kind === "structure" ? "下一步：确认结构变更" : "下一步：确认数据写入"}
        </button>
      </div>
    </section>
  );
}

function IssueList(props: { title: string; items: string[] }) {
  if (!props.items.length) return null;
  return (
    <div class="issues">
      <h4>{props.title}</h4>
      <ul>
        {props.items.map((i) => (
          <li>{i}</li>
        ))}
      </ul>
    </div>
  );
}

function TableDetail(props: { client: Client; compared: Compared; table: PlanTable }) {
  const { table: t, compared } = props;
  const kind = compared.kind;
  const issueText = (i: { column: string; sourceType: string; targetType?: string; reason: string }) => i.column + "：" + i.sourceType + (i.targetType ? " → " + i.targetType : "") + " · " + i.reason;
  return (
    <div>
      <h3>{t.name}</h3>
      <p class="hint">
        {t.target ? "目标已有此表" : "目标中没有此表"}
        {t.source && typeof t.source.rowCount === "number" ? " · 来源 " + t.source.rowCount + " 行" : ""}
        {t.writeMode ? " · 写入方式 " + (WRITE_MODES.find((m) => m.value === t.writeMode)?.label ?? t.writeMode) : ""}
      </p>
      {t.requiredStructure ? <p class="error">目标表不存在或不是普通表，需要先同步结构。</p> : null}
      {t.nonTransactional ? <p class="hint">清空后插入在此目标上不能在一个事务中完成。</p> : null}
      <IssueList title="结构问题" items={t.structureIssues ?? []} />
      <IssueList title="字段问题" items={Object.keys(t.structureFieldIssues ?? {}).map((k) => k + "：" + (t.structureFieldIssues ?? {})[k])} />
      <IssueList title="精度问题" items={(t.decimalPrecisionIssues ?? []).map(issueText)} />
      <IssueList title="类型转换问题" items={(t.typeConversionIssues ?? []).map(issueText)} />
      <IssueList title="数据问题" items={t.dataIssues ?? []} />
      {t.preservableFields && t.preservableFields.length ? <p class="hint">可保留的目标字段：{t.preservableFields.join("、")}</p> : null}
      {t.preservedFields && t.preservedFields.length ? (
        <p class="hint">
          保留的目标字段：{t.preservedFields.join("、")}
          {t.unmatchedSourceRows ? " · 目标中无对应记录而跳过的来源行 " + t.unmatchedSourceRows : ""}
        </p>
      ) : null}
      {kind === "structure" ? <StructureActions table={t} /> : <DataChanges client={props.client} compared={compared} table={t.name} />}
    </div>
  );
}

function StructureActions(props: { table: PlanTable }) {
  const actions = props.table.structure ?? [];
  if (!actions.length) return <p class="hint">结构一致，无需变更。</p>;
  return (
    <table class="grid actions-table">
      <thead>
        <tr>
          <th scope="col">#</th>
          <th scope="col">操作</th>
          <th scope="col">字段</th>
          <th scope="col">变更</th>
          <th scope="col">执行</th>
          <th scope="col">SQL</th>
        </tr>
      </thead>
      <tbody>
        {actions.map((a, i) => (
          <tr>
            <td>{i + 1}</td>
            <td>{a.label}</td>
            <td>{a.column ?? ""}</td>
            <td>
              {{ add: "新增", modify: "修改", drop: "删除" }[a.change ?? ""] ?? a.change ?? ""}
              {a.characterLimit ? " · 长度上限 " + a.characterLimit + (a.byteLimit ? " 字节" : " 字符") : ""}
            </td>
            <td>{a.optional ? "可选" : "必需"}</td>
            <td>
              <code class="sql">{a.sql}</code>
            </td>
          </tr>
        ))}
      </tbody>
    </table>
  );
}

function Cells(props: { row: Record<string, unknown> | undefined; changed: string[] }) {
  if (!props.row) return <span class="hint">—</span>;
  const row = props.row;
  return (
    <ul class="cells">
      {Object.keys(row).map((k) =>
        props.changed.includes(k) ? (
          <li>
            <mark title="已变更">
              {k}: {valueText(row[k])}
            </mark>
          </li>
        ) : (
          <li>
            {k}: {valueText(row[k])}
          </li>
        ),
      )}
    </ul>
  );
}

function DataChanges(props: { client: Client; compared: Compared; table: string }) {
  const changes = usePage<DataChange>(props.client, props.compared, props.table, "data");
  const sql = usePage<string>(props.client, props.compared, props.table, "dataSql");
  return (
    <>
      <h4>数据变更</h4>
      <ErrorText text={changes.error} />
      {changes.page.total === 0 && !changes.loading ? (
        <p class="hint">数据一致，无需写入。</p>
      ) : (
        <>
          <table class="grid changes" aria-busy={changes.loading ? "true" : undefined}>
            <thead>
              <tr>
                <th scope="col">键</th>
                <th scope="col">状态</th>
                <th scope="col">写入前</th>
                <th scope="col">写入后</th>
              </tr>
            </thead>
            <tbody>
              {changes.page.items.map((c) => {
                const changed = changedColumns(c);
                return (
                  <tr>
                    <td>{c.key}</td>
                    <td>{c.status === "insert" ? "插入" : c.status === "update" ? "更新" : c.status}</td>
                    <td>
                      <Cells row={c.before} changed={changed} />
                    </td>
                    <td>
                      <Cells row={c.after} changed={changed} />
                    </td>
                  </tr>
                );
              })}
            </tbody>
          </table>
          <Pager label="数据变更" page={changes.page} onGo={changes.load} />
        </>
      )}
      <h4>预览 SQL</h4>
      <ErrorText text={sql.error} />
      {sql.page.total > 0 ? (
        <>
          <ol class="sql-list" start={sql.page.offset + 1}>
            {sql.page.items.map((s) => (
              <li>
                <code class="sql">{s}</code>
              </li>
            ))}
          </ol>
          <Pager label="预览 SQL" page={sql.page} onGo={sql.load} />
        </>
      ) : (
        <p class="hint">没有预览语句。</p>
      )}
    </>
  );
}

function Confirm(props: {
  compared: Compared;
  confirmed: string[];
  onConfirmed: (l: string[]) => void;
  chosenColumns: Record<string, string[]>;
  onColumns: (c: Record<string, string[]>) => void;
  canApply: boolean;
  error: string;
  onBack: () => void;
  onApply: () => void;
}) {
  const { compared } = props;
  const kind = compared.kind;
  const allowed = confirmableTables(compared.result.tables, kind);
  const toggle = (name: string) => props.onConfirmed(props.confirmed.includes(name) ? props.confirmed.filter((x) => x !== name) : props.confirmed.concat([name]));
  const toggleColumn = (table: string, column: string) => {
    const now = props.chosenColumns[table] ?? [];
    props.onColumns({ ...props.chosenColumns, [table]: now.includes(column) ? now.filter((c) => c !== column) : now.concat([column]) });
  };
  return (
    <section class="card wide" aria-labelledby="sync-confirm-title">
      <h2 id="sync-confirm-title">{kind === "structure" ? "确认结构变更" : "确认数据写入"}</h2>
      <ul class="confirm-list">
        {compared.result.tables.map((t) => {
          const ok = allowed.includes(t.name);
          const on = ok && props.confirmed.includes(t.name);
          const why = isBlocked(t) ? "有阻断问题，不能执行" : !hasWork(t, kind) ? "无需变更" : "";
          const c = countsOf(t);
          return (
            <li>
              <label class="check">
                <input type="checkbox" checked={on} disabled={!ok} onChange={() => toggle(t.name)} /> {t.name}
              </label>{" "}
              <span class="hint">{why || (kind === "structure" ? (t.structure ?? []).length + " 项结构变更" : "插入 " + c.inserts + " · 更新 " + c.updates)}</span>
              {kind === "structure" && ok && t.target ? (
                <ul class="columns">
                  {columnActions(t).map((col) => {
                    const action = (t.structure ?? []).find((a) => a.column === col.column);
                    return (
                      <li>
                        <label class="check">
                          <input
                            type="checkbox"
                            checked={!col.optional || (props.chosenColumns[t.name] ?? []).includes(col.column)}
                            disabled={!col.optional || !on}
                            onChange={() => toggleColumn(t.name, col.column)}
                          />{" "}
                          {(col.optional ? "可选 · " : "必需 · ") + (action?.label ?? col.column)}
                        </label>
                      </li>
                    );
                  })}
                </ul>
              ) : null}
            </li>
          );
        })}
      </ul>
      {!props.canApply ? <p class="hint">当前账号只能查看比对结果，不能执行同步。</p> : null}
      <ErrorText text={props.error} />
      <div class="actions">
        <button type="button" onClick={props.onBack}>
          返回差异
        </button>
        {props.canApply ? (
          <button type="button" class="primary" disabled={props.confirmed.filter((n) => allowed.includes(n)).length === 0} onClick={props.onApply}>
            执行同步
          </button>
        ) : null}
      </div>
    </section>
  );
}

function RunView(props: { run: Run; canApply: boolean; onStop: () => void; onVerify: (manual: boolean) => void; onAgain: () => void }) {
  const { run } = props;
  const t = run.task;
  const live = !isFinal(t);
  return (
    <section class="card wide" aria-labelledby="sync-run-title">
      <h2 id="sync-run-title">执行与结果</h2>
      <p role="status" class="run-status">
        {TASK_STATUS[t.status] ?? t.status}
        {live && progressText(t) ? " · " + progressText(t) : ""}
      </p>
      <table class="grid run-tables">
        <thead>
          <tr>
            <th scope="col">表</th>
            <th scope="col">阶段</th>
            <th scope="col">说明</th>
          </tr>
        </thead>
        <tbody>
          {run.tables.map((x) => (
            <tr data-table={x.name}>
              <td>{x.name}</td>
              <td class="run-stage">{x.stage}</td>
              <td>{x.message ?? ""}</td>
            </tr>
          ))}
        </tbody>
      </table>
      {live && props.canApply ? (
        <button type="button" disabled={t.status === "stop_requested"} onClick={props.onStop}>
          停止
        </button>
      ) : null}
      <ErrorText text={run.stopError} />
      {run.error ? (
        <p class="error" role="alert">
          {run.error}
        </p>
      ) : !live && t.message ? (
        <p class="hint">{t.message}</p>
      ) : null}
      {run.record ? (
        <p class="run-record">
          结果：{RECORD_STATUS[run.record.status] ?? run.record.status} · 已应用 {run.record.applied} 张表 · 跳过 {run.record.skipped} · 插入 {run.record.rowsInserted} 行 · 更新 {run.record.rowsUpdated} 行
          {typeof run.record.rowsCleared === "number" ? " · 清空 " + run.record.rowsCleared + " 行" : ""}
          {run.record.verifiedBy ? " · 核验人 " + run.record.verifiedBy : ""}
        </p>
      ) : null}
      {run.pending ? (
        <div class="pending" role="region" aria-label="待核验">
          <p class="error">{PENDING_TEXT}</p>
          {props.canApply ? (
            <>
              <button type="button" class="primary" disabled={run.verifying} onClick={() => props.onVerify(false)}>
                读回目标并核验
              </button>
              {run.verifyError ? (
                <>
                  <p class="error" role="alert">
                    {run.verifyError}
                  </p>
                  <button type="button" disabled={run.verifying} onClick={() => props.onVerify(true)}>
                    人工确认并结束待核验
                  </button>
                </>
              ) : null}
            </>
          ) : null}
        </div>
      ) : null}
      {!live ? (
        <div class="actions">
          <button type="button" onClick={props.onAgain}>
            开始新的同步
          </button>
        </div>
      ) : null}
    </section>
  );
}

function RunningApplies(props: { applies: Task[]; error: string; onFollow: (t: Task) => void; onRefresh: () => void }) {
  return (
    <section class="card wide" aria-labelledby="sync-applies-title">
      <h2 id="sync-applies-title">正在执行的同步</h2>
      <ErrorText text={props.error} />
      {props.applies.length === 0 ? <p class="hint">没有正在执行或待核验的同步。</p> : null}
      <ul class="applies">
        {props.applies.map((t) => (
          <li>
            <span>
              {TASK_STATUS[t.status] ?? t.status}
              {progressText(t) ? " · " + progressText(t) : ""}
            </span>{" "}
            <button type="button" onClick={() => props.onFollow(t)} aria-label={"继续跟踪同步 " + t.id}>
              继续跟踪
            </button>
          </li>
        ))}
      </ul>
      <button type="button" onClick={props.onRefresh}>
        刷新
      </button>
    </section>
  );
}
