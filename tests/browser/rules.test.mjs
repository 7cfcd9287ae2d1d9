// The rules page against the real program: built-in and user sets, the stale save, the exchange
// file, the conversion tools and learning from a MariaDB database and a PostgreSQL schema.
import assert from "node:assert/strict";
import fs from "node:fs";
import { axeFindings, missing, openBrowser, scenario, startProgram } from "./harness.mjs";
import { api, databases, saveConnections, SERVERS } from "./fixtures.mjs";

const skip = missing() || false;

async function openRules(t, url, context) {
  const page = await context.newPage();
  await page.goto(url + "/#/rules");
  await page.getByRole("heading", { name: "规则", level: 1 }).waitFor();
  return page;
}
const direction = (page, name) => page.getByRole("navigation", { name: "规则集" }).getByRole("region", { name });
const editor = (page) => page.locator("section", { has: page.locator("#editor-title") });

// Copies the built-in set of OceanBase → KingbaseES, names the copy and saves it.
async function saveCopy(page, name) {
  await direction(page, "OceanBase → KingbaseES").getByRole("button", { name: /内置规则/ }).first().click();
  await page.getByText("内置规则只读", { exact: true }).waitFor();
  await page.getByRole("button", { name: "复制为自定义" }).click();
  await page.getByLabel("规则集名称").fill(name);
  await page.getByRole("button", { name: "保存规则集" }).click();
  await page.getByText("已保存规则集「" + name + "」").waitFor();
}

