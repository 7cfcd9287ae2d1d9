// Rule sets in the browser: the editor's checks, conditions read as the engine reads them, the
// exchange file and the copies and drafts that become user sets.

export interface RuleMapping {
  id: string;
  sourceType: string;
  condition: string;
  targetType: string;
  parameters: string;
  fixedParameters?: string;
  note?: string;
  table?: string;
  column?: string;
}

export interface RuleSet {
  id: string;
  name: string;
  sourceEngine: string;
  targetEngine: string;
  builtIn: boolean;
  sourceVersion: string;
  targetVersion: string;
  mode: string;
  description?: string;
  mappings: RuleMapping[];
  commonTypePolicies?: unknown[];
}

export const ENGINES = ["OceanBase", "KingbaseES", "openGauss"];
export const directionOf = (s: { sourceEngine: string; targetEngine: string }) => s.sourceEngine + " → " + s.targetEngine;

// Conditions the engine treats as always true.
const ALWAYS = ["", "*", "-", "n/a", "—", "无", "全部", "普通", "不限", "任意"];
// The engine's comparison; its blanks are the ASCII white space of its pattern language.
const COMPARISON = /^(?:长度|精度|length|precision)[\t\n\f\r ]*(<=|>=|=|<|>|≤|≥)[\t\n\f\r ]*([0-9]{1,9})$/;
const OPERATOR: Record<string, string> = { "≤": "<=", "≥": ">=" };

// The condition as the engine reads it: "" (always), "unsigned", "signed" or "length<op>N"
// (length and precision both compare the first parameter); null for text it never matches.
export function readCondition(text: string): string | null {
  const c = text.trim().toLowerCase();
  if (ALWAYS.includes(c)) return "";
  if (c === "unsigned" || c === "无符号") return "unsigned";
  if (c === "signed" || c === "有符号") return "signed";
  const m = COMPARISON.exec(c);
  if (m) return "length" + (OPERATOR[m[1]] ?? m[1]) + String(Number(m[2]));
  return null;
}

export const mappingPrefix = (n: number) => "第 " + n + " 条映射：";
export const scopedMappingMessage = (n: number) => "第 " + n + " 条映射限定了表或字段。请删除该映射，或按源类型和适用条件重新配置。";

// Every problem of the set as the editor shows it, in order; empty when it may be saved. `others`
// are the sets it must not share a name with in its direction.
export function checkRuleSet(set: RuleSet, others: RuleSet[]): string[] {
  const out: string[] = [];
  if (!set.name.trim()) out.push("请输入规则集名称。");
  if (!ENGINES.includes(set.sourceEngine) || !ENGINES.includes(set.targetEngine) || set.sourceEngine === set.targetEngine) out.push("请选择两个不同的数据库类型。");
  else if (set.name.trim() && others.some((o) => o.id !== set.id && o.name === set.name && o.sourceEngine === set.sourceEngine && o.targetEngine === set.targetEngine))
    out.push("该方向已存在同名规则集。");
  if (set.mappings.length === 0) out.push("请添加至少一条字段映射。");
  const seen: { key: string; n: number }[] = [];
  set.mappings.forEach((m, i) => {
    const n = i + 1;
    if (!m.sourceType.trim()) out.push(mappingPrefix(n) + "请填写源类型。");
    if (!m.targetType.trim()) out.push(mappingPrefix(n) + "请填写目标类型。");
    const cond = readCondition(m.condition);
    if (cond === null) out.push(mappingPrefix(n) + "适用条件无法识别。请留空，或填写无符号、有符号、长度或精度比较（如 长度>=10）。");
    if (m.parameters !== "inherit" && m.parameters !== "fixed") out.push(mappingPrefix(n) + "参数策略应为继承或固定。");
    if ((m.table ?? "").trim() || (m.column ?? "").trim()) out.push(scopedMappingMessage(n));
    if (cond === null || !m.sourceType.trim()) return;
    const key = m.sourceType.trim().toLowerCase() + "\u0000" + cond;
    const first = seen.find((s) => s.key === key);
    if (first) out.push("第 " + first.n + " 条和第 " + n + " 条映射冲突，请调整源类型、适用条件或目标类型。");
    else seen.push({ key, n });
  });
  return out;
}

export const FILE_FORMAT = "vorn.rule-set";

