// The synchronization page's decisions that need no screen: the default target, whether a
// finished comparison still matches what was asked, which tables may be confirmed and the
// column selection an apply sends.
import type { Connection } from "../client";

export type SyncKind = "structure" | "data";
export type WriteMode = "insert" | "truncate-insert" | "upsert";

export const WRITE_MODES: { value: WriteMode; label: string }[] = [
  { value: "insert", label: "插入（INSERT）" },
  { value: "truncate-insert", label: "清空后插入（TRUNCATE + INSERT）" },
  { value: "upsert", label: "更新和插入（按主键 INSERT 或 UPDATE）" },
];

export interface Scope {
  connectionId: string;
  database: string;
  schema: string;
}

export interface StructureAction {
  label: string;
  sql: string;
  column?: string;
  change?: string;
  optional?: boolean;
  index?: string;
  characterLimit?: number;
  byteLimit?: boolean;
}

export interface DataChange {
  key: string;
  status: string;
  before?: Record<string, unknown>;
  after?: Record<string, unknown>;
  write?: Record<string, unknown>;
}

export interface ColumnIssue {
  table: string;
  column: string;
  sourceType: string;
  targetType?: string;
  targetEngine: string;
  reason: string;
}

export interface PlanTable {
  name: string;
  source?: { rowCount?: number; rows?: unknown[]; columns?: unknown[] };
  target?: { name: string; [key: string]: unknown } | null;
  structure?: StructureAction[] | null;
  data?: DataChange[] | null;
  structureIssues?: string[] | null;
  structureFieldIssues?: Record<string, string>;
  decimalPrecisionIssues?: ColumnIssue[];
  typeConversionIssues?: ColumnIssue[];
  dataIssues?: string[] | null;
  requiredStructure?: boolean;
  dataSql?: string[] | null;
  writeMode?: string;
  nonTransactional?: boolean;
  preservableFields?: string[];
  preservedFields?: string[];
  unmatchedSourceRows?: number;
  dataCount?: number;
  insertCount?: number;
  updateCount?: number;
  dataSqlCount?: number;
}

export interface CompareResult {
  planId: string;
  snapshot?: { name?: string; engine?: string; connectionName?: string; [key: string]: unknown };
  tables: PlanTable[];
}

// The counts of a table, from the summary view's members or, in a full answer, from its lists.
export function countsOf(t: PlanTable): { data: number; inserts: number; updates: number; dataSql: number } {
  const list = t.data ?? [];
  const data = typeof t.dataCount === "number" ? t.dataCount : list.length;
  const inserts = typeof t.insertCount === "number" ? t.insertCount : list.filter((c) => c.status === "insert").length;
  const updates = typeof t.updateCount === "number" ? t.updateCount : list.filter((c) => c.status === "update").length;
  const dataSql = typeof t.dataSqlCount === "number" ? t.dataSqlCount : (t.dataSql ?? []).length;
  return { data, inserts, updates, dataSql };
}

const nonEmpty = (l: unknown[] | null | undefined) => !!l && l.length > 0;

export function hasWork(t: PlanTable, kind: SyncKind): boolean {
  return kind === "structure" ? nonEmpty(t.structure) : countsOf(t).data > 0;
}

export function isBlocked(t: PlanTable): boolean {
  return nonEmpty(t.structureIssues) || nonEmpty(t.dataIssues);
}

// Tables the user may confirm: something to do and nothing that blocks it.
export function confirmableTables(tables: PlanTable[], kind: SyncKind): string[] {
  return tables.filter((t) => hasWork(t, kind) && !isBlocked(t)).map((t) => t.name);
}

// Where the differences open: the first table with something to show.
export function firstWithDifferences(tables: PlanTable[], kind: SyncKind): string {
  const t = tables.find((x) => (kind === "data" ? countsOf(x).data > 0 : hasWork(x, kind) || isBlocked(x)));
  return t ? t.name : tables.length ? tables[0].name : "";
}

// Required column changes always go; optional ones only when chosen.
export function columnActions(t: PlanTable): { column: string; optional: boolean }[] {
  const seen = new Set<string>();
  const out: { column: string; optional: boolean }[] = [];
  for (const a of t.structure ?? []) {
    if (!a.column || seen.has(a.column)) continue;
    seen.add(a.column);
    out.push({ column: a.column, optional: !!a.optional });
  }
  return out;
}

