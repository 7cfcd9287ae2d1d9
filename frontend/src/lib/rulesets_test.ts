import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { checkRuleSet, copyOf, exchangeFile, importRuleSet, readCondition, ruleFileName, RuleMapping, RuleSet } from "./rulesets";

const mapping = (patch: Partial<RuleMapping> = {}): RuleMapping => ({ id: "m", sourceType: "INT", condition: "", targetType: "INTEGER", parameters: "inherit", ...patch });
const set = (patch: Partial<RuleSet> = {}): RuleSet => ({
  id: "s1",
  name: "mine",
  sourceEngine: "OceanBase",
  targetEngine: "KingbaseES",
  builtIn: false,
  sourceVersion: "",
  targetVersion: "",
  mode: "",
  mappings: [mapping()],
  ...patch,
});
const ids = () => {
  let n = 0;
  return () => "id" + ++n;
};

describe("conditions as the engine reads them", () => {
  const cases: [string, string | null][] = [
    ["", ""],
    ["  *  ", ""],
    ["N/A", ""],
    ["任意", ""],
    ["UNSIGNED", "unsigned"],
    ["无符号", "unsigned"],
    [" Signed ", "signed"],
    ["有符号", "signed"],
    ["长度 ≥ 10", "length>=10"],
    ["length>=10", "length>=10"],
    ["precision<=5", "length<=5"],
    ["精度 = 007", "length=7"],
    ["LENGTH < 999999999", "length<999999999"],
    ["length < 1234567890", null],
    ["length =< 5", null],
    ["长度 >= ", null],
    ["size > 3", null],
    ["unsigned zerofill", null],
    ["长度\u3000>=\u300010", null],
  ];
  for (const [text, want] of cases) test(JSON.stringify(text), () => assert.equal(readCondition(text), want));
});

describe("the editor's checks", () => {
  const others = [set({ id: "s2", name: "taken" }), set({ id: "s3", name: "other-way", sourceEngine: "KingbaseES", targetEngine: "OceanBase" })];
  const cases: { name: string; set: RuleSet; want: string[] }[] = [
    { name: "a complete set", set: set(), want: [] },
    { name: "its own name again", set: set({ id: "s2", name: "taken" }), want: [] },
    { name: "the same name in the other direction", set: set({ name: "other-way" }), want: [] },
    { name: "a blank name", set: set({ name: "  " }), want: ["请输入规则集名称。"] },
    { name: "one engine twice", set: set({ targetEngine: "OceanBase" }), want: ["请选择两个不同的数据库类型。"] },
    { name: "an unknown engine", set: set({ sourceEngine: "MySQL" }), want: ["请选择两个不同的数据库类型。"] },
    { name: "a name taken in the direction", set: set({ name: "taken" }), want: ["该方向已存在同名规则集。"] },
    { name: "no mappings", set: set({ mappings: [] }), want: ["请添加至少一条字段映射。"] },
    {
      name: "a mapping with every fault",
      set: set({ mappings: [mapping(), mapping({ sourceType: " ", targetType: "", condition: "size>3", parameters: "keep", column: "c" })] }),
      want: [
        "第 2 条映射：请填写源类型。",
        "第 2 条映射：请填写目标类型。",
        "第 2 条映射：适用条件无法识别。请留空，或填写无符号、有符号、长度或精度比较（如 长度>=10）。",
        "第 2 条映射：参数策略应为继承或固定。",
        "第 2 条映射限定了表或字段。请删除该映射，或按源类型和适用条件重新配置。",
      ],
    },
    {
      name: "a conflict: the source type ignoring case, the condition in its read form",
      set: set({ mappings: [mapping({ condition: "长度>=10" }), mapping({ sourceType: "bigint" }), mapping({ sourceType: "int", condition: "length ≥ 010", targetType: "TEXT" })] }),
      want: ["第 1 条和第 3 条映射冲突，请调整源类型、适用条件或目标类型。"],
    },
    { name: "always-true words are one condition", set: set({ mappings: [mapping(), mapping({ condition: "不限" })] }), want: ["第 1 条和第 2 条映射冲突，请调整源类型、适用条件或目标类型。"] },
    { name: "signed and unsigned do not conflict", set: set({ mappings: [mapping({ condition: "signed" }), mapping({ condition: "UNSIGNED" })] }), want: [] },
  ];
  for (const c of cases) test(c.name, () => assert.deepEqual(checkRuleSet(c.set, others), c.want));
});

