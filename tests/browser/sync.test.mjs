// The synchronization page against the real program on the scripts/dbs servers (PostgreSQL as
// KingbaseES, MariaDB as OceanBase), and the demonstration mode opened from a file.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { pathToFileURL } from "node:url";
import { accountsFile, axeFindings, mariadb, missing, openBrowser, psql, scenario, sourceDir, startProgram, tempDir } from "./harness.mjs";

const skip = missing(["VORN_PG_PORT", "VORN_PG_SOCKET_DIR", "VORN_MYSQL_PORT", "VORN_MYSQL_SOCKET"]) || false;
const demoSkip = missing() || false;
let serial = 0;

// A PostgreSQL role owning two databases, dropped after the scenario; `sql` runs in each.
function pgPair(t, { source = "", target = "" } = {}) {
  const name = "ui_sync_" + process.pid + "_" + ++serial;
  const password = "Sync-" + name;
  psql(`CREATE ROLE ${name} LOGIN PASSWORD '${password}'`);
  for (const db of [name + "_src", name + "_tgt"]) psql(`CREATE DATABASE ${db} OWNER ${name}`);
  t.after(() => {
    for (const db of [name + "_src", name + "_tgt"]) psql(`DROP DATABASE IF EXISTS ${db} WITH (FORCE)`);
    psql(`DROP ROLE IF EXISTS ${name}`);
  });
  if (source) pgIn(name + "_src", `SET ROLE ${name}; ${source}`);
  if (target) pgIn(name + "_tgt", `SET ROLE ${name}; ${target}`);
  return { user: name, password, source: name + "_src", target: name + "_tgt" };
}
function pgIn(db, sql) {
  const r = spawnPsql(db, sql);
  if (r.status !== 0) throw new Error("psql: " + r.stderr);
  return r.stdout.trim();
}
function spawnPsql(db, sql) {
  return spawnSync("psql", ["-X", "-A", "-t", "-v", "ON_ERROR_STOP=1", "-h", process.env.VORN_PG_SOCKET_DIR, "-p", process.env.VORN_PG_PORT, "-U", process.env.VORN_PG_USER, "-d", db, "-c", sql], { encoding: "utf8" });
}

// An API call from the page, so that it carries the page's origin and session.
async function api(page, method, p, body) {
  return page.evaluate(
    async ([method, p, body]) => {
      const r = await fetch("/api/v1" + p, { method, headers: body ? { "Content-Type": "application/json" } : {}, body: body ? JSON.stringify(body) : undefined });
      const text = await r.text();
      return { status: r.status, body: text ? JSON.parse(text) : null };
    },
    [method, p, body],
  );
}

async function saveConnection(page, { name, engine = "KingbaseES", port = process.env.VORN_PG_PORT, user, password, database }) {
  const connection = { id: "", name, engine, mode: "", host: "127.0.0.1", port: Number(port), username: user, databases: [database], defaultDatabase: database, version: "", connectionString: "" };
  const r = await api(page, "POST", "/connections", { connection, password, database });
  assert.equal(r.status, 200, JSON.stringify(r.body));
  return r.body;
}

// The task requests the page posted, as sent.
function recordTasks(page) {
  const posted = [];
  page.on("request", (r) => {
    if (r.method() === "POST" && new URL(r.url()).pathname === "/api/v1/tasks") posted.push({ url: r.url(), body: JSON.parse(r.postData() || "{}") });
  });
  return posted;
}

async function openSync(page, url) {
  await page.goto(url + "/#/sync");
  await page.getByRole("heading", { name: "同步", level: 1 }).waitFor();
}

async function pickScope(page, side, { connection, database, schema }) {
  if (connection) await page.getByLabel(side + "连接").selectOption({ label: connection });
  if (database) {
    await page.locator(`#sync-${side === "来源" ? "source" : "target"}-database option[value="${database}"]`).waitFor({ state: "attached" });
    await page.getByLabel(side + "数据库").selectOption(database);
  }
  if (schema) {
    await page.locator(`#sync-${side === "来源" ? "source" : "target"}-schema option[value="${schema}"]`).waitFor({ state: "attached" });
    await page.getByLabel(side + " Schema").selectOption(schema);
  }
}

const runStage = (page, table) => page.locator(`tr[data-table="${table}"] .run-stage`);

// The program with the pair's two connections saved, "kb-a" on the source database and "kb-b" on
// the target one, and the sync page open.
async function pairPage(t, db) {
  const { url } = await startProgram(t);
  const { context } = await openBrowser(t);
  const page = await context.newPage();
  await openSync(page, url);
  const source = await saveConnection(page, { name: "kb-a", user: db.user, password: db.password, database: db.source });
  await saveConnection(page, { name: "kb-b", user: db.user, password: db.password, database: db.target });
  await page.reload();
  return { page, context, source };
}