// The apply's column selection: for each confirmed table that exists on the target, its required
// column changes and the optional ones chosen, in plan order. New tables get no entry, so the
// whole table is created.
export function structureColumns(tables: PlanTable[], confirmed: string[], chosen: Record<string, string[]>): Record<string, string[]> {
  const out: Record<string, string[]> = {};
  for (const t of tables) {
    if (!confirmed.includes(t.name) || !t.target) continue;
    const picked = chosen[t.name] ?? [];
    out[t.name] = columnActions(t)
      .filter((c) => !c.optional || picked.includes(c.column))
      .map((c) => c.column);
  }
  return out;
}

// The target a source suggests: another connection of its engine, else any other one, else none.
// An offline source excludes the connections named like the package's connection.
export function defaultTarget(connections: Connection[], source: { engine: string; connectionId?: string; connectionName?: string }): string {
  const other = connections.filter((c) => (source.connectionId ? c.id !== source.connectionId : c.name !== source.connectionName));
  const same = other.find((c) => c.engine === source.engine);
  return (same ?? other[0])?.id ?? "";
}

// Target lists put the source's engine first, keeping the name order within each group.
export function engineFirst(connections: Connection[], engine: string): Connection[] {
  return connections.filter((c) => c.engine === engine).concat(connections.filter((c) => c.engine !== engine));
}

// What a comparison was asked for; a result counts only while this is unchanged.
export interface CompareSettings {
  kind: SyncKind;
  source: Scope | { snapshotId: string };
  target: Scope;
  tables: string[];
  rule: unknown;
  writeModes: Record<string, string>;
  preserve: string[];
}

export function settingsKey(s: CompareSettings): string {
  const modes = Object.keys(s.writeModes)
    .sort()
    .map((k) => [k, s.writeModes[k]]);
  return JSON.stringify([s.kind, s.source, s.target, s.tables.slice().sort(), s.rule ?? null, modes, s.preserve.slice().sort()]);
}

export const SETTINGS_CHANGED = "来源、目标或比对设置已改变，请重新比对。";

// Why a finished comparison cannot be shown, or "" when it can.
export function refusal(asked: CompareSettings, now: CompareSettings, result: CompareResult): string {
  if (settingsKey(asked) !== settingsKey(now)) return SETTINGS_CHANGED;
  for (const name of asked.preserve) {
    const t = result.tables.find((x) => x.name === name);
    if (!t || !nonEmpty(t.preservedFields) || countsOf(t).inserts !== 0) return name + " 的比对结果未确认仅更新已有记录，请重新比对。";
  }
  return "";
}

// Decimal and conversion issues of a result, with their source types, for the rule offer.
export function ruleIssues(tables: PlanTable[]): ColumnIssue[] {
  const out: ColumnIssue[] = [];
  for (const t of tables) out.push(...(t.decimalPrecisionIssues ?? []), ...(t.typeConversionIssues ?? []));
  return out;
}

// The columns whose values differ between before and after, for marking the cells.
export function changedColumns(c: DataChange): string[] {
  if (c.status !== "update" || !c.before || !c.after) return [];
  const after = c.after;
  const before = c.before;
  return Object.keys(after).filter((k) => JSON.stringify(before[k]) !== JSON.stringify(after[k]));
}

// Running applies worth offering: the owner's apply tasks not yet settled.
export const RUNNING_APPLY_STATUSES = ["queued", "running", "stop_requested", "verification_required"];

// A compare result in the summary form: lists dropped, counts kept. A full answer is reduced the
// same way so that the page holds one form only; its lists are kept aside for paging.
export function summarize(result: CompareResult): { summary: CompareResult; lists: Map<string, { data: DataChange[]; dataSql: string[] }> } {
  const lists = new Map<string, { data: DataChange[]; dataSql: string[] }>();
  const tables = result.tables.map((t) => {
    const c = countsOf(t);
    if (nonEmpty(t.data) || nonEmpty(t.dataSql)) lists.set(t.name, { data: t.data ?? [], dataSql: t.dataSql ?? [] });
    return { ...t, data: [], dataSql: [], dataCount: c.data, insertCount: c.inserts, updateCount: c.updates, dataSqlCount: c.dataSql };
  });
  return { summary: { ...result, tables }, lists };
}
