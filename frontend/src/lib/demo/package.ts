// Version packages read and written in the browser, in the program's own format: a ZIP archive
// of "data/N.ndjson" rows entries, "schema.json" and "manifest.json", with the SHA-256 of every
// entry but the manifest, within the format's limits and under the same consistency rules.
import { sha256Hex } from "../sha256";
import { readDirectory, readEntry, writeZip, ZipEntry } from "../zip";

export const ARCHIVE_LIMIT = 31457280;
export const CONTENT_LIMIT = 67108864;
const ROW_LIMIT = 8388607;
const ENGINES = ["OceanBase", "KingbaseES", "openGauss"];
const ROWS_ENTRY = /^data\/[1-9][0-9]*\.ndjson$/;
const RFC3339 = /^\d{4}-\d{2}-\d{2}[Tt]\d{2}:\d{2}:\d{2}(\.\d{1,9})?([Zz]|[+-]\d{2}:\d{2})$/;

export type Row = Record<string, unknown>;
export interface PackageColumn {
  name: string;
  type: string;
  nullable: boolean;
  [key: string]: unknown;
}
export interface PackageTable {
  name: string;
  comment: string;
  kind: string;
  columns: PackageColumn[];
  indexes: { name: string; columns: string[]; unique: boolean; primary?: boolean; [key: string]: unknown }[];
  rows: Row[] | null;
  definition?: string;
  foreignKeys?: unknown[];
  includeStructure: boolean;
  includeData: boolean;
  rowCount?: number;
}
export interface PackageSnapshot {
  id: string;
  name: string;
  packageKind?: string;
  engine: string;
  sourceVersion?: string;
  sourceMode?: string;
  connectionName: string;
  database: string;
  schema: string;
  createdAt: string;
  description?: string;
  tables: PackageTable[];
}

export class PackageError extends Error {}
const fail = (text: string): never => {
  throw new PackageError(text);
};

// %q of the program's messages: double quotes with backslash escapes.
const quoted = (s: string) => JSON.stringify(s);

// Compact JSON with the program's HTML-safe escapes.
export function safeJSON(v: unknown): string {
  return JSON.stringify(v).replace(/[<>&\u2028\u2029]/g, (c) => "\\u" + c.charCodeAt(0).toString(16).padStart(4, "0"));
}
const sortedRow = (r: Row): Row => {
  const out: Row = {};
  for (const k of Object.keys(r).sort()) out[k] = r[k];
  return out;
};
const validIdentifier = (s: unknown) => typeof s === "string" && s.trim() !== "" && !s.includes("\u0000");
const validValue = (v: unknown) => v === null || ["string", "boolean", "number"].includes(typeof v);

export function verifyPackage(s: PackageSnapshot): void {
  if (!String(s.name ?? "").trim() || !String(s.id ?? "").trim() || !ENGINES.includes(s.engine)) fail("版本包清单信息不完整");
  if (!RFC3339.test(s.createdAt ?? "")) fail("版本包的采集时间无效");
  if (!Array.isArray(s.tables) || s.tables.length < 1 || s.tables.length > 4094) fail("版本包的对象数量不在允许范围内");
  const kind = s.packageKind ?? "";
  if (!["", "structure", "data"].includes(kind)) fail("版本包类型无效");
  const names = new Set<string>();
  for (const t of s.tables) {
    const rowsOk = t.includeData ? Array.isArray(t.rows) : !t.rows || t.rows.length === 0;
    if (!validIdentifier(t.name) || names.has(t.name) || !["table", "view"].includes(t.kind) || (!t.includeStructure && !t.includeData) || !rowsOk)
      fail("版本包对象 " + quoted(String(t.name)) + " 的定义无效");
    names.add(t.name);
    if ((kind === "structure" && (!t.includeStructure || t.includeData)) || (kind === "data" && (t.kind !== "table" || !t.includeData || t.includeStructure)))
      fail("版本包类型与文件内容不一致");
    const cols = new Set<string>();
    for (const c of t.columns ?? []) {
      if (!validIdentifier(c.name) || typeof c.type !== "string" || !c.type.trim() || cols.has(c.name)) fail("版本包表 " + quoted(t.name) + " 含无效字段定义");
      cols.add(c.name);
    }
    for (const r of t.rows ?? []) {
      if (!r || typeof r !== "object" || Array.isArray(r) || !Object.values(r).every(validValue)) fail("版本包表 " + quoted(t.name) + " 的数据行格式无效");
      for (const k of Object.keys(r)) if (!cols.has(k)) fail("版本包表 " + quoted(t.name) + " 的数据包含未声明字段 " + quoted(k));
    }
  }
}

const encoder = new TextEncoder();