const pickPair = async (page, db) => {
  await pickScope(page, "来源", { connection: "kb-a · KingbaseES", database: db.source, schema: "app" });
  await pickScope(page, "目标", { connection: "kb-b · KingbaseES", database: db.target, schema: "app" });
};

// A data synchronization of every table of the pair's schema "app", up to the apply's start.
async function applyEveryTable(page, db) {
  await page.getByLabel("数据同步").check();
  await pickPair(page, db);
  await page.getByRole("button", { name: "下一步：选择比对表" }).click();
  await page.getByLabel("全选").check();
  await page.getByRole("button", { name: "开始比对" }).click();
  await page.getByRole("button", { name: "下一步：确认数据写入" }).click();
  await page.getByRole("button", { name: "执行同步" }).click();
}

scenario("sync: the road — two connections, structure into an empty schema, progress, result, history, target read again", { skip }, async (t) => {
  const db = pgPair(t, {
    source: "CREATE SCHEMA app; CREATE TABLE app.customers (id integer PRIMARY KEY, name varchar(40) NOT NULL); CREATE TABLE app.orders (id integer PRIMARY KEY, amount numeric(10,2));",
    target: "CREATE SCHEMA app;",
  });
  const { url } = await startProgram(t);
  const { context } = await openBrowser(t);
  const page = await context.newPage();
  await openSync(page, url);
  // The first connection through the dialog, as a user registers it.
  await page.getByRole("button", { name: "新建连接" }).click();
  await page.getByLabel("名称").fill("kb-source");
  await page.getByLabel("数据库类型").selectOption("KingbaseES");
  await page.getByLabel("主机").fill("127.0.0.1");
  await page.getByLabel("端口").fill(process.env.VORN_PG_PORT);
  await page.getByLabel("用户名").fill(db.user);
  await page.getByLabel("密码", { exact: true }).fill(db.password);
  await page.getByLabel("初始数据库").fill(db.source);
  await page.getByRole("button", { name: "保存连接" }).click();
  await page.getByRole("status").getByText("已保存连接「kb-source」").waitFor();
  await saveConnection(page, { name: "kb-target", user: db.user, password: db.password, database: db.target });
  await page.reload();

  const catalogReads = [];
  page.on("request", (r) => {
    if (r.url().includes("/catalog?")) catalogReads.push(decodeURIComponent(new URL(r.url()).search));
  });
  const posted = recordTasks(page);
  await pickScope(page, "来源", { connection: "kb-source · KingbaseES", database: db.source, schema: "app" });
  // The target follows the source: the other connection of its engine.
  await page.waitForFunction(() => document.querySelector("#sync-target-connection option:checked")?.textContent === "kb-target · KingbaseES");
  await pickScope(page, "目标", { database: db.target, schema: "app" });
  await page.getByRole("button", { name: "开始比对" }).click();
  await page.getByRole("heading", { name: "结构比对" }).waitFor();
  assert.equal(posted[0].body.kind, "compare_structure");
  assert.match(posted[0].url, /\?view=summary$/);
  // The first table with differences is shown, with its creation statement.
  assert.equal(await page.locator(".diff-tables [aria-pressed=true] .table-name").textContent(), "customers");
  await page.getByText(/CREATE TABLE .*"customers"/).waitFor();
  assert.deepEqual(await axeFindings(page), [], "differences");

  await page.getByRole("button", { name: "下一步：确认结构变更" }).click();
  await page.getByRole("heading", { name: "确认结构变更" }).waitFor();
  assert.deepEqual(await axeFindings(page), [], "confirmation");
  await page.getByRole("button", { name: "执行同步" }).click();
  await page.getByRole("heading", { name: "执行与结果" }).waitFor();
  await page.getByText(/^结果：成功 · 已应用 2 张表/).waitFor();
  for (const table of ["customers", "orders"]) assert.equal(await runStage(page, table).textContent(), "已应用");
  assert.deepEqual(await axeFindings(page), [], "result and history");
  const apply = posted.find((p) => p.body.kind === "apply_plan");
  assert.deepEqual(apply.body.tables.slice().sort(), ["customers", "orders"]);

  const entry = page.locator(".history-entry").first();
  await entry.getByText("成功").waitFor();
  assert.match(await entry.textContent(), /kb-source \/ .*→ kb-target \/ .*\.app/);
  assert.match(await entry.textContent(), /已应用 2 张表/);
  const reread = () => catalogReads.some((q) => q.includes("database=" + db.target) && q.includes("schema=app"));
  for (let i = 0; i < 50 && !reread(); i++) await page.waitForTimeout(100);
  assert.ok(reread(), "the target's schema is read again: " + catalogReads.join(" | "));
  assert.equal(pgIn(db.target, "SELECT count(*) FROM information_schema.tables WHERE table_schema = 'app'"), "2");
});