describe("importing a rule-set file", () => {
  const good = set({ id: "old", name: "taken", description: "d", mappings: [mapping({ id: "old-m", sourceType: " INT ", note: " n ", table: "t" })], commonTypePolicies: [{}] });
  const existing = [set({ id: "s2", name: "taken" }), set({ id: "s4", name: "taken (2)" })];
  const cases: { name: string; text: string; want: string }[] = [
    { name: "not JSON", text: "{", want: "无法读取规则文件：不是有效的 JSON。" },
    { name: "a list", text: "[]", want: "JSON 中应包含规则集对象。" },
    { name: "another format", text: JSON.stringify({ ...exchangeFile(good), format: "other" }), want: "不支持此规则文件格式。" },
    { name: "another version", text: JSON.stringify({ ...exchangeFile(good), formatVersion: 2 }), want: "不支持此规则文件格式。" },
    { name: "the version under its short key", text: JSON.stringify({ format: "vorn.rule-set", version: 2, ruleSet: good }), want: "不支持此规则文件格式。" },
    { name: "no rule set in the file", text: JSON.stringify({ format: "vorn.rule-set", formatVersion: 1 }), want: "JSON 中应包含规则集对象。" },
    { name: "a number for a text member", text: JSON.stringify({ ...good, mode: 3 }), want: "规则集字段格式有误：mode" },
    { name: "a number for a mapping text", text: JSON.stringify({ ...good, mappings: [{ ...mapping(), note: 1 }] }), want: "规则集字段格式有误：note" },
    { name: "no mapping list", text: JSON.stringify({ ...good, mappings: {} }), want: "JSON 中缺少字段映射列表。" },
    { name: "an unknown engine", text: JSON.stringify({ ...good, targetEngine: "PostgreSQL" }), want: "规则集中的数据库类型不受支持。" },
    { name: "a parameter policy of neither kind", text: JSON.stringify({ ...good, mappings: [mapping({ parameters: "" })] }), want: "参数策略应为继承或固定。" },
  ];
  for (const c of cases) test(c.name, () => assert.throws(() => importRuleSet(c.text, existing, ids()), { message: c.want }));

  test("the file and a bare set both become a user set with fresh identifiers and a free name", () => {
    for (const text of [JSON.stringify(exchangeFile(good), null, 2), JSON.stringify({ ...good, builtIn: true })]) {
      assert.deepEqual(importRuleSet(text, existing, ids()), {
        id: "id2",
        name: "taken (3)",
        sourceEngine: "OceanBase",
        targetEngine: "KingbaseES",
        builtIn: false,
        sourceVersion: "",
        targetVersion: "",
        mode: "",
        description: "d",
        mappings: [{ id: "id1", sourceType: "INT", condition: "", targetType: "INTEGER", parameters: "inherit", note: "n", table: "t" }],
      });
    }
  });
});

test("a copy of a built-in set holds no policies and fresh identifiers", () => {
  const copy = copyOf(set({ id: "built-in-x", builtIn: true, name: "taken", commonTypePolicies: [{ sourceType: "x" }] }), [set({ id: "s2", name: "taken 副本" })], ids());
  assert.equal(copy.builtIn, false);
  assert.equal("commonTypePolicies" in copy, false);
  assert.equal(copy.name, "taken 副本 (2)");
  assert.notEqual(copy.id, "built-in-x");
  assert.equal(copy.mappings[0].id, "id2");
});

test("rule-set file names", () => {
  const cases: [string, string][] = [
    ["OB/KB: 默认", "OB-KB- 默认.json"],
    ['a<b>c|d?e*f"g\\h', "a-b-c-d-e-f-g-h.json"],
    ["  ", "vorn-rules.json"],
  ];
  for (const [name, want] of cases) assert.equal(ruleFileName(name), want);
});