scenario("rules: copy, edit and save, a stale save from a second tab, export and import", { skip }, async (t) => {
  const { url } = await startProgram(t);
  const { context } = await openBrowser(t);
  const page = await openRules(t, url, context);
  page.on("dialog", (d) => d.accept());
  const saves = [];
  page.on("request", (r) => {
    if (r.method() === "POST" && r.url().endsWith("/api/v1/rules")) saves.push(r.postDataJSON());
  });

  const name = "mine/2025:a";
  await saveCopy(page, name);
  let ws = (await api(page, "GET", "/workspace")).body;
  const stored = ws.ruleSets.find((s) => !s.builtIn);
  assert.equal(stored.name, name);
  assert.equal(stored.mappings.length, 20);
  assert.equal("commonTypePolicies" in stored, false);
  assert.equal("previousRule" in saves[0], false, "a new set is saved without a previous version");

  // The editor's checks run before any request: a conflict in the engine's reading.
  await page.getByRole("button", { name: "添加映射" }).click();
  await page.getByLabel("源类型 21").fill("tinyint");
  await page.getByLabel("适用条件 21").fill(" * ");
  await page.getByLabel("目标类型 21").fill("INTEGER");
  await page.getByRole("button", { name: "保存规则集" }).click();
  await page.getByText("第 1 条和第 21 条映射冲突，请调整源类型、适用条件或目标类型。").waitFor();
  await page.getByLabel("适用条件 21").fill("长度 >= 1234567890");
  await page.getByRole("button", { name: "保存规则集" }).click();
  await page.getByText(/^第 21 条映射：适用条件无法识别/).waitFor();
  assert.equal(saves.length, 1);
  await page.getByLabel("适用条件 21").fill("UNSIGNED");
  await page.getByLabel("备注 21").fill("wider");
  await page.getByRole("button", { name: "保存规则集" }).click();
  await page.getByText("已保存规则集「" + name + "」").waitFor();
  assert.deepEqual(saves[1].previousRule, stored, "the update names the set as last received");
  assert.deepEqual(await axeFindings(page), [], "rules page with the editor");

  // A second tab saves first; this tab's save is stale and reloads the workspace.
  const other = await openRules(t, url, context);
  await direction(other, "OceanBase → KingbaseES").getByRole("button", { name }).click();
  await other.getByLabel("说明").fill("changed elsewhere");
  await other.getByRole("button", { name: "保存规则集" }).click();
  await other.getByText("已保存规则集「" + name + "」").waitFor();
  await page.getByLabel("备注 1", { exact: true }).fill("mine");
  const reload = page.waitForResponse((r) => r.url().endsWith("/api/v1/workspace"));
  await page.getByRole("button", { name: "保存规则集" }).click();
  await reload;
  await page.getByText("规则集已更新或删除，请重新打开。").waitFor();
  ws = (await api(page, "GET", "/workspace")).body;
  assert.equal(ws.ruleSets.find((s) => !s.builtIn).description, "changed elsewhere");

  // Reopened, it saves; then export writes the exchange file under the cleaned name.
  await direction(page, "OceanBase → KingbaseES").getByRole("button", { name: "内置规则" }).first().click();
  await direction(page, "OceanBase → KingbaseES").getByRole("button", { name }).click();
  assert.equal(await page.getByLabel("说明").inputValue(), "changed elsewhere");
  const [download] = await Promise.all([page.waitForEvent("download"), editor(page).getByRole("button", { name: "导出" }).click()]);
  assert.equal(download.suggestedFilename(), "mine-2025-a.json");
  const text = fs.readFileSync(await download.path(), "utf8");
  const file = JSON.parse(text);
  assert.equal(file.format, "vorn.rule-set");
  assert.equal(file.formatVersion, 1);
  assert.equal(file.ruleSet.name, name);
  assert.ok(text.startsWith('{\n  "format"'));

  // A good import: reviewed, then a user set with a free name and fresh identifiers.
  const input = page.getByLabel("导入规则文件");
  await input.setInputFiles({ name: "rules.json", mimeType: "application/json", buffer: Buffer.from(text) });
  await page.getByRole("heading", { name: "导入预览" }).waitFor();
  await page.getByText(name + " (2) · OceanBase → KingbaseES · 21 条映射").waitFor();
  await page.getByRole("button", { name: "导入规则集" }).click();
  await page.getByText("已保存规则集「" + name + " (2)」").waitFor();
  ws = (await api(page, "GET", "/workspace")).body;
  const imported = ws.ruleSets.find((s) => s.name === name + " (2)");
  assert.notEqual(imported.id, file.ruleSet.id);
  assert.ok(imported.mappings.every((m, i) => m.id !== file.ruleSet.mappings[i].id && m.sourceType === file.ruleSet.mappings[i].sourceType));

  // A set whose mapping names a column is marked in the review and refused before the server.
  const scoped = { ...file.ruleSet, name: "scoped", mappings: [{ ...file.ruleSet.mappings[0], column: "c" }] };
  await input.setInputFiles({ name: "scoped.json", mimeType: "application/json", buffer: Buffer.from(JSON.stringify(scoped)) });
  const mark = "第 1 条映射限定了表或字段。请删除该映射，或按源类型和适用条件重新配置。";
  await page.getByRole("cell", { name: mark }).waitFor();
  const before = saves.length;
  await page.getByRole("button", { name: "导入规则集" }).click();
  await page.getByRole("alert").getByText(mark).waitFor();
  assert.equal(saves.length, before);

  // A bad file.
  await input.setInputFiles({ name: "bad.json", mimeType: "application/json", buffer: Buffer.from(JSON.stringify({ format: "vorn.rule-set", formatVersion: 2, ruleSet: file.ruleSet })) });
  await page.getByRole("alert").getByText("不支持此规则文件格式。").waitFor();

  // Delete after the confirmation; the built-in sets stay.
  await direction(page, "OceanBase → KingbaseES").getByRole("button", { name: name + " (2)" }).click();
  await page.getByRole("button", { name: "删除规则集" }).click();
  await page.getByText("已删除规则集「" + name + " (2)」").waitFor();
  ws = (await api(page, "GET", "/workspace")).body;
  assert.deepEqual(ws.ruleSets.filter((s) => !s.builtIn).map((s) => s.name), [name]);
  assert.equal(await page.getByRole("navigation", { name: "规则集" }).getByRole("button", { name: /内置规则/ }).count(), 6);
});