scenario("sync: optional column changes are off until chosen and then sent and applied", { skip }, async (t) => {
  const db = pgPair(t, {
    source: "CREATE SCHEMA app; CREATE TABLE app.items (id integer PRIMARY KEY, code varchar(10));",
    target: "CREATE SCHEMA app; CREATE TABLE app.items (id integer PRIMARY KEY, code varchar(40), extra text);",
  });
  const { page } = await pairPage(t, db);
  const posted = recordTasks(page);
  await pickPair(page, db);
  await page.getByRole("button", { name: "开始比对" }).click();
  await page.getByRole("heading", { name: "结构比对" }).waitFor();
  assert.equal(await page.locator(".actions-table tbody tr").count(), 2);
  assert.deepEqual(await page.locator(".actions-table tbody tr td:nth-child(5)").allTextContents(), ["可选", "可选"]);
  await page.getByRole("button", { name: "下一步：确认结构变更" }).click();
  const optional = page.locator(".columns input[type=checkbox]");
  assert.equal(await optional.count(), 2);
  for (let i = 0; i < 2; i++) assert.equal(await optional.nth(i).isChecked(), false);
  await page.locator(".columns label", { hasText: "extra" }).locator("input").check();
  await page.getByRole("button", { name: "执行同步" }).click();
  await page.getByText(/^结果：成功/).waitFor();
  const apply = posted.find((p) => p.body.kind === "apply_plan");
  assert.deepEqual(apply.body.structureColumns, { items: ["extra"] });
  assert.equal(pgIn(db.target, "SELECT string_agg(column_name || ':' || coalesce(character_maximum_length::text, ''), ',' ORDER BY ordinal_position) FROM information_schema.columns WHERE table_schema = 'app' AND table_name = 'items'"), "id:,code:40");
});

scenario("sync: data in the three write modes, pages of changes and of SQL, apply, then nothing left", { skip }, async (t) => {
  const rows = (n, from = 1) => Array.from({ length: n }, (_, i) => `(${from + i}, 'v${from + i}')`).join(",");
  const db = pgPair(t, {
    source: `CREATE SCHEMA app; CREATE TABLE app.up (id integer PRIMARY KEY, v text); INSERT INTO app.up VALUES ${rows(60)};
             CREATE TABLE app.ins (id integer PRIMARY KEY, v text); INSERT INTO app.ins VALUES ${rows(3, 100)};
             CREATE TABLE app.tru (id integer PRIMARY KEY, v text); INSERT INTO app.tru VALUES ${rows(2)};`,
    target: `CREATE SCHEMA app; CREATE TABLE app.up (id integer PRIMARY KEY, v text); INSERT INTO app.up VALUES (1, 'old'), (2, 'v2');
             CREATE TABLE app.ins (id integer PRIMARY KEY, v text);
             CREATE TABLE app.tru (id integer PRIMARY KEY, v text); INSERT INTO app.tru VALUES (7, 'gone'), (8, 'gone');`,
  });
  const { page } = await pairPage(t, db);
  const posted = recordTasks(page);
  // The lists of changes and of SQL come page by page from the server, not in the compare's answer.
  const pageReads = [];
  page.on("request", (r) => {
    const u = new URL(r.url());
    if (r.method() === "GET" && /^\/api\/v1\/tasks\/[0-9a-f]{32}\/result$/.test(u.pathname)) pageReads.push(u.searchParams.get("table") + ":" + u.searchParams.get("list") + ":" + u.searchParams.get("offset"));
  });
  await page.getByLabel("数据同步").check();
  await pickPair(page, db);
  await page.getByRole("button", { name: "下一步：选择比对表" }).click();
  await page.getByRole("heading", { name: "选择比对表" }).waitFor();
  // The write modes in their order, with their labels.
  assert.deepEqual(await page.getByLabel("写入方式 up").locator("option").allTextContents(), ["插入（INSERT）", "清空后插入（TRUNCATE + INSERT）", "更新和插入（按主键 INSERT 或 UPDATE）"]);
  await page.getByLabel("全选").check();
  await page.getByLabel("写入方式 ins").selectOption("insert");
  await page.getByLabel("写入方式 tru").selectOption("truncate-insert");
  await page.getByRole("button", { name: "开始比对" }).click();
  await page.getByRole("heading", { name: "核对数据差异" }).waitFor();
  assert.deepEqual(posted[0].body.writeModes, { ins: "insert", tru: "truncate-insert", up: "upsert" });

  // up: 58 inserts and one update, in two pages; the changed cell is marked.
  await page.locator(".diff-tables button", { hasText: "up" }).click();
  const changes = page.getByRole("group", { name: "数据变更分页" });
  await changes.getByText("第 1 / 2 页 · 共 59 条").waitFor();
  const update = page.locator("table.changes tbody tr", { hasText: "更新" });
  assert.deepEqual(await update.locator("mark").allTextContents(), ["v: old", "v: v1"]);
  await changes.getByRole("button", { name: "下一页" }).click();
  await changes.getByText("第 2 / 2 页").waitFor();
  assert.equal(await page.locator("table.changes tbody tr").count(), 9);
  const sql = page.getByRole("group", { name: "预览 SQL分页" });
  await sql.getByText(/共 59 条/).waitFor();
  await sql.getByRole("button", { name: "下一页" }).click();
  await sql.getByText("第 2 / 2 页").waitFor();
  assert.match(posted[0].url, /\?view=summary$/);
  for (const read of ["up:data:0", "up:data:50", "up:dataSql:0", "up:dataSql:50"]) assert.ok(pageReads.includes(read), read + " in " + pageReads.join(" | "));

  await page.getByRole("button", { name: "下一步：确认数据写入" }).click();
  await page.getByRole("button", { name: "执行同步" }).click();
  await page.getByText(/^结果：成功 · 已应用 3 张表/).waitFor();
  assert.equal(pgIn(db.target, "SELECT (SELECT count(*) FROM app.up) || '/' || (SELECT v FROM app.up WHERE id = 1) || '/' || (SELECT count(*) FROM app.ins) || '/' || (SELECT string_agg(id::text, ',' ORDER BY id) FROM app.tru)"), "60/v1/3/1,2");
  assert.match(await page.locator(".history-entry").first().textContent(), /插入 63 行 · 更新 1 行 · 清空 2 行/);

  // A second upsert comparison finds nothing.
  await page.getByRole("button", { name: "开始新的同步" }).click();
  await page.getByRole("button", { name: "下一步：选择比对表" }).click();
  await page.getByLabel("写入方式 ins").selectOption("upsert");
  await page.getByLabel("写入方式 tru").selectOption("upsert");
  await page.getByRole("button", { name: "开始比对" }).click();
  await page.getByRole("heading", { name: "核对数据差异" }).waitFor();
  assert.deepEqual(await page.locator(".diff-tables .hint").allTextContents(), ["无差异", "无差异", "无差异"]);
});

