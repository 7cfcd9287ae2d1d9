import assert from "node:assert/strict";
import { describe, test } from "node:test";
import type { Connection } from "../client";
import { CompareResult, CompareSettings, confirmableTables, defaultTarget, engineFirst, PlanTable, refusal, SETTINGS_CHANGED, structureColumns } from "./sync";

const conn = (id: string, engine: string, name = id): Connection =>
  ({ id, name, engine, host: "h", port: 1, username: "u", databases: [], defaultDatabase: "", version: "", mode: "", connectionString: "" }) as Connection;

describe("target default", () => {
  const list = [conn("kb1", "KingbaseES", "pkg-origin"), conn("ob1", "OceanBase"), conn("kb2", "KingbaseES"), conn("og1", "openGauss")];
  const cases: [string, Connection[], Parameters<typeof defaultTarget>[1], string][] = [
    ["another connection of the source's engine", list, { engine: "KingbaseES", connectionId: "kb1" }, "kb2"],
    ["never the source itself, even when it comes first", list, { engine: "KingbaseES", connectionId: "kb2" }, "kb1"],
    ["the first other connection when no other has the engine", list, { engine: "openGauss", connectionId: "og1" }, "kb1"],
    ["none when the source is the only connection", [conn("ob1", "OceanBase")], { engine: "OceanBase", connectionId: "ob1" }, ""],
    ["offline: not the connection the package was captured from", list, { engine: "KingbaseES", connectionName: "pkg-origin" }, "kb2"],
    ["offline: a connection of the engine when no name matches", list, { engine: "KingbaseES", connectionName: "elsewhere" }, "kb1"],
  ];
  for (const [name, connections, source, want] of cases) test(name, () => assert.equal(defaultTarget(connections, source), want));

  test("target lists put the source's engine first and keep their order", () => {
    assert.deepEqual(engineFirst(list, "KingbaseES").map((c) => c.id), ["kb1", "kb2", "ob1", "og1"]);
  });
});

describe("a finished comparison is refused when what it answers changed", () => {
  const base: CompareSettings = {
    kind: "data",
    source: { connectionId: "a", database: "d", schema: "s" },
    target: { connectionId: "b", database: "d", schema: "t" },
    tables: ["t1", "t2"],
    rule: { id: "r", mappings: [] },
    writeModes: { t1: "upsert", t2: "insert" },
    preserve: [],
  };
  const result: CompareResult = { planId: "p", tables: [{ name: "t1", dataCount: 1, insertCount: 0, updateCount: 1, preservedFields: ["note"] }] };
  const cases: [string, Partial<CompareSettings>, string][] = [
    ["nothing changed", {}, ""],
    ["the same tables in another order", { tables: ["t2", "t1"] }, ""],
    ["the kind", { kind: "structure" }, SETTINGS_CHANGED],
    ["the source schema", { source: { connectionId: "a", database: "d", schema: "x" } }, SETTINGS_CHANGED],
    ["an offline source instead", { source: { snapshotId: "s1" } }, SETTINGS_CHANGED],
    ["the target connection", { target: { connectionId: "c", database: "d", schema: "t" } }, SETTINGS_CHANGED],
    ["the rule set", { rule: null }, SETTINGS_CHANGED],
    ["a write mode", { writeModes: { t1: "truncate-insert", t2: "insert" } }, SETTINGS_CHANGED],
    ["the preserved tables", { preserve: ["t1"] }, SETTINGS_CHANGED],
  ];
  for (const [name, change, want] of cases) test(name, () => assert.equal(refusal(base, { ...base, ...change }, result), want));

  test("a preserved table whose result would insert rows, or keeps no fields", () => {
    const asked = { ...base, preserve: ["t1"] };
    const inserting: CompareResult = { planId: "p", tables: [{ name: "t1", dataCount: 2, insertCount: 1, updateCount: 1, preservedFields: ["note"] }] };
    const keepsNothing: CompareResult = { planId: "p", tables: [{ name: "t1", dataCount: 1, insertCount: 0, updateCount: 1 }] };
    for (const r of [inserting, keepsNothing]) assert.equal(refusal(asked, asked, r), "t1 的比对结果未确认仅更新已有记录，请重新比对。");
    assert.equal(refusal(asked, asked, result), "");
  });
});

describe("confirmable tables", () => {
  const action = { label: "新增表", sql: "CREATE TABLE x;" };
  const tables: PlanTable[] = [
    { name: "new", structure: [action], structureIssues: [], dataIssues: [] },
    { name: "same", structure: [], structureIssues: [], dataIssues: [] },
    { name: "blocked", structure: [action], structureIssues: ["无法转换"], dataIssues: [] },
    { name: "rows", structure: [], dataCount: 3, dataIssues: [] },
    { name: "rows-blocked", dataCount: 3, dataIssues: ["缺少主键"] },
    { name: "no-rows", dataCount: 0 },
    // A full answer without the summary's counts still counts its changes.
    { name: "full", data: [{ key: "#1", status: "insert", after: {} }], dataSql: ["INSERT ..."] },
  ];
  const cases: [string, "structure" | "data", string[]][] = [
    ["structure: tables with actions and no issues", "structure", ["new"]],
    ["data: tables with changes and no issues", "data", ["rows", "full"]],
  ];
  for (const [name, kind, want] of cases) test(name, () => assert.deepEqual(confirmableTables(tables, kind), want));
});

describe("structureColumns", () => {
  const t = (name: string, present: boolean, structure: PlanTable["structure"]): PlanTable => ({ name, target: present ? { name } : undefined, structure });
  const tables: PlanTable[] = [
    t("wider", true, [
      { label: "扩大字段容量 a", sql: "1;", column: "a", change: "modify" },
      { label: "缩短字段 b", sql: "2;", column: "b", change: "modify", optional: true, characterLimit: 10 },
      { label: "删除字段 c", sql: "3;", column: "c", change: "drop", optional: true },
      { label: "新增索引", sql: "4;", index: "i" },
      { label: "新增字段 a 的注释", sql: "5;", column: "a" },
    ]),
    t("created", false, [{ label: "新增表", sql: "CREATE;", column: "" }]),
    t("unconfirmed", true, [{ label: "新增字段 z", sql: "6;", column: "z", change: "add" }]),
  ];
  const cases: [string, string[], Record<string, string[]>, Record<string, string[]>][] = [
    ["required changes only, optional ones left off", ["wider", "created"], {}, { wider: ["a"] }],
    ["a chosen optional change joins, in plan order", ["wider"], { wider: ["c"] }, { wider: ["a", "c"] }],
    ["no entry for a table the target lacks, or one not confirmed", ["created"], { unconfirmed: ["z"] }, {}],
  ];
  for (const [name, confirmed, chosen, want] of cases) test(name, () => assert.deepEqual(structureColumns(tables, confirmed, chosen), want));
});