scenario("rules: examples, the field-type list, only the newest trial, a 401 on the trial", { skip }, async (t) => {
  const { url } = await startProgram(t);
  const { context } = await openBrowser(t);
  const page = await openRules(t, url, context);
  // This build carries no coverage evidence, so the program answers both tools with their
  // errors; replies of the documented form stand in for the drawing, the real ones for the paths.
  const asked = [];
  page.on("request", (r) => {
    if (/\/(coverage|examples)$/.test(r.url())) asked.push(new URL(r.url()).pathname);
  });
  await page.route(/\/api\/v1\/rules\/[^/]+\/examples$/, (route) =>
    route.fulfill({ json: { groups: [{ sourceType: "整数", examples: [{ sourceType: "INT4", targetType: "INT", match: "builtin", available: true }, { sourceType: "BOOLEAN", available: false, reason: "no such type" }] }] } }),
  );
  await page.route(/\/api\/v1\/rules\/[^/]+\/coverage$/, (route) =>
    route.fulfill({ json: { evidenceVersion: "1", sourceEngine: "KingbaseES", targetEngine: "OceanBase", entries: [{ id: "e1", sourceType: "int4", status: "verified", targetType: "INT" }], recommendations: [], commonTypes: [] } }),
  );
  await direction(page, "KingbaseES → OceanBase").getByRole("button", { name: /内置规则/ }).click();
  const examples = page.locator("section", { has: page.locator("#examples-title") });
  await examples.getByText("INT4 → INT（内置转换）").waitFor();
  await examples.getByText("BOOLEAN → 无法转换：no such type").waitFor();
  const coverage = page.locator("section", { has: page.locator("#coverage-title") });
  assert.deepEqual(await coverage.locator("tbody tr td").allTextContents(), ["int4", "verified", "INT", ""]);

  // A user set shows the list of the built-in set of its direction.
  await saveCopy(page, "user set");
  await coverage.locator("tbody tr").first().waitFor();
  await page.waitForFunction(() => document.querySelectorAll(".example-group").length === 1);
  const userId = (await api(page, "GET", "/workspace")).body.ruleSets.find((x) => !x.builtIn).id;
  assert.deepEqual(asked.slice(-2).sort(), ["/api/v1/rules/" + userId + "/examples", "/api/v1/rules/built-in-OceanBase-KingbaseES/coverage"].sort());

  // Two trials; the first answer comes late and is dropped.
  let calls = 0;
  await page.route("**/api/v1/rules/trial", async (route) => {
    if (++calls === 1) await new Promise((r) => setTimeout(r, 1500));
    await route.continue();
  });
  const trialBodies = [];
  page.on("request", (r) => {
    if (r.url().endsWith("/rules/trial")) trialBodies.push(r.postDataJSON());
  });
  await page.getByLabel("源类型声明").fill("TINYINT");
  await page.getByRole("button", { name: "试一下", exact: true }).click();
  await page.getByLabel("源类型声明").fill("INT UNSIGNED");
  await page.getByRole("button", { name: "试一下", exact: true }).click();
  const result = page.locator(".trial-result");
  await result.getByText(/^INT UNSIGNED → /).waitFor();
  await page.waitForTimeout(2000);
  assert.match(await result.textContent(), /^INT UNSIGNED → /);
  const ws = (await api(page, "GET", "/workspace")).body;
  assert.deepEqual(trialBodies[1].rule, ws.ruleSets.find((s) => !s.builtIn), "the trial names the set as received");
  assert.equal(trialBodies[1].builtIn, false);

  await page.unroute("**/api/v1/rules/trial");
  await page.route("**/api/v1/rules/trial", (route) => route.fulfill({ status: 401, contentType: "application/json", body: '{"code":"LOGIN_REQUIRED","message":"请先登录。","retryable":false}' }));
  await page.getByRole("button", { name: "试一下", exact: true }).click();
  await page.getByRole("heading", { name: "登录 Vorn" }).waitFor();
});

