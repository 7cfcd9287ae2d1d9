// The demonstration workspace behind the client's request interface: the API answered in the
// browser from the sample in local storage, with tasks that run on timers and report through a
// stand-in event stream. Nothing leaves the page.
import type { Connection } from "../../client";
import { ApiError, Request } from "../request";
import type { EventSourceLike, Task } from "../tasks";
import { CompareResult, DataChange, PlanTable, StructureAction } from "../sync";
import { PackageSnapshot, PackageTable, readPackage, Row, writePackage } from "./package";
import { builtInSets, DEMO_KEY, DemoDatabase, DemoWorkspace, ENGINE_FACTS, sampleWorkspace } from "./sample";

export const STORAGE_FULL = "浏览器本地存储已满，示例工作区的更改只保留到关闭页面。";
const STEP_MS = 250;

interface DemoTask extends Task {
  createdAt: string;
  updatedAt: string;
}
interface StoredPlan {
  id: string;
  kind: "structure" | "data";
  source: PackageSnapshot;
  target: { connectionId: string; database: string; schema: string };
  tables: PlanTable[];
  rule: Record<string, unknown> | null;
}

const hex = (n: number) => {
  const b = new Uint8Array(n);
  crypto.getRandomValues(b);
  return Array.from(b, (x) => (x < 16 ? "0" : "") + x.toString(16)).join("");
};
const now = () => new Date().toISOString().replace("Z", "000000Z");
const clone = <T,>(v: T): T => JSON.parse(JSON.stringify(v)) as T;
const baseType = (t: string) => t.replace(/\(.*$/, "").trim().toLowerCase();
const paramsOf = (t: string) => (/\(([^)]*)\)/.exec(t)?.[1] ?? "");
const quote = (engine: string, name: string) => (engine === "OceanBase" ? "`" + name.replace(/`/g, "``") + "`" : '"' + name.replace(/"/g, '""') + '"');
const literal = (v: unknown) => (v === null || v === undefined ? "NULL" : typeof v === "number" || typeof v === "boolean" ? String(v) : "'" + String(v).replace(/'/g, "''") + "'");
const keyColumns = (t: PackageTable) => t.indexes.find((i) => i.primary && i.columns.length)?.columns ?? t.columns.filter((c) => c.primaryKey).map((c) => c.name);

// A source type on the target engine: the chosen set's mapping first, then the built-in set's.
export function convertType(type: string, sourceEngine: string, targetEngine: string, rule: Record<string, unknown> | null): { targetType?: string; reason?: string; mapping?: Record<string, unknown> } {
  if (sourceEngine === targetEngine) return { targetType: type };
  const builtIn = builtInSets().find((r) => r.sourceEngine === sourceEngine && r.targetEngine === targetEngine);
  for (const set of [rule, builtIn]) {
    const m = ((set?.mappings as Record<string, unknown>[]) ?? []).find((x) => String(x.sourceType).toLowerCase() === baseType(type) || String(x.sourceType).toLowerCase() === type.toLowerCase());
    if (!m) continue;
    const target = String(m.targetType);
    if (target.includes("(")) return { targetType: target, mapping: m };
    const params = m.parameters === "fixed" ? String(m.fixedParameters ?? "") : paramsOf(type);
    return { targetType: params ? target + "(" + params + ")" : target, mapping: m };
  }
  return { reason: "没有适用于 " + type + " 的转换规则" };
}

export class DemoServer {
  ws: DemoWorkspace;
  private readonly tasks = new Map<string, DemoTask>();
  private readonly results = new Map<string, unknown>();
  private readonly plans = new Map<string, StoredPlan>();
  private readonly files = new Map<string, { name: string; bytes: Uint8Array }>();
  private readonly snapshots = new Map<string, PackageSnapshot>();
  private readonly requests = new Map<string, string>();
  private readonly stops = new Set<string>();
  private readonly streams = new Set<DemoStream>();
  private eventId = 0;

  constructor() {
    this.ws = this.load();
  }

  private load(): DemoWorkspace {
    try {
      const text = window.localStorage.getItem(DEMO_KEY);
      const parsed = text ? (JSON.parse(text) as DemoWorkspace) : null;
      if (parsed && parsed.format === "vorn.mock-workspace" && parsed.version === 1 && Array.isArray(parsed.connections)) return parsed;
    } catch {
      // An unreadable or refused store starts from the sample.
    }
    return sampleWorkspace();
  }

  // Keeps the workspace; a full or refused store keeps it for the page only and says so.
  save(): string {
    try {
      window.localStorage.setItem(DEMO_KEY, JSON.stringify(this.ws));
      return "";
    } catch {
      return STORAGE_FULL;
    }
  }

  reset(): void {
    try {
      window.localStorage.removeItem(DEMO_KEY);
    } catch {
      // Nothing stored to remove.
    }
    this.ws = sampleWorkspace();
  }

  private saved(): void {
    const problem = this.save();
    if (problem) throw new ApiError(507, "DEMO_STORAGE_FULL", problem);
  }

  stream(): EventSourceLike {
    const s = new DemoStream(() => this.streams.delete(s));
    this.streams.add(s);
    window.setTimeout(() => s.onopen && s.onopen({}), 0);
    return s;
  }

  private publish(t: DemoTask): void {
    t.version++;
    t.updatedAt = now();
    const shown = { ...t };
    delete shown.result;
    const type = ["succeeded", "failed", "cancelled", "partially_applied", "verification_required"].includes(t.status) ? "task.finished" : "task.updated";
    this.eventId++;
    for (const s of this.streams) s.emit(type, shown);
  }

  request: Request = async <T,>(method: string, path: string, body?: unknown): Promise<T> => {
    const url = new URL(path, "http://demo.invalid");
    const parts = url.pathname.split("/").filter((p) => p).map(decodeURIComponent);
    const q = (k: string) => url.searchParams.get(k) ?? "";
    const b = (body ?? {}) as Record<string, unknown>;
    const head = parts[0];
    if (method === "GET" && head === "workspace") return this.workspace() as T;
    if (head === "connection-tests" && method === "POST") return this.connectionTest(b) as T;
    if (head === "connections") {
      if (method === "POST" && parts.length === 1) return this.saveConnection(b) as T;
      const c = this.connection(parts[1]);
      if (method === "DELETE" && parts.length === 2) {
        this.ws.connections = this.ws.connections.filter((x) => x.id !== c.id);
        delete this.ws.catalogs[c.id];
        this.saved();
        return { deleted: true } as T;
      }
      if (method === "GET" && parts[2] === "catalog") return this.catalog(c, q("database"), q("schema")) as T;
      if (method === "GET" && parts[2] === "table") return this.tableOf(c, q("database"), q("schema"), q("table"), false) as T;
      if (method === "GET" && parts[2] === "table-rows") {
        const t = this.tableOf(c, q("database"), q("schema"), q("table"), true);
        const limit = Math.min(200, Math.max(1, Number(q("limit")) || 50));
        const offset = Math.max(0, Number(q("offset")) || 0);
        const rows = (t.rows ?? []).slice(offset, offset + limit + 1);
        return { rows: rows.slice(0, limit), more: rows.length > limit, offset } as T;
      }
    }
    if (head === "rules") return this.rules(method, parts, b) as T;
    if (head === "uploads" && method === "POST") {
      const name = q("name");
      if (!/\.vorn2?$/i.test(name) || name.length > 250) throw new ApiError(400, "INVALID_PACKAGE", "请选择 Vorn 版本包（.vorn）。");
      const bytes = new Uint8Array(await (body as Blob).arrayBuffer());
      if (bytes.length > 31457280) throw new ApiError(413, "UPLOAD_INCOMPLETE", "文件上传中断或超过大小限制。");
      const id = hex(16);
      this.files.set(id, { name, bytes });
      return { uploadId: id } as T;
    }
    if (head === "artifacts" && method === "GET") {
      const f = this.files.get(parts[1] ?? "");
      if (!f) throw new ApiError(404, "ARTIFACT_MISSING", "找不到文件。");
      return new Blob([f.bytes], { type: "application/octet-stream" }) as unknown as T;
    }
    if (head === "tasks") return this.tasksRoute(method, parts, url, b) as T;
    throw new ApiError(0, "", "演示模式不连接 Vorn 服务。");
  };

  private workspace() {
    return { identity: { username: "", role: "admin" }, connections: clone(this.ws.connections), ruleSets: builtInSets().concat(clone(this.ws.ruleSets)), history: clone(this.ws.history) };
  }

  private connection(id: string | undefined): Connection {
    const c = this.ws.connections.find((x) => x.id === id);
    if (!c) throw new ApiError(404, "CONNECTION_MISSING", "连接不存在。");
    return c;
  }

  private connectionTest(b: Record<string, unknown>) {
    const c = (b.connection ?? {}) as Connection;
    const facts = ENGINE_FACTS[c.engine];
    if (!facts) throw new ApiError(400, "INVALID_CONNECTION", "数据库类型不受支持。");
    const known = this.ws.catalogs[c.id] ?? [];
    const database = String(b.database ?? c.defaultDatabase ?? "");
    return { version: facts.version, mode: facts.mode, database, schema: facts.schema(database), databases: known.length ? known.map((d) => d.name) : [database] };
  }

  private saveConnection(b: Record<string, unknown>): Connection {
    const c = clone(b.connection as Connection);
    const facts = ENGINE_FACTS[c.engine];
    if (!facts) throw new ApiError(400, "INVALID_CONNECTION", "数据库类型不受支持。");
    if (!c.id) c.id = "demo-" + hex(8);
    if (!c.version) c.version = facts.version;
    if (!c.mode) c.mode = facts.mode;
    const db = String(b.database ?? c.defaultDatabase ?? "");
    if (!c.databases || !c.databases.length) c.databases = db ? [db] : [];
    if (!this.ws.catalogs[c.id]) this.ws.catalogs[c.id] = db ? [{ name: db, schemas: [{ name: facts.schema(db), tables: [] }] }] : [];
    this.ws.connections = this.ws.connections.filter((x) => x.id !== c.id).concat([c]);
    this.saved();
    return clone(c);
  }

  private databases(c: Connection): DemoDatabase[] {
    return (this.ws.catalogs[c.id] = this.ws.catalogs[c.id] ?? []);
  }

  private schema(c: Connection, database: string, schema: string) {
    const s = this.databases(c).find((d) => d.name === database)?.schemas.find((x) => x.name === schema);
    if (!s) throw new ApiError(502, "CATALOG_FAILED", "数据库或 Schema 不存在。");
    return s;
  }

  private catalog(c: Connection, database: string, schema: string) {
    const dbs = this.databases(c);
    if (!database) return dbs.map((d) => ({ name: d.name, schemas: [] }));
    const d = dbs.find((x) => x.name === database);
    if (!d) return [];
    const selected = schema || d.schemas[0]?.name;
    return [
      {
        name: d.name,
        schemas: d.schemas.map((s) => ({
          name: s.name,
          tables: s.name === selected ? s.tables.map((t) => ({ name: t.name, kind: t.kind, comment: t.comment, columns: [], indexes: [], rows: [] })) : [],
        })),
      },
    ];
  }

  private tableOf(c: Connection, database: string, schema: string, name: string, rows: boolean) {
    const t = this.schema(c, database, schema).tables.find((x) => x.name === name);
    if (!t) throw new ApiError(502, "CATALOG_FAILED", "表不存在。");
    const out = clone(t) as Partial<PackageTable>;
    delete out.includeStructure;
    delete out.includeData;
    if (!rows) out.rows = [];
    return out;
  }

  private rules(method: string, parts: string[], b: Record<string, unknown>) {
    const find = (id: string) => builtInSets().find((r) => r.id === id) ?? this.ws.ruleSets.find((r) => r.id === id);
    if (method === "POST" && parts.length === 1) {
      const set = clone(b);
      const previous = set.previousRule;
      delete set.previousRule;
      delete set.commonTypePolicies;
      if (!set.id || String(set.id).startsWith("built-in-") || set.builtIn || !String(set.name ?? "").trim() || set.sourceEngine === set.targetEngine || !Array.isArray(set.mappings) || !set.mappings.length)
        throw new ApiError(400, "INVALID_RULE", "规则集配置不完整。");
      const stored = this.ws.ruleSets.find((r) => r.id === set.id);
      if ((stored && JSON.stringify(previous) !== JSON.stringify(stored)) || (!stored && previous)) throw new ApiError(409, "RULE_STALE", "规则集已更新或删除，请重新打开。");
      if (this.ws.ruleSets.some((r) => r.id !== set.id && r.name === set.name && r.sourceEngine === set.sourceEngine && r.targetEngine === set.targetEngine))
        throw new ApiError(409, "RULE_EXISTS", "该方向已有同名规则集。");
      this.ws.ruleSets = this.ws.ruleSets.filter((r) => r.id !== set.id).concat([set]);
      this.saved();
      return { saved: true };
    }
    if (method === "POST" && parts[1] === "trial") {
      const set = (b.rule as Record<string, unknown>) ?? find(String(b.ruleId));
      if (!set) throw new ApiError(404, "RULE_MISSING", "规则集已删除或不可用。");
      return this.trial(String(b.sourceType ?? "").trim(), set);
    }
    if (method === "POST" && parts[1] === "learning-baseline") {
      const pairs = Array.isArray(b.pairs) ? (b.pairs as { sourceType: string; targetType: string }[]) : [];
      return {
        assessments: pairs.map((p) => {
          const r = convertType(p.sourceType, String(b.sourceEngine), String(b.targetEngine), null);
          return { sourceType: p.sourceType, targetType: p.targetType, covered: (r.targetType ?? "").toLowerCase() === p.targetType.toLowerCase(), defaultTarget: r.targetType, sourceKey: p.sourceType.toLowerCase(), targetKey: p.targetType.toLowerCase() };
        }),
      };
    }
    const set = find(parts[1] ?? "");
    if (method === "DELETE" && parts.length === 2) {
      if (!set || set.builtIn) throw new ApiError(404, "RULE_MISSING", "规则集已删除或不可用。");
      this.ws.ruleSets = this.ws.ruleSets.filter((r) => r.id !== set.id);
      this.saved();
      return { saved: true };
    }
    if (method === "GET" && parts[2] === "examples") {
      if (!set) throw new ApiError(404, "RULE_MISSING", "规则集已删除或不可用。");
      return { groups: ((set.mappings as Record<string, unknown>[]) ?? []).map((m) => ({ sourceType: String(m.sourceType), examples: [this.trial(String(m.sourceType), set)] })) };
    }
    if (method === "GET" && parts[2] === "coverage") {
      if (!set || !set.builtIn) throw new ApiError(404, "RULE_COVERAGE_MISSING", "找不到该内置规则的类型清册。");
      return {
        evidenceVersion: "demo",
        sourceEngine: set.sourceEngine,
        targetEngine: set.targetEngine,
        entries: ((set.mappings as Record<string, unknown>[]) ?? []).map((m, i) => ({ id: String(i + 1).padStart(32, "0"), sourceType: String(m.sourceType), status: "verified", targetType: String(m.targetType) })),
        recommendations: [],
        commonTypes: [],
      };
    }
    throw new ApiError(404, "NOT_FOUND", "找不到此规则接口。");
  }

  private trial(sourceType: string, set: Record<string, unknown>) {
    const r = convertType(sourceType, String(set.sourceEngine), String(set.targetEngine), set.builtIn ? null : set);
    if (!r.targetType) return { sourceType, available: false, reason: r.reason };
    return { sourceType, targetType: r.targetType, match: r.mapping ? (set.builtIn ? "builtin" : "general") : "builtin", mapping: r.mapping, available: true };
  }

  // Tasks.
  private tasksRoute(method: string, parts: string[], url: URL, b: Record<string, unknown>) {
    if (parts.length === 1 && method === "GET") return { tasks: Array.from(this.tasks.values()).map((t) => ({ ...t, result: undefined })), eventId: this.eventId };
    if (parts.length === 1 && method === "POST") return this.view(this.submit(b), url);
    const t = this.tasks.get(parts[1]);
    if (!t) throw new ApiError(404, "NOT_FOUND", "找不到任务。");
    if (method === "POST" && parts[2] === "stop") {
      if (!["succeeded", "failed", "cancelled", "partially_applied", "verification_required"].includes(t.status)) {
        t.status = "stop_requested";
        this.stops.add(t.id);
        this.publish(t);
      }
      return clone(t);
    }
    if (method === "GET" && (parts.length === 2 || parts[2] === "result")) return this.view(t, url);
    throw new ApiError(404, "NOT_FOUND", "找不到此任务接口。");
  }

  // The task, with a compare result in the summary form or one page of a list when asked.
  private view(t: DemoTask, url: URL) {
    const out = clone(t) as DemoTask;
    const result = this.results.get(t.id) as CompareResult | undefined;
    const compare = (t.kind === "compare_structure" || t.kind === "compare_data") && result;
    const table = url.searchParams.get("table");
    if (compare && table !== null) {
      const list = url.searchParams.get("list");
      const pt = result.tables.find((x) => x.name === table);
      if (!pt || (list !== "data" && list !== "dataSql")) throw new ApiError(404, "NOT_FOUND", "找不到此任务接口。");
      const all = (list === "data" ? pt.data : pt.dataSql) ?? [];
      const offset = Math.max(0, Number(url.searchParams.get("offset")) || 0);
      const n = Number(url.searchParams.get("limit"));
      const limit = n >= 1 && n <= 500 ? n : 100;
      return { table, list, offset, total: all.length, items: clone(all.slice(offset, offset + limit)) };
    }
    if (compare && url.searchParams.get("view") === "summary") {
      out.result = {
        ...result,
        tables: result.tables.map((pt) => ({
          ...clone({ ...pt, data: [], dataSql: [] }),
          source: { ...pt.source, rows: [] },
          dataCount: (pt.data ?? []).length,
          insertCount: (pt.data ?? []).filter((c) => c.status === "insert").length,
          updateCount: (pt.data ?? []).filter((c) => c.status === "update").length,
          dataSqlCount: (pt.dataSql ?? []).length,
        })),
      };
    } else if (this.results.has(t.id)) out.result = clone(this.results.get(t.id));
    return out;
  }

  private submit(b: Record<string, unknown>): DemoTask {
    const rid = String(b.requestId ?? "");
    if (rid.length < 8 || rid.length > 128) throw new ApiError(400, "INVALID_REQUEST_ID", "缺少有效的任务提交标识。");
    const known = this.requests.get(rid);
    if (known) return this.tasks.get(known) as DemoTask;
    const kinds: Record<string, (t: DemoTask) => Promise<unknown>> = {
      compare_structure: (t) => this.compare(t, b, "structure"),
      compare_data: (t) => this.compare(t, b, "data"),
      apply_plan: (t) => this.apply(t, b),
      verify_plan: () => Promise.reject(new Error("找不到待核验的任务。")),
      validate_package: (t) => this.validate(t, b),
      export_package: (t) => this.exportPackage(t, b),
      download_update: () => Promise.reject(new Error("演示模式不下载软件更新。")),
    };
    const body = kinds[String(b.kind)];
    if (!body) throw new ApiError(400, "INVALID_TASK", "任务类型不受支持。");
    const t: DemoTask = { id: hex(16), kind: String(b.kind), status: "queued", phase: "等待执行", completed: 0, total: 0, version: 1, createdAt: now(), updatedAt: now() };
    this.tasks.set(t.id, t);
    this.requests.set(rid, t.id);
    window.setTimeout(() => {
      t.status = "running";
      t.phase = "处理中";
      this.publish(t);
      body(t).then(
        (result) => {
          if (result !== undefined) this.results.set(t.id, result);
          if (t.status === "running" || t.status === "stop_requested") {
            const rec = result as { status?: string } | undefined;
            const status = t.kind === "apply_plan" ? ({ partial: "partially_applied", cancelled: "cancelled", failed: "failed" } as Record<string, string>)[rec?.status ?? ""] ?? "succeeded" : "succeeded";
            t.status = status;
            t.phase = { succeeded: "已完成", partially_applied: "部分完成", cancelled: "已停止", failed: "执行失败" }[status] ?? "已完成";
          }
          this.publish(t);
        },
        (err: unknown) => {
          t.status = "failed";
          t.phase = "执行失败";
          t.message = err instanceof Error ? err.message : String(err);
          this.publish(t);
        },
      );
    }, 0);
    return t;
  }

  private async step(t: DemoTask, phase: string, current: string, completed: number, total: number): Promise<void> {
    Object.assign(t, { phase, current, completed, total });
    this.publish(t);
    await new Promise((r) => window.setTimeout(r, STEP_MS));
  }

  private sourceOf(b: Record<string, unknown>, kind: "structure" | "data"): PackageSnapshot {
    const names = Array.isArray(b.tables) ? (b.tables as string[]) : [];
    if (b.snapshotId) {
      const s = this.snapshots.get(String(b.snapshotId));
      if (!s) throw new Error("离线快照不可用，请重新打开文件。");
      const tables = s.tables.filter((t) => (names.length ? names.includes(t.name) : true) && (kind === "structure" ? t.includeStructure : t.includeData));
      if (!tables.length) throw new Error("离线文件不包含当前操作所需的内容。");
      return { ...clone(s), packageKind: kind, tables };
    }
    const scope = (b.source ?? {}) as { connectionId: string; database: string; schema: string };
    const c = this.connection(scope.connectionId);
    const tables = this.schema(c, scope.database, scope.schema).tables.filter((t) => (names.length ? names.includes(t.name) : true) && (kind === "structure" || t.kind === "table"));
    if (kind === "data" && !names.length) throw new Error("请选择需要比对的数据表。");
    return {
      id: hex(16),
      name: c.name,
      engine: c.engine,
      sourceVersion: c.version,
      sourceMode: c.mode,
      connectionName: c.name,
      database: scope.database,
      schema: scope.schema,
      createdAt: now(),
      tables: clone(tables).map((t) => ({ ...t, includeStructure: kind === "structure", includeData: kind === "data", rows: kind === "data" ? t.rows : [] })),
    };
  }

  private async compare(t: DemoTask, b: Record<string, unknown>, kind: "structure" | "data") {
    const scope = (b.target ?? {}) as { connectionId: string; database: string; schema: string };
    const target = this.connection(scope.connectionId);
    const targetSchema = this.schema(target, scope.database, scope.schema);
    const source = this.sourceOf(b, kind);
    const rule = source.engine !== target.engine ? ((b.rule as Record<string, unknown>) ?? null) : null;
    const modes = (b.writeModes ?? {}) as Record<string, string>;
    const tables: PlanTable[] = [];
    for (let j = 0; j < source.tables.length; j++) {
      const st = source.tables[j];
      await this.step(t, "读取目标并比对", st.name, j, source.tables.length);
      const tt = targetSchema.tables.find((x) => x.name === st.name);
      const pt: PlanTable = {
        name: st.name,
        source: { ...st, rows: st.rows ?? [], rowCount: (st.rows ?? []).length },
        target: tt ? ({ ...clone(tt), rows: [] } as unknown as PlanTable["target"]) : undefined,
        structure: [],
        data: [],
        structureIssues: [],
        dataIssues: [],
        requiredStructure: false,
        dataSql: [],
      };
      if (kind === "structure") this.planStructure(pt, st, tt, source.engine, target.engine, targetSchema.name, rule);
      else this.planData(pt, st, tt, target.engine, targetSchema.name, modes[st.name] || "upsert");
      tables.push(pt);
    }
    await this.step(t, "已完成比对", "", tables.length, tables.length);
    const planId = hex(16);
    const snapshot = { ...clone(source), tables: source.tables.map((x) => ({ ...x, rows: [], rowCount: (x.rows ?? []).length })) };
    this.plans.set(planId, { id: planId, kind, source, target: scope, tables, rule });
    return { planId, snapshot, tables };
  }

  private planStructure(pt: PlanTable, st: PackageTable, tt: PackageTable | undefined, se: string, te: string, schema: string, rule: Record<string, unknown> | null) {
    const q = (n: string) => quote(te, n);
    const name = q(schema) + "." + q(st.name);
    const desired: { name: string; type: string; nullable: boolean }[] = [];
    for (const c of st.columns) {
      const r = convertType(c.type, se, te, rule);
      if (r.targetType) desired.push({ name: c.name, type: r.targetType, nullable: c.nullable });
      else (pt.typeConversionIssues = pt.typeConversionIssues ?? []).push({ table: st.name, column: c.name, sourceType: c.type, targetEngine: te, reason: r.reason ?? "" });
    }
    if (pt.typeConversionIssues?.length) pt.structureIssues = pt.typeConversionIssues.map((i) => i.column + ": " + i.reason);
    const actions: StructureAction[] = [];
    if (st.kind === "view") {
      if (!tt) actions.push({ label: "新增视图", sql: "CREATE VIEW " + name + " AS " + (st.definition ?? "") + ";" });
    } else if (!tt) {
      const keys = keyColumns(st);
      const cols = desired.map((c) => q(c.name) + " " + c.type + (c.nullable ? "" : " NOT NULL"));
      if (keys.length) cols.push("PRIMARY KEY (" + keys.map(q).join(", ") + ")");
      actions.push({ label: "新增表", sql: "CREATE TABLE " + name + " (" + cols.join(", ") + ");" });
    } else {
      for (const c of desired) {
        const have = tt.columns.find((x) => x.name === c.name);
        if (!have) actions.push({ label: "新增字段 " + c.name, sql: "ALTER TABLE " + name + " ADD COLUMN " + q(c.name) + " " + c.type + ";", column: c.name, change: "add" });
        else if (have.type.toLowerCase() !== c.type.toLowerCase()) {
          const want = Number(paramsOf(c.type));
          const now = Number(paramsOf(have.type));
          const shorter = baseType(have.type) === baseType(c.type) && want > 0 && now > want;
          actions.push({
            label: (shorter ? "缩短字段 " : "修改字段类型 ") + c.name,
            sql: "ALTER TABLE " + name + (te === "OceanBase" ? " MODIFY COLUMN " + q(c.name) + " " + c.type : " ALTER COLUMN " + q(c.name) + " TYPE " + c.type) + ";",
            column: c.name,
            change: "modify",
            ...(shorter ? { optional: true, characterLimit: want } : {}),
          });
        }
      }
      for (const c of tt.columns)
        if (!desired.some((d) => d.name === c.name)) actions.push({ label: "删除字段 " + c.name, sql: "ALTER TABLE " + name + " DROP COLUMN " + q(c.name) + ";", column: c.name, change: "drop", optional: true });
    }
    pt.structure = actions;
  }

  private planData(pt: PlanTable, st: PackageTable, tt: PackageTable | undefined, te: string, schema: string, mode: string) {
    pt.writeMode = mode;
    if (!tt || tt.kind !== "table") {
      pt.requiredStructure = true;
      pt.dataIssues = ["目标表不存在，请先同步结构。"];
      return;
    }
    const q = (n: string) => quote(te, n);
    const name = q(schema) + "." + q(st.name);
    const cols = tt.columns.map((c) => c.name);
    const keys = keyColumns(st);
    if (mode === "upsert" && !keys.length) {
      pt.dataIssues = ["表没有主键，不能按主键更新。"];
      return;
    }
    const pick = (r: Row) => Object.fromEntries(cols.filter((c) => c in r).map((c) => [c, r[c]]));
    const changes: DataChange[] = [];
    const sql: string[] = [];
    const insert = (r: Row, key: string) => {
      const w = pick(r);
      changes.push({ key, status: "insert", after: w, write: w });
      sql.push("INSERT INTO " + name + " (" + Object.keys(w).map(q).join(", ") + ") VALUES (" + Object.values(w).map(literal).join(", ") + ");");
    };
    if (mode === "truncate-insert") sql.push((te === "OceanBase" ? "TRUNCATE TABLE " : "TRUNCATE TABLE ONLY ") + name + ";");
    (st.rows ?? []).forEach((r, i) => {
      if (mode !== "upsert") return insert(r, "#" + (i + 1));
      const key = keys.map((k) => String(r[k])).join(",");
      const have = (tt.rows ?? []).find((x) => keys.every((k) => String(x[k]) === String(r[k])));
      if (!have) return insert(r, key);
      const w = pick(r);
      const differs = Object.keys(w).filter((k) => JSON.stringify(have[k]) !== JSON.stringify(w[k]));
      if (!differs.length) return;
      const before = pick(have);
      changes.push({ key, status: "update", before, after: { ...before, ...w }, write: w });
      sql.push("UPDATE " + name + " SET " + differs.map((k) => q(k) + " = " + literal(w[k])).join(", ") + " WHERE " + keys.map((k) => q(k) + " = " + literal(r[k])).join(" AND ") + ";");
    });
    if (mode === "truncate-insert" && te === "OceanBase") pt.nonTransactional = true;
    pt.data = changes;
    pt.dataSql = changes.length ? sql : [];
  }

  private async apply(t: DemoTask, b: Record<string, unknown>) {
    const plan = this.plans.get(String(b.planId ?? ""));
    if (!plan) throw new Error("执行计划不存在，请重新比对。");
    const names = Array.isArray(b.tables) ? (b.tables as string[]) : [];
    const selected = plan.tables.filter((x) => names.includes(x.name));
    if (!selected.length || selected.length !== new Set(names).size) throw new Error("请选择此计划中要执行的表。");
    const columns = (b.structureColumns ?? {}) as Record<string, string[]>;
    const target = this.connection(plan.target.connectionId);
    const schema = this.schema(target, plan.target.database, plan.target.schema);
    const record = {
      id: t.id,
      label: plan.source.name,
      kind: plan.kind,
      source: plan.source.connectionName + " / " + plan.source.database,
      target: target.name + " / " + plan.target.database + "." + plan.target.schema,
      createdAt: now(),
      status: "success",
      applied: 0,
      skipped: 0,
      rowsInserted: 0,
      rowsUpdated: 0,
      results: [] as Record<string, unknown>[],
      ...(plan.rule ? { ruleName: String(plan.rule.name ?? "") } : {}),
      sourceCapturedAt: plan.source.createdAt,
    } as Record<string, unknown> & { results: Record<string, unknown>[]; status: string; applied: number; skipped: number; rowsInserted: number; rowsUpdated: number; rowsCleared?: number };
    const n = selected.length;
    for (let j = 0; j < n; j++) {
      const pt = selected[j];
      const mode = pt.writeMode ?? "";
      if (this.stops.has(t.id) || record.status !== "success") {
        const stopped = this.stops.has(t.id) && record.status === "success";
        if (stopped) record.status = "cancelled";
        record.skipped++;
        record.results.push({ table: pt.name, writeMode: mode, status: "skipped", message: stopped ? "已按请求停止" : "未执行", inserts: 0, updates: 0, structure: false });
        continue;
      }
      await this.step(t, "正在应用", pt.name, j, n);
      const cleared = this.write(schema, plan, pt, columns[pt.name]);
      await this.step(t, "读回目标核验", pt.name, j, n);
      const inserts = (pt.data ?? []).filter((c) => c.status === "insert").length;
      const updates = (pt.data ?? []).filter((c) => c.status === "update").length;
      const res: Record<string, unknown> = { table: pt.name, writeMode: mode, status: "applied", message: "已应用并读回核验", inserts, updates, structure: plan.kind === "structure" };
      if (cleared !== null) {
        res.rowsCleared = cleared;
        record.rowsCleared = (record.rowsCleared ?? 0) + cleared;
      }
      record.applied++;
      record.rowsInserted += inserts;
      record.rowsUpdated += updates;
      record.results.push(res);
      this.results.set(t.id, clone(record));
    }
    if (record.status !== "success" && record.applied > 0) record.status = "partial";
    this.ws.history = [record as Record<string, unknown>].concat(this.ws.history.filter((h) => h.id !== record.id));
    const problem = this.save();
    if (problem) t.message = problem;
    await this.step(t, "执行结束", "", record.applied, n);
    return record;
  }

  // Carries one planned table into the sample target; the count of cleared rows for a
  // truncating write.
  private write(schema: { tables: PackageTable[] }, plan: StoredPlan, pt: PlanTable, chosen: string[] | undefined): number | null {
    const st = plan.source.tables.find((x) => x.name === pt.name) as PackageTable;
    const tt = schema.tables.find((x) => x.name === pt.name);
    if (plan.kind === "structure") {
      const desired = st.columns.map((c) => ({ ...c, type: convertType(c.type, plan.source.engine, this.connection(plan.target.connectionId).engine, plan.rule).targetType ?? c.type }));
      if (!tt) {
        schema.tables.push({ ...clone(st), columns: desired, rows: [], includeStructure: true, includeData: true });
        return null;
      }
      for (const a of pt.structure ?? []) {
        if (!a.column || (a.optional && !(chosen ?? []).includes(a.column)) || (chosen && !chosen.includes(a.column))) continue;
        if (a.change === "drop") tt.columns = tt.columns.filter((c) => c.name !== a.column);
        else {
          const d = desired.find((c) => c.name === a.column);
          if (!d) continue;
          const at = tt.columns.findIndex((c) => c.name === a.column);
          if (at >= 0) tt.columns[at] = { ...tt.columns[at], type: d.type };
          else tt.columns.push(clone(d));
        }
      }
      return null;
    }
    if (!tt) return null;
    let cleared: number | null = null;
    if (pt.writeMode === "truncate-insert") {
      cleared = (tt.rows ?? []).length;
      tt.rows = [];
    }
    tt.rows = tt.rows ?? [];
    const keys = keyColumns(st);
    for (const c of pt.data ?? []) {
      if (c.status === "insert") tt.rows.push(clone(c.write ?? {}));
      else {
        const row = tt.rows.find((x) => keys.every((k) => String(x[k]) === String((c.after ?? {})[k])));
        if (row) Object.assign(row, clone(c.write ?? {}));
      }
    }
    return cleared;
  }

  private async validate(t: DemoTask, b: Record<string, unknown>) {
    const f = this.files.get(String(b.uploadId ?? ""));
    if (!f) throw new Error("找不到已上传的版本包。");
    await this.step(t, "校验版本包", "", 0, 1);
    const snap = readPackage(f.bytes);
    const kind = String(b.syncKind ?? "");
    if (kind && !snap.tables.some((x) => (kind === "structure" ? x.includeStructure : kind === "data" ? x.includeData : false))) throw new Error("版本包类型与当前同步任务不一致。");
    const id = hex(16);
    this.snapshots.set(id, snap);
    await this.step(t, "版本包已校验", "", 1, 1);
    return { snapshotId: id, snapshot: { ...snap, tables: snap.tables.map((x) => ({ ...x, rows: [], rowCount: (x.rows ?? []).length })) } };
  }

  private async exportPackage(t: DemoTask, b: Record<string, unknown>) {
    const kind = String(b.syncKind ?? "");
    const name = String(b.name ?? "");
    if (!Array.isArray(b.tables) || !b.tables.length || (kind !== "structure" && kind !== "data") || !name.trim()) throw new Error("请选择导出对象并填写版本名称。");
    const snap = this.sourceOf(b, kind);
    snap.name = name;
    snap.packageKind = kind;
    if (b.description) snap.description = String(b.description);
    if (kind === "structure") for (const x of snap.tables) x.rows = null;
    await this.step(t, "打包并读回核验", "", 0, 1);
    const bytes = writePackage(snap);
    readPackage(bytes);
    const id = hex(16);
    const fileName = packageName(name);
    this.files.set(id, { name: fileName, bytes });
    await this.step(t, "已生成版本包", "", 1, 1);
    return { artifactId: id, name: fileName, tableCount: snap.tables.length, rowCount: snap.tables.reduce((n, x) => n + (x.rows ?? []).length, 0) };
  }
}

// The download name of a package, as the program makes it.
export function packageName(text: string): string {
  let s = Array.from(text.trim(), (c) => (c < " " || '/\\<>:"|?*'.includes(c) ? "-" : c)).join("");
  if (/\.vorn2$/i.test(s)) s = s.slice(0, -6);
  if (!s) s = "Vorn";
  return /\.vorn$/i.test(s) ? s : s + ".vorn";
}

class DemoStream implements EventSourceLike {
  readyState = 1;
  onopen: ((e: unknown) => void) | null = null;
  onerror: ((e: unknown) => void) | null = null;
  private readonly listeners = new Map<string, ((e: { data: string }) => void)[]>();
  constructor(private readonly onClose: () => void) {}
  addEventListener(type: string, fn: (e: { data: string }) => void): void {
    this.listeners.set(type, (this.listeners.get(type) ?? []).concat([fn]));
  }
  emit(type: string, data: unknown): void {
    const text = JSON.stringify(data);
    window.setTimeout(() => {
      for (const fn of this.listeners.get(type) ?? []) fn({ data: text });
    }, 0);
  }
  close(): void {
    this.readyState = 2;
    this.onClose();
  }
}