scenario("sync: an uncertain write — pending, a refused verification, the manual settlement, the history updated", { skip }, async (t) => {
  const db = pgPair(t, {
    source: "CREATE SCHEMA app; CREATE TABLE app.a (id integer PRIMARY KEY, v text); INSERT INTO app.a VALUES (1, 'planned');",
    target: "CREATE SCHEMA app; CREATE TABLE app.a (id integer PRIMARY KEY, v text); CREATE FUNCTION app.alter() RETURNS trigger LANGUAGE plpgsql AS $$BEGIN NEW.v := 'altered'; RETURN NEW; END$$; CREATE TRIGGER alter BEFORE INSERT ON app.a FOR EACH ROW EXECUTE FUNCTION app.alter();",
  });
  const { page } = await pairPage(t, db);
  const confirms = [];
  page.on("dialog", async (d) => {
    confirms.push(d.message());
    await d.accept();
  });
  const posted = recordTasks(page);
  await applyEveryTable(page, db);
  const pending = page.getByRole("region", { name: "待核验" });
  await pending.getByText("写入状态待核验。请读回目标数据库后再继续。").waitFor({ timeout: 20000 });
  assert.match(await page.locator(".run-tables tbody td:nth-child(3)").first().textContent(), /^待核验 · /);
  await pending.getByRole("button", { name: "读回目标并核验" }).click();
  const refusal = pending.getByRole("alert");
  await refusal.waitFor();
  assert.equal((await refusal.textContent()).trim(), "目标状态与写入前或计划结果均不同，保留待核验。");
  const verify = posted.filter((p) => p.body.kind === "verify_plan");
  assert.equal(verify.length, 1);
  assert.equal(verify[0].body.manuallyChecked, undefined);
  await pending.getByRole("button", { name: "人工确认并结束待核验" }).click();
  // The pending apply's record already reads "failed"; the settlement shows as the pending region going.
  await pending.waitFor({ state: "detached", timeout: 20000 });
  await page.getByText(/^结果：失败/).waitFor();
  assert.match(confirms.at(-1), /不会写入目标库.*记为失败/);
  const manual = posted.filter((p) => p.body.kind === "verify_plan").at(-1).body;
  assert.equal(manual.manuallyChecked, true);
  assert.equal(manual.originalTaskId, verify[0].body.originalTaskId);
  const entry = page.locator(".history-entry").first();
  await entry.locator(".history-status", { hasText: "失败" }).waitFor();
  await entry.getByText("各表结果").click();
  await entry.getByText("目标状态无法自动核验，已按人工确认结束待核验。").waitFor();
  assert.equal(await page.locator(".history-entry").count(), 1, "the settled record replaces the pending one");
  assert.equal(pgIn(db.target, "SELECT v FROM app.a"), "altered", "the target is not written by the settlement");
});