export function ruleFileName(name: string): string {
  const base = name.replace(/[<>:/\\|?*"]/g, "-").trim();
  return (base || "vorn-rules") + ".json";
}

export const exchangeFile = (set: RuleSet) => ({ format: FILE_FORMAT, formatVersion: 1, ruleSet: set });

const TEXT_MEMBERS = ["id", "name", "sourceEngine", "targetEngine", "sourceVersion", "targetVersion", "mode", "description"] as const;
const MAPPING_TEXTS = ["sourceType", "condition", "targetType", "parameters", "fixedParameters", "note", "table", "column"] as const;

export class ImportError extends Error {}

const isObject = (v: unknown): v is Record<string, unknown> => v !== null && typeof v === "object" && !Array.isArray(v);

function textOf(o: Record<string, unknown>, key: string): string {
  const v = o[key];
  if (v === undefined || v === null) return "";
  if (typeof v !== "string") throw new ImportError("规则集字段格式有误：" + key);
  return v;
}

// Reads an exchange file (or a bare rule set) into a user set with fresh identifiers, named
// uniquely among `existing` in its direction. Raises ImportError with the message to show.
export function importRuleSet(text: string, existing: RuleSet[], newId: () => string): RuleSet {
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    throw new ImportError("无法读取规则文件：不是有效的 JSON。");
  }
  if (!isObject(value)) throw new ImportError("JSON 中应包含规则集对象。");
  let set: unknown = value;
  if ("format" in value) {
    const version = "formatVersion" in value ? value.formatVersion : value.version;
    if (value.format !== FILE_FORMAT || version !== 1) throw new ImportError("不支持此规则文件格式。");
    set = value.ruleSet;
  }
  if (!isObject(set)) throw new ImportError("JSON 中应包含规则集对象。");
  const texts: Record<string, string> = {};
  for (const k of TEXT_MEMBERS) texts[k] = textOf(set, k);
  if (!Array.isArray(set.mappings)) throw new ImportError("JSON 中缺少字段映射列表。");
  if (!ENGINES.includes(texts.sourceEngine) || !ENGINES.includes(texts.targetEngine)) throw new ImportError("规则集中的数据库类型不受支持。");
  const mappings = set.mappings.map((raw) => {
    if (!isObject(raw)) throw new ImportError("规则集字段格式有误：mappings");
    const m: Record<string, string> = {};
    for (const k of MAPPING_TEXTS) m[k] = textOf(raw, k).trim();
    if (m.parameters !== "inherit" && m.parameters !== "fixed") throw new ImportError("参数策略应为继承或固定。");
    return cleanMapping({ id: newId(), ...m } as unknown as RuleMapping);
  });
  const out: RuleSet = {
    id: newId(),
    name: "",
    sourceEngine: texts.sourceEngine,
    targetEngine: texts.targetEngine,
    builtIn: false,
    sourceVersion: texts.sourceVersion,
    targetVersion: texts.targetVersion,
    mode: texts.mode,
    mappings,
  };
  if (texts.description) out.description = texts.description;
  out.name = uniqueName(texts.name.trim() || "导入的规则集", out, existing);
  return out;
}

// The name, or the name with " (2)", " (3)" … when another set of the direction has it.
export function uniqueName(name: string, set: { sourceEngine: string; targetEngine: string }, existing: RuleSet[]): string {
  const taken = new Set(existing.filter((o) => o.sourceEngine === set.sourceEngine && o.targetEngine === set.targetEngine).map((o) => o.name));
  if (!taken.has(name)) return name;
  for (let n = 2; ; n++) if (!taken.has(name + " (" + n + ")")) return name + " (" + n + ")";
}

// Keys the server leaves out when empty stay out, so a saved set compares equal to its reply.
export function cleanMapping(m: RuleMapping): RuleMapping {
  const out: RuleMapping = { id: m.id, sourceType: m.sourceType, condition: m.condition, targetType: m.targetType, parameters: m.parameters };
  if (m.fixedParameters) out.fixedParameters = m.fixedParameters;
  if (m.note) out.note = m.note;
  if (m.table) out.table = m.table;
  if (m.column) out.column = m.column;
  return out;
}

// The body of a save: exactly the keys of a user set, without the policies user sets never hold.
export function savedForm(set: RuleSet): RuleSet {
  const out: RuleSet = {
    id: set.id,
    name: set.name,
    sourceEngine: set.sourceEngine,
    targetEngine: set.targetEngine,
    builtIn: false,
    sourceVersion: set.sourceVersion,
    targetVersion: set.targetVersion,
    mode: set.mode,
    mappings: set.mappings.map(cleanMapping),
  };
  if (set.description) out.description = set.description;
  return out;
}

// A user copy of a built-in set, with fresh identifiers and a name free in its direction.
export function copyOf(set: RuleSet, existing: RuleSet[], newId: () => string): RuleSet {
  const copy = savedForm({ ...set, id: newId(), mappings: set.mappings.map((m) => ({ ...m, id: newId() })) });
  copy.name = uniqueName(set.name + " 副本", copy, existing);
  return copy;
}

export function groupByDirection(sets: RuleSet[]): { direction: string; sets: RuleSet[] }[] {
  const out: { direction: string; sets: RuleSet[] }[] = [];
  for (const s of sets) {
    const d = directionOf(s);
    const g = out.find((x) => x.direction === d);
    if (g) g.sets.push(s);
    else out.push({ direction: d, sets: [s] });
  }
  return out;
}

export const BATCH = 512;

export function batches<T>(list: T[], size = BATCH): T[][] {
  const out: T[][] = [];
  for (let i = 0; i < list.length; i += size) out.push(list.slice(i, i + size));
  return out;
}