scenario("learning: a MariaDB database against a PostgreSQL schema, in posts of 512, and a draft saved as a user set", { skip: missing(SERVERS) || false }, async (t) => {
  const db = "ui_learn_" + process.pid;
  // 600 decimal columns of distinct shapes; the PostgreSQL side is two digits wider, which the
  // built-in conversion does not yield.
  const shapes = [];
  for (let p = 1; p <= 38 && shapes.length < 600; p++) for (let s = 0; s <= Math.min(p, 30) && shapes.length < 600; s++) shapes.push([p, s]);
  const maria = [];
  const pg = [];
  for (let i = 0; i < 12; i++) {
    const cols = shapes.slice(i * 50, i * 50 + 50);
    maria.push(`CREATE TABLE t${i} (${cols.map(([p, s], j) => `c${j} DECIMAL(${p},${s})`).join(", ")});`);
    pg.push(`CREATE TABLE t${i} (${cols.map(([p, s], j) => `c${j} NUMERIC(${p + 2},${s})`).join(", ")});`);
  }
  databases(t, db, { pg: pg.join("\n"), maria: maria.join("\n") });
  const { url } = await startProgram(t);
  const { context } = await openBrowser(t);
  const page = await openRules(t, url, context);
  const [kb, ob] = await saveConnections(page, db);
  await page.reload();
  await page.getByRole("button", { name: "从两库学习" }).click();
  await page.getByLabel("来源连接").selectOption(ob.id);
  await page.getByLabel("来源数据库").fill(db);
  await page.getByLabel("来源 Schema").fill(db);
  await page.getByLabel("目标连接").selectOption(kb.id);
  await page.getByLabel("目标数据库").fill(db);
  await page.getByLabel("目标 Schema").fill("public");
  const posts = [];
  page.on("request", (r) => {
    if (r.url().endsWith("/rules/learning-baseline")) posts.push(r.postDataJSON());
  });
  await page.getByRole("button", { name: "读取样本" }).click();
  await page.getByText("已按表名和字段名配对 600 个字段，0 个未配对。").waitFor({ timeout: 60000 });
  await page.getByRole("button", { name: "评估类型对" }).click();
  await page.getByRole("button", { name: "保存为学习草稿" }).waitFor({ timeout: 60000 });
  assert.deepEqual(posts.map((p) => p.pairs.length), [512, 88]);
  assert.equal(posts[0].sourceEngine, "OceanBase");
  assert.equal(posts[0].targetEngine, "KingbaseES");
  const sent = posts.flatMap((p) => p.pairs);
  assert.deepEqual(sent.slice(0, 2).map((p) => p.targetType), ["numeric(3,0)", "numeric(3,1)"], "pairs go in column order");
  assert.equal(new Set(sent.map((p) => p.sourceType + "|" + p.targetType)).size, 600);

  // A reply of the wrong length is refused.
  await page.route("**/api/v1/rules/learning-baseline", (route) => route.fulfill({ status: 200, contentType: "application/json", body: '{"assessments":[]}' }));
  await page.getByRole("button", { name: "评估类型对" }).click();
  await page.getByRole("alert").getByText("学习评估结果与提交的类型对数量不一致，已停止。").waitFor();
  await page.unroute("**/api/v1/rules/learning-baseline");
  await page.getByRole("button", { name: "评估类型对" }).click();
  await page.getByRole("button", { name: "保存为学习草稿" }).waitFor({ timeout: 60000 });
  const chosen = await page.getByRole("checkbox", { checked: true }).count();
  assert.ok(chosen > 0, "some learned pairs are candidates");

  // The target as an offline structure package of the same schema: uploaded and validated.
  const pkg = await page.evaluate(async ({ connectionId, db }) => {
    const post = (body) => fetch("/api/v1/tasks", { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body) }).then((r) => r.json());
    let task = await post({ kind: "export_package", syncKind: "structure", name: "target", description: "", source: { connectionId, database: db, schema: "public" }, tables: Array.from({ length: 12 }, (_, i) => "t" + i), requestId: "cd".repeat(16) });
    for (let i = 0; i < 300 && !["succeeded", "failed"].includes(task.status); i++) {
      await new Promise((r) => setTimeout(r, 200));
      task = await (await fetch("/api/v1/tasks/" + task.id)).json();
    }
    const bytes = new Uint8Array(await (await fetch("/api/v1/artifacts/" + task.result.artifactId)).arrayBuffer());
    return Array.from(bytes);
  }, { connectionId: kb.id, db });
  const validations = [];
  page.on("request", (r) => {
    if (r.method() === "POST" && r.url().endsWith("/api/v1/tasks")) validations.push(r.postDataJSON().kind);
  });
  await page.locator('input[name="learn-target-kind"]').nth(1).check();
  await page.getByLabel("目标版本包").setInputFiles({ name: "target.vorn", mimeType: "application/octet-stream", buffer: Buffer.from(pkg) });
  await page.getByRole("button", { name: "读取样本" }).click();
  await page.getByRole("button", { name: "保存为学习草稿" }).waitFor({ state: "detached" });
  await page.waitForFunction(() => Array.from(document.querySelectorAll("button")).some((b) => b.textContent === "读取样本" && !b.disabled), undefined, { timeout: 60000 });
  await page.getByText("已按表名和字段名配对 600 个字段，0 个未配对。").waitFor();
  assert.deepEqual(validations, ["validate_package"]);
  await page.getByRole("button", { name: "评估类型对" }).click();
  await page.getByRole("button", { name: "保存为学习草稿" }).waitFor({ timeout: 60000 });
  assert.equal(await page.getByRole("checkbox", { checked: true }).count(), chosen, "the package gives the pairs the live schema gave");

  await page.getByRole("button", { name: "保存为学习草稿" }).click();
  assert.equal(await page.getByLabel("规则集名称").inputValue(), "学习草稿");
  await page.getByRole("button", { name: "保存规则集" }).click();
  await page.getByText("已保存规则集「学习草稿」").waitFor();
  const ws = (await api(page, "GET", "/workspace")).body;
  const draft = ws.ruleSets.find((s) => s.name === "学习草稿");
  assert.equal(draft.builtIn, false);
  assert.equal(draft.sourceEngine, "OceanBase");
  assert.equal(draft.mappings.length, chosen);
});