scenario("sync: a stop during an apply — the table begun finishes, the next is stopped, the last not run", { skip }, async (t) => {
  const slow = (n) => `CREATE TABLE app.t${n} (id integer PRIMARY KEY); CREATE TRIGGER slow${n} BEFORE INSERT ON app.t${n} FOR EACH ROW EXECUTE FUNCTION app.slow();`;
  const db = pgPair(t, {
    source: "CREATE SCHEMA app; " + [1, 2, 3].map((n) => `CREATE TABLE app.t${n} (id integer PRIMARY KEY); INSERT INTO app.t${n} VALUES (1);`).join(" "),
    target: "CREATE SCHEMA app; CREATE FUNCTION app.slow() RETURNS trigger LANGUAGE plpgsql AS $$BEGIN PERFORM pg_sleep(1.5); RETURN NEW; END$$; " + [1, 2, 3].map(slow).join(" "),
  });
  const { page } = await pairPage(t, db);
  await applyEveryTable(page, db);
  await page.waitForFunction(() => Array.from(document.querySelectorAll(".run-stage")).some((e) => e.textContent === "正在应用"));
  assert.deepEqual((await page.locator(".run-stage").allTextContents()).filter((s) => s === "等待执行").length, 2);
  await page.getByRole("button", { name: "停止" }).click();
  await page.getByText(/^结果：部分完成/).waitFor({ timeout: 30000 });
  const messages = await page.locator(".run-tables tbody td:nth-child(3)").allTextContents();
  assert.deepEqual(messages, ["已应用并读回核验", "已按请求停止", "未执行"]);
});

scenario("sync: a reload during an apply — the running apply is offered and followed to its end", { skip }, async (t) => {
  const db = pgPair(t, {
    source: "CREATE SCHEMA app; CREATE TABLE app.t1 (id integer PRIMARY KEY); INSERT INTO app.t1 VALUES (1), (2);",
    target: "CREATE SCHEMA app; CREATE FUNCTION app.slow() RETURNS trigger LANGUAGE plpgsql AS $$BEGIN PERFORM pg_sleep(1); RETURN NEW; END$$; CREATE TABLE app.t1 (id integer PRIMARY KEY); CREATE TRIGGER slow BEFORE INSERT ON app.t1 FOR EACH ROW EXECUTE FUNCTION app.slow();",
  });
  const { page } = await pairPage(t, db);
  await applyEveryTable(page, db);
  await page.getByRole("heading", { name: "执行与结果" }).waitFor();
  await page.reload();
  const applies = page.getByRole("region", { name: "正在执行的同步" });
  await applies.getByRole("button", { name: /^继续跟踪同步 / }).click();
  await page.getByText(/^结果：成功 · 已应用 1 张表/).waitFor({ timeout: 20000 });
  assert.equal(await runStage(page, "t1").textContent(), "已应用");
  await applies.getByText("没有正在执行或待核验的同步。").waitFor();
});

scenario("sync: settings changed while a compare runs refuse its result", { skip }, async (t) => {
  const db = pgPair(t, { source: "CREATE SCHEMA app; CREATE TABLE app.a (id integer PRIMARY KEY);", target: "CREATE SCHEMA app; CREATE SCHEMA other;" });
  const { page, context } = await pairPage(t, db);
  await pickPair(page, db);
  // The compare's answers are held back until the target has been changed.
  let release;
  const changed = new Promise((r) => (release = r));
  await context.route(/\/api\/v1\/tasks(\/[0-9a-f]{32})?\?view=summary$/, async (route) => {
    if (route.request().method() === "GET") await changed;
    await route.continue();
  });
  await context.route(/\/api\/v1\/task-events/, (route) => route.abort());
  await page.getByRole("button", { name: "开始比对" }).click();
  await page.getByRole("button", { name: "正在准备比对…" }).waitFor();
  await pickScope(page, "目标", { schema: "other" });
  release();
  await page.getByRole("alert").getByText("来源、目标或比对设置已改变，请重新比对。").waitFor({ timeout: 20000 });
  assert.equal(await page.getByRole("heading", { name: "结构比对" }).count(), 0);

  // A target connection saved anew after the comparison sends the page back to the differences.
  await page.getByRole("button", { name: "开始比对" }).click();
  await page.getByRole("button", { name: "下一步：确认结构变更" }).click({ timeout: 20000 });
  await page.getByRole("button", { name: "管理连接" }).waitFor({ state: "detached" });
  await page.evaluate(() => (window.location.hash = "#/settings"));
  await page.getByRole("button", { name: "管理连接" }).click();
  await page.getByRole("button", { name: "编辑连接「kb-b」" }).click();
  await page.getByLabel("名称").fill("kb-b2");
  await page.getByRole("button", { name: "保存连接" }).click();
  const manager = page.getByRole("dialog", { name: "管理连接" });
  await manager.getByText("kb-b2").waitFor();
  // The manager takes the focus once it is drawn; an Escape before that reaches no dialog.
  await page.waitForFunction(() => document.activeElement?.closest("[role=dialog]") !== null);
  await page.keyboard.press("Escape");
  await manager.waitFor({ state: "detached" });
  await page.evaluate(() => (window.location.hash = "#/sync"));
  await page.getByRole("button", { name: "执行同步" }).click();
  await page.getByRole("heading", { name: "结构比对" }).waitFor();
  await page.getByRole("alert").getByText("目标连接的设置已改变，请核对差异后重新比对。").waitFor();
  assert.equal((await api(page, "GET", "/tasks")).body.tasks.filter((x) => x.kind === "apply_plan").length, 0);
});