export function writePackage(s: PackageSnapshot): Uint8Array {
  verifyPackage(s);
  const entries: { name: string; data: Uint8Array }[] = [];
  const files: Record<string, string> = {};
  let budget = CONTENT_LIMIT;
  const add = (name: string, data: Uint8Array, digested: boolean) => {
    if (data.length > budget) fail("版本包解包后超过 64 MiB，请分批导出");
    budget -= data.length;
    entries.push({ name, data });
    if (digested) files[name] = sha256Hex(data);
  };
  const archive: Record<string, unknown>[] = [];
  const summaries: Record<string, unknown>[] = [];
  s.tables.forEach((t, i) => {
    let dataPath: string | null = null;
    let rowCount = 0;
    if (t.includeData) {
      dataPath = "data/" + (i + 1) + ".ndjson";
      const lines: string[] = [];
      for (const r of t.rows ?? []) {
        const line = safeJSON(sortedRow(r));
        if (encoder.encode(line).length > ROW_LIMIT) fail("单行数据超过 8 MiB");
        lines.push(line + "\n");
      }
      rowCount = lines.length;
      add(dataPath, encoder.encode(lines.join("")), true);
    }
    const rec: Record<string, unknown> = {
      name: t.name,
      comment: t.comment ?? "",
      kind: t.kind,
      columns: (t.columns ?? []).slice(),
      indexes: (t.indexes ?? []).map((x) => ({ ...x, columns: (x.columns ?? []).slice() })),
    };
    if (t.definition) rec.definition = t.definition;
    if (t.foreignKeys && t.foreignKeys.length) rec.foreignKeys = t.foreignKeys;
    Object.assign(rec, { includeStructure: t.includeStructure, includeData: t.includeData, dataPath, rowCount });
    archive.push(rec);
    summaries.push({ name: t.name, structure: t.includeStructure, data: t.includeData, rowCount });
  });
  add("schema.json", encoder.encode(safeJSON({ tables: archive }) + "\n"), true);
  const manifest: Record<string, unknown> = { format: "vorn", formatVersion: 1, id: s.id, name: s.name };
  if (s.packageKind) manifest.packageKind = s.packageKind;
  manifest.engine = s.engine;
  if (s.sourceVersion) manifest.sourceVersion = s.sourceVersion;
  if (s.sourceMode) manifest.sourceMode = s.sourceMode;
  Object.assign(manifest, { connectionName: s.connectionName, database: s.database, schema: s.schema, createdAt: s.createdAt });
  if (s.description) manifest.description = s.description;
  const sortedFiles: Record<string, string> = {};
  for (const k of Object.keys(files).sort()) sortedFiles[k] = files[k];
  manifest.files = sortedFiles;
  manifest.tables = summaries;
  add("manifest.json", encoder.encode(safeJSON(manifest) + "\n"), false);
  const zip = writeZip(entries);
  if (zip.length > ARCHIVE_LIMIT) fail("压缩后的版本包超过 30 MiB，请分批导出");
  return zip;
}

const decoder = new TextDecoder("utf-8", { fatal: true });

// One JSON value and nothing after it but white space.
function decodeOne(text: string): unknown {
  const end = valueEnd(text);
  const value = JSON.parse(end < 0 ? text : text.slice(0, end)) as unknown;
  if (end >= 0 && text.slice(end).trim() !== "") throw new PackageError("JSON 条目包含多余内容");
  return value;
}

// Where the first object or array of a text ends (-1 for other values, which JSON.parse checks).
function valueEnd(text: string): number {
  let i = 0;
  while (i < text.length && " \t\r\n".includes(text[i])) i++;
  if (text[i] !== "{" && text[i] !== "[") return -1;
  let depth = 0;
  let inString = false;
  for (; i < text.length; i++) {
    const c = text[i];
    if (inString) {
      if (c === "\\") i++;
      else if (c === '"') inString = false;
    } else if (c === '"') inString = true;
    else if (c === "{" || c === "[") depth++;
    else if (c === "}" || c === "]") {
      depth--;
      if (depth === 0) return i + 1;
    }
  }
  return -1;
}

