import assert from "node:assert/strict";
import { test } from "node:test";
import { draftProblem, progressText } from "./exportdraft";
import { Task } from "./tasks";

test("version package drafts are checked before anything is sent", () => {
  const bad = "版本名称包含文件名不支持的字符。";
  const cases: [string, number, string][] = [
    ["v1", 1, ""],
    ["  v1", 1, ""],
    ["", 1, "请输入版本名称。"],
    [" \t", 1, "请输入版本名称。"],
    ["v1 ", 1, bad],
    ["v1.", 1, bad],
    ...Array.from('<>:/\\|?*"', (c): [string, number, string] => ["a" + c + "b", 1, bad]),
    ["v1", 0, "请至少选择一个导出对象。"],
  ];
  for (const [name, chosen, want] of cases) assert.equal(draftProblem(name, chosen), want, JSON.stringify(name));
});

test("the progress line of a task", () => {
  const task = (patch: Partial<Task>): Task => ({ id: "t", kind: "export_package", status: "running", phase: "读取来源", completed: 0, total: 0, version: 1, ...patch });
  assert.equal(progressText(task({ current: "items", completed: 1, total: 3 })), "读取来源 · items · 1/3");
  assert.equal(progressText(task({})), "读取来源");
});