scenario("sync: offline packages — exported by the program and compared; the kind switched; a bad file keeps the first", { skip }, async (t) => {
  const db = pgPair(t, { source: "CREATE SCHEMA app; CREATE TABLE app.a (id integer PRIMARY KEY, v text); INSERT INTO app.a VALUES (1, 'x');", target: "CREATE SCHEMA app;" });
  const { page, source: src } = await pairPage(t, db);
  const dir = tempDir("packages");
  const file = path.join(dir, "structure.vorn");
  fs.writeFileSync(file, await exportPackage(page, src.id, db.source, "structure"));
  const bad = path.join(dir, "broken.vorn");
  fs.writeFileSync(bad, "not a zip");

  await page.getByLabel("离线结构包").check();
  await page.getByLabel(/^离线结构包（/).setInputFiles(file);
  await page.getByText("已打开版本包「structure.vorn」", { exact: false }).waitFor();
  // The target follows the package's engine and leaves out the connection it came from.
  await page.waitForFunction(() => document.querySelector("#sync-target-connection option:checked")?.textContent === "kb-b · KingbaseES");
  await pickScope(page, "目标", { database: db.target, schema: "app" });
  await page.getByLabel(/^离线结构包（/).setInputFiles(bad);
  const alert = page.getByRole("alert");
  await alert.getByText(/ 仍使用已打开的版本包「structure\.vorn」。$/).waitFor();
  await page.getByRole("button", { name: "开始比对" }).click();
  await page.getByRole("heading", { name: "结构比对" }).waitFor();
  await page.getByText(/CREATE TABLE .*"a"/).waitFor();

  await page.getByRole("button", { name: "返回配置" }).click();
  await page.getByLabel("数据同步").check();
  await page.getByRole("alert").getByText("请选择离线数据包。").waitFor();
  assert.equal(await page.getByRole("button", { name: "下一步：选择比对表" }).isDisabled(), true);
});

async function exportPackage(page, connectionId, database, syncKind) {
  const submitted = await api(page, "POST", "/tasks", { kind: "export_package", requestId: "export-" + Date.now(), syncKind, name: "pkg", source: { connectionId, database, schema: "app" }, target: { connectionId: "", database: "", schema: "" }, tables: ["a"] });
  assert.equal(submitted.status, 202, JSON.stringify(submitted.body));
  let task = submitted.body;
  for (let i = 0; i < 100 && !["succeeded", "failed"].includes(task.status); i++) {
    await new Promise((r) => setTimeout(r, 200));
    task = (await api(page, "GET", "/tasks/" + task.id)).body;
  }
  assert.equal(task.status, "succeeded", task.message);
  const bytes = await page.evaluate(async (id) => Array.from(new Uint8Array(await (await fetch("/api/v1/artifacts/" + id)).arrayBuffer())), task.result.artifactId);
  return Buffer.from(bytes);
}

scenario("sync: faults — a submission answered 503 twice makes one task; without events the task still ends by polling", { skip }, async (t) => {
  const db = pgPair(t, { source: "CREATE SCHEMA app; CREATE TABLE app.a (id integer PRIMARY KEY);", target: "CREATE SCHEMA app;" });
  const { page } = await pairPage(t, db);
  await pickPair(page, db);
  const ids = [];
  let refused = 0;
  await page.route(/\/api\/v1\/tasks\?view=summary$/, async (route) => {
    if (route.request().method() !== "POST") return route.continue();
    ids.push(JSON.parse(route.request().postData()).requestId);
    if (refused++ < 2) return route.fulfill({ status: 503, contentType: "application/json", body: '{"code":"MAINTENANCE","message":"程序正在准备更新，请稍后重试。"}' });
    return route.continue();
  });
  let streams = 0;
  await page.route(/\/api\/v1\/task-events/, (route) => {
    streams++;
    return route.abort();
  });
  await page.getByRole("button", { name: "开始比对" }).click();
  await page.getByRole("heading", { name: "结构比对" }).waitFor({ timeout: 30000 });
  assert.equal(ids.length, 3);
  assert.equal(new Set(ids).size, 1, "one identifier for every post");
  const list = (await api(page, "GET", "/tasks")).body.tasks.filter((x) => x.kind === "compare_structure");
  assert.equal(list.length, 1);
  // With no task followed, no stream is opened again.
  const seen = streams;
  await page.waitForTimeout(3000);
  assert.equal(streams, seen);
  assert.ok(seen >= 1);
});