export function readPackage(zip: Uint8Array): PackageSnapshot {
  if (zip.length < 1 || zip.length > ARCHIVE_LIMIT) fail("版本包为空或超过 30 MiB");
  let dir: ZipEntry[] = [];
  try {
    dir = readDirectory(zip);
  } catch {
    fail("无法读取 Vorn 版本包");
  }
  if (dir.length < 2 || dir.length > 4096) fail("版本包条目数量无效");
  let budget = CONTENT_LIMIT;
  const byName = new Map<string, ZipEntry>();
  for (const e of dir) {
    if (e.name !== "manifest.json" && e.name !== "schema.json" && !ROWS_ENTRY.test(e.name)) fail("版本包含有无效条目");
    if (byName.has(e.name) || !e.regular) fail("版本包条目重复或不是普通文件");
    if (e.size > budget) fail("版本包解包后超过 64 MiB");
    budget -= e.size;
    byName.set(e.name, e);
  }
  const entry = <T,>(name: string, digest: string, decode: (text: string) => T): T => {
    const e = byName.get(name);
    if (!e) return fail("版本包缺少条目 " + name);
    let bytes: Uint8Array;
    try {
      bytes = readEntry(zip, e);
    } catch {
      return fail("无法打开版本包条目 " + name);
    }
    let value: T;
    try {
      value = decode(decoder.decode(bytes));
    } catch (err) {
      return fail("版本包条目 " + name + " 无效：" + (err instanceof Error ? err.message : String(err)));
    }
    if (bytes.length !== e.size) fail("版本包条目 " + name + " 的大小无效");
    if (digest && sha256Hex(bytes) !== digest) fail("版本包文件 " + name + " 的 SHA-256 校验失败");
    return value;
  };
  const manifest = entry("manifest.json", "", decodeOne) as Record<string, unknown> | null;
  const m = manifest && typeof manifest === "object" ? manifest : {};
  const files = (m.files && typeof m.files === "object" ? m.files : {}) as Record<string, unknown>;
  if (!["vorn", "vorn2"].includes(m.format as string) || m.formatVersion !== 1 || dir.length !== Object.keys(files).length + 1) fail("版本包格式、版本或清单条目无效");
  for (const e of dir) {
    if (e.name === "manifest.json") continue;
    const d = files[e.name];
    if (typeof d !== "string" || !/^[0-9a-fA-F]{64}$/.test(d)) fail("版本包缺少有效的文件摘要");
  }
  const catalog = entry("schema.json", files["schema.json"] as string, decodeOne) as { tables?: Record<string, unknown>[] } | null;
  const tables = Array.isArray(catalog?.tables) ? catalog!.tables : [];
  const summaries = Array.isArray(m.tables) ? (m.tables as Record<string, unknown>[]) : null;
  if (tables.length < 1 || (summaries && summaries.length !== tables.length)) fail("版本包缺少有效的表结构");
  const text = (k: string) => (typeof m[k] === "string" ? (m[k] as string) : "");
  const snap: PackageSnapshot = {
    id: text("id"),
    name: text("name"),
    packageKind: text("packageKind") || undefined,
    engine: text("engine"),
    sourceVersion: text("sourceVersion") || undefined,
    sourceMode: text("sourceMode") || undefined,
    connectionName: text("connectionName"),
    database: text("database"),
    schema: text("schema"),
    createdAt: text("createdAt"),
    description: text("description") || undefined,
    tables: [],
  };
  const referenced = new Set(["manifest.json", "schema.json"]);
  tables.forEach((a, j) => {
    const rowCount = typeof a.rowCount === "number" ? a.rowCount : 0;
    const includeData = a.includeData === true;
    const hasPath = typeof a.dataPath === "string";
    if (rowCount < 0 || includeData !== hasPath || (!includeData && rowCount !== 0)) fail("版本包的数据清单不完整");
    if (summaries) {
      const s = summaries[j] ?? {};
      if (s.name !== a.name || (s.structure === true) !== (a.includeStructure === true) || (s.data === true) !== includeData || (s.rowCount ?? 0) !== rowCount)
        fail("版本包清单和表结构的摘要不一致");
    }
    const t: PackageTable = {
      name: String(a.name ?? ""),
      comment: String(a.comment ?? ""),
      kind: String(a.kind ?? ""),
      columns: Array.isArray(a.columns) ? (a.columns as PackageColumn[]) : [],
      indexes: Array.isArray(a.indexes) ? (a.indexes as PackageTable["indexes"]) : [],
      rows: [],
      includeStructure: a.includeStructure === true,
      includeData,
      rowCount,
    };
    if (typeof a.definition === "string") t.definition = a.definition;
    if (Array.isArray(a.foreignKeys)) t.foreignKeys = a.foreignKeys;
    if (includeData) {
      const path = a.dataPath as string;
      if (!ROWS_ENTRY.test(path) || referenced.has(path)) fail("版本包的数据文件无效或重复引用");
      referenced.add(path);
      t.rows = entry(path, files[path] as string, (body) => {
        const rows: Row[] = [];
        const lines = body.split("\n");
        if (lines.length && lines[lines.length - 1] === "") lines.pop();
        for (const raw of lines) {
          const line = raw.replace(/\r$/, "").trim();
          if (!line || rows.length >= rowCount) throw new PackageError("数据行数与清单不一致");
          let row: unknown;
          try {
            row = decodeOne(line);
          } catch {
            throw new PackageError("数据行格式不正确");
          }
          if (!row || typeof row !== "object" || Array.isArray(row) || !Object.values(row as Row).every(validValue)) throw new PackageError("数据行格式不正确");
          rows.push(row as Row);
        }
        if (rows.length !== rowCount) throw new PackageError("数据行数与清单不一致");
        return rows;
      });
    }
    snap.tables.push(t);
  });
  if (referenced.size !== dir.length) fail("版本包含有未声明的内容");
  verifyPackage(snap);
  return snap;
}