scenario("sync: a viewer compares but is offered no apply", { skip }, async (t) => {
  const db = pgPair(t, { source: "CREATE SCHEMA app; CREATE TABLE app.a (id integer PRIMARY KEY);", target: "CREATE SCHEMA app;" });
  const dir = tempDir("viewer");
  const { url } = await startProgram(t, { edition: "server", args: ["--accounts-file", accountsFile(dir, [{ username: "ada", role: "admin", token: "ada-token-123456" }, { username: "vic", role: "viewer", token: "vic-token-123456" }])] });
  const { context } = await openBrowser(t);
  const page = await context.newPage();
  await page.goto(url + "/#/sync");
  await page.getByLabel("账号").fill("vic");
  await page.getByLabel("访问口令").fill("vic-token-123456");
  await page.keyboard.press("Enter");
  await page.getByRole("heading", { name: "同步", level: 1 }).waitFor();
  await saveConnection(page, { name: "kb-a", user: db.user, password: db.password, database: db.source });
  await saveConnection(page, { name: "kb-b", user: db.user, password: db.password, database: db.target });
  await page.reload();
  await pickPair(page, db);
  await page.getByRole("button", { name: "开始比对" }).click();
  await page.getByRole("button", { name: "下一步：确认结构变更" }).click();
  await page.getByText("当前账号只能查看比对结果，不能执行同步。").waitFor();
  assert.equal(await page.getByRole("button", { name: "执行同步" }).count(), 0);
});

scenario("sync: MariaDB to PostgreSQL with a rule that makes a decimal the target cannot hold offers to adjust the rules", { skip }, async (t) => {
  const db = pgPair(t, { target: "CREATE SCHEMA app;" });
  const my = "ui_sync_my_" + process.pid;
  mariadb(`CREATE DATABASE ${my}; CREATE USER '${my}'@'127.0.0.1' IDENTIFIED BY 'My-${my}'; GRANT ALL ON ${my}.* TO '${my}'@'127.0.0.1'; CREATE TABLE ${my}.prices (id int PRIMARY KEY, amount decimal(12,2));`);
  t.after(() => mariadb(`DROP DATABASE IF EXISTS ${my}; DROP USER IF EXISTS '${my}'@'127.0.0.1'`));
  const { url } = await startProgram(t);
  const { context } = await openBrowser(t);
  const page = await context.newPage();
  await openSync(page, url);
  await saveConnection(page, { name: "ob", engine: "OceanBase", port: process.env.VORN_MYSQL_PORT, user: my, password: "My-" + my, database: my });
  await saveConnection(page, { name: "kb", user: db.user, password: db.password, database: db.target });
  const rule = { id: "wide-decimal", name: "宽小数", sourceEngine: "OceanBase", targetEngine: "KingbaseES", builtIn: false, sourceVersion: "", targetVersion: "", mode: "", mappings: [{ id: "m1", sourceType: "decimal", condition: "", targetType: "numeric", parameters: "fixed", fixedParameters: "1200,2" }] };
  assert.equal((await api(page, "POST", "/rules", rule)).status, 200);
  await page.reload();
  await pickScope(page, "来源", { connection: "ob · OceanBase", database: my, schema: my });
  await pickScope(page, "目标", { connection: "kb · KingbaseES", database: db.target, schema: "app" });
  await page.getByLabel(/^规则集/).selectOption({ label: "宽小数" });
  await page.getByRole("button", { name: "开始比对" }).click();
  const offer = page.getByRole("region", { name: "类型转换需要确认" });
  await offer.waitFor({ timeout: 20000 });
  assert.match(await offer.textContent(), /prices\.amount/);
  await offer.getByRole("button", { name: "调整规则" }).click();
  await page.getByRole("heading", { name: "规则", level: 1 }).waitFor();
});

// The demonstration mode: opened from the built file it sends nothing, compares and applies in
// the page, reads a package the program wrote, writes one the program accepts, and resets.
scenario("sync: demonstration mode", { skip: demoSkip }, async (t) => {
  const { context } = await openBrowser(t);
  const page = await context.newPage();
  const sent = [];
  page.on("request", (r) => {
    if (!r.url().startsWith("file:")) sent.push(r.url());
  });
  page.on("dialog", (d) => d.accept());
  await page.goto(pathToFileURL(path.join(sourceDir, "frontend/dist/index.html")).href + "#/sync");
  await page.getByRole("heading", { name: "同步", level: 1 }).waitFor();
  await page.getByLabel("数据同步").check();
  await pickScope(page, "来源", { connection: "示例 KingbaseES 生产 · KingbaseES" });
  await page.waitForFunction(() => document.querySelector("#sync-target-connection option:checked")?.textContent === "示例 KingbaseES 测试 · KingbaseES");
  await page.getByRole("button", { name: "下一步：选择比对表" }).click();
  await page.getByRole("checkbox", { name: "customers" }).check();
  await page.getByRole("button", { name: "开始比对" }).click();
  await page.getByRole("heading", { name: "核对数据差异" }).waitFor();
  assert.match(await page.locator(".diff-tables").textContent(), /插入 2 · 更新 1/);
  await page.getByRole("button", { name: "下一步：确认数据写入" }).click();
  await page.getByRole("button", { name: "执行同步" }).click();
  await page.getByText(/^结果：成功 · 已应用 1 张表 · 跳过 0 · 插入 2 行 · 更新 1 行/).waitFor();
  await page.reload();
  assert.match(await page.locator(".history-entry").first().textContent(), /插入 2 行 · 更新 1 行/);
  const stored = await page.evaluate(() => JSON.parse(localStorage.getItem("vorn.mock-workspace.v1")));
  assert.equal(stored.history.length, 2);
  await page.getByRole("button", { name: "重置示例" }).click();
  await page.getByRole("heading", { name: "同步", level: 1 }).waitFor();
  assert.equal(await page.locator(".history-entry").count(), 1);

  // A full local storage keeps the page working and says that the change lasts for the page only.
  await page.evaluate(() => {
    Storage.prototype.setItem = () => {
      throw new DOMException("full", "QuotaExceededError");
    };
  });
  await pickScope(page, "来源", { connection: "示例 OceanBase 生产 · OceanBase" });
  await page.waitForFunction(() => document.querySelector("#sync-target-connection option:checked")?.textContent === "示例 OceanBase 测试 · OceanBase");
  await page.getByRole("button", { name: "开始比对" }).click();
  await page.getByRole("button", { name: "下一步：确认结构变更" }).click();
  await page.getByRole("button", { name: "执行同步" }).click();
  await page.getByText(/^结果：成功/).waitFor();
  await page.getByText("浏览器本地存储已满，示例工作区的更改只保留到关闭页面。").waitFor();
  assert.equal(await page.locator(".history-entry").count(), 2);
  assert.deepEqual(sent, []);
});

scenario("sync: demonstration packages go both ways with the program", { skip }, async (t) => {
  const db = pgPair(t, { source: "CREATE SCHEMA app; CREATE TABLE app.a (id integer PRIMARY KEY, v text); INSERT INTO app.a VALUES (1, 'x'), (2, NULL);" });
  const { url } = await startProgram(t);
  const { context } = await openBrowser(t);
  const page = await context.newPage();
  await openSync(page, url);
  const src = await saveConnection(page, { name: "kb-a", user: db.user, password: db.password, database: db.source });
  const dir = tempDir("demo-packages");
  const fromProgram = path.join(dir, "from-program.vorn");
  fs.writeFileSync(fromProgram, await exportPackage(page, src.id, db.source, "data"));

  // The demonstration writes a package of its sample; the program validates it.
  const demo = await context.newPage();
  await demo.goto(pathToFileURL(path.join(sourceDir, "frontend/dist/index.html")).href + "#/sync");
  await demo.getByRole("heading", { name: "同步", level: 1 }).waitFor();
  const [download] = await Promise.all([demo.waitForEvent("download"), demo.getByRole("button", { name: "下载示例结构包" }).click()]);
  const written = fs.readFileSync(await download.path());
  const up = await page.evaluate(async (bytes) => (await fetch("/api/v1/uploads?name=demo.vorn", { method: "POST", headers: { "Content-Type": "application/octet-stream" }, body: new Uint8Array(bytes) })).json(), Array.from(written));
  const v = await api(page, "POST", "/tasks", { kind: "validate_package", requestId: "validate-" + Date.now(), syncKind: "structure", uploadId: up.uploadId, source: { connectionId: "", database: "", schema: "" }, target: { connectionId: "", database: "", schema: "" }, tables: [] });
  let task = v.body;
  for (let i = 0; i < 50 && !["succeeded", "failed"].includes(task.status); i++) {
    await new Promise((r) => setTimeout(r, 200));
    task = (await api(page, "GET", "/tasks/" + task.id)).body;
  }
  assert.equal(task.status, "succeeded", task.message);
  assert.deepEqual(task.result.snapshot.tables.map((x) => x.name), ["customers", "orders", "recent_orders"]);

  // A package from the program opens in the demonstration.
  await demo.getByLabel("数据同步").check();
  await demo.getByLabel("离线数据包").check();
  await demo.getByLabel(/^离线数据包（/).setInputFiles(fromProgram);
  await demo.getByText("已打开版本包「from-program.vorn」", { exact: false }).waitFor();
  await demo.getByRole("button", { name: "下一步：选择比对表" }).click();
  await demo.getByRole("checkbox", { name: "a" }).waitFor();
});
