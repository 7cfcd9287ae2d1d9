// The versions page against the real program on the scripts/dbs servers: the object tree, an
// object's tabs and creation statement, rows, the splitter, package export and saving files.
import assert from "node:assert/strict";
import fs from "node:fs";
import { axeFindings, missing, openBrowser, scenario, startProgram } from "./harness.mjs";
import { databases, mariadbIn, psqlIn, saveConnections, SERVERS } from "./fixtures.mjs";

const skip = missing(SERVERS) || false;

const PG = `
CREATE TABLE items (id integer GENERATED ALWAYS AS IDENTITY PRIMARY KEY, code serial NOT NULL, name text, note varchar(20) DEFAULT 'x');
COMMENT ON COLUMN items.name IS 'item name';
INSERT INTO items (name) SELECT 'item-' || g FROM generate_series(1, 57) g;
CREATE VIEW item_names AS SELECT name FROM items;`;
const MARIA = "CREATE TABLE orders (id bigint NOT NULL AUTO_INCREMENT PRIMARY KEY, label varchar(10) NOT NULL DEFAULT 'a');";

async function openVersions(t, options = {}) {
  const db = "ui_versions_" + process.pid + "_" + Math.floor(Math.random() * 1e6);
  databases(t, db, { pg: PG, maria: MARIA });
  const { url } = await startProgram(t);
  const { context } = await openBrowser(t, options);
  const page = await context.newPage();
  await page.goto(url + "/#/sync");
  await page.getByRole("heading", { name: "同步", level: 1 }).waitFor();
  const [kb, ob] = await saveConnections(page, db);
  await page.goto(url + "/#/versions");
  await page.reload();
  await page.getByRole("tree", { name: "数据库对象" }).waitFor();
  return { page, db, kb, ob, url, context };
}

const item = (page, name) => page.getByRole("treeitem", { name, exact: true });

// Opens each level in turn; a name shown twice (a MariaDB database is also its schema) is the
// last one shown.
async function openObject(page, ...names) {
  for (const name of names) {
    const node = item(page, name).last();
    await node.waitFor();
    await node.click();
  }
  await page.getByRole("heading", { name: new RegExp("^" + names[names.length - 1] + " ") }).waitFor();
}

scenario("versions: tree keys, tabs, creation statements that create the table, copy SQL", { skip }, async (t) => {
  const { page, db, kb, ob } = await openVersions(t, { permissions: ["clipboard-read", "clipboard-write"] });
  const tree = page.getByRole("tree", { name: "数据库对象" });

  // By keyboard: Right opens, Down moves, Left goes up and closes, Enter opens the object.
  await tree.focus();
  const selected = () => page.locator('[role="treeitem"][aria-selected="true"]').textContent();
  assert.match(await selected(), new RegExp(kb.name));
  await page.keyboard.press("ArrowRight");
  await item(page, db).waitFor();
  await page.keyboard.press("ArrowDown");
  assert.match(await selected(), new RegExp(db));
  await page.keyboard.press("ArrowRight");
  await item(page, "public").waitFor();
  await page.keyboard.press("ArrowDown");
  await page.keyboard.press("ArrowRight");
  await item(page, "items").waitFor();
  await page.keyboard.press("ArrowDown");
  await page.keyboard.press("ArrowDown");
  assert.match(await selected(), /items$/);
  await page.keyboard.press("Enter");
  await page.getByRole("heading", { name: /^items / }).waitFor();
  assert.equal(await page.getByRole("tab", { name: "结构" }).getAttribute("aria-selected"), "true", "a table opens on its structure");
  await page.keyboard.press("ArrowLeft");
  assert.match(await selected(), /public/);
  await page.keyboard.press("ArrowLeft");
  assert.equal(await item(page, "items").count(), 0, "Left closes");
  assert.equal(await item(page, "public").getAttribute("aria-expanded"), "false");

  // The structure: columns with their facts, and the indexes.
  const columns = page.locator("table.grid").first();
  const rowOf = async (name) => (await columns.locator("tr", { has: page.getByRole("cell", { name, exact: true }) }).locator("td").allTextContents());
  assert.deepEqual(await rowOf("id"), ["id", "integer", "否", "", "", "是"]);
  assert.deepEqual(await rowOf("name"), ["name", "text", "是", "", "item name", ""]);
  assert.deepEqual(await rowOf("note"), ["note", "character varying(20)", "是", "'x'::character varying", "", ""]);
  assert.equal(await page.locator("table.grid").nth(1).locator("tbody tr").count(), 1);
  assert.deepEqual(await axeFindings(page), [], "versions page with an open table");

  // The definition tab: the creation statement, copied, creates the same table elsewhere.
  await page.getByRole("tab", { name: "定义" }).click();
  const statement = await page.locator("pre.definition").textContent();
  assert.match(statement, /^CREATE TABLE "items" \(\n {2}"id" integer NOT NULL GENERATED ALWAYS AS IDENTITY,\n {2}"code" integer NOT NULL DEFAULT nextval\('items_code_seq'::regclass\),/);
  assert.match(statement, /PRIMARY KEY \("id"\)\n\);$/);
  await page.getByRole("button", { name: "复制 SQL" }).click();
  await page.getByText("已复制 SQL。").waitFor();
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), statement);
  psqlIn(db, "CREATE SCHEMA copied; SET search_path = copied, public; " + statement);

  // A view opens on its definition.
  await item(page, "public").click();
  await item(page, "item_names").click();
  await page.getByRole("heading", { name: /^item_names / }).waitFor();
  assert.equal(await page.getByRole("tab", { name: "定义" }).getAttribute("aria-selected"), "true");
  assert.match(await page.locator("pre.definition").textContent(), /SELECT/i);

  // MariaDB as OceanBase: back-quotes and AUTO_INCREMENT with its key, accepted by the server.
  await item(page, "public").click();
  await item(page, kb.name).click();
  await openObject(page, ob.name, db, db, "orders");
  await page.getByRole("tab", { name: "定义" }).click();
  const mysqlStatement = await page.locator("pre.definition").textContent();
  assert.match(mysqlStatement, /`id` bigint(\(20\))? NOT NULL AUTO_INCREMENT/);
  assert.match(mysqlStatement, /PRIMARY KEY \(`id`\)/);
  await page.getByRole("button", { name: "复制 SQL" }).click();
  mariadbIn(`CREATE DATABASE ${db}_copy; USE ${db}_copy; ${await page.evaluate(() => navigator.clipboard.readText())}; DROP DATABASE ${db}_copy;`);
});

scenario("versions: 57 rows paged at 10, 25 and 50, the filter, the page as JSON, the splitter", { skip }, async (t) => {
  const { page, kb, db } = await openVersions(t);
  await openObject(page, kb.name, db, "public", "items");
  const rowsAsked = [];
  page.on("request", (r) => {
    if (r.url().includes("/table-rows")) rowsAsked.push(new URL(r.url()).searchParams);
  });
  await page.getByRole("tab", { name: "数据" }).click();
  const body = page.locator(".rows-grid tbody tr");
  const next = page.getByRole("button", { name: "下一页" });
  const pages = async (size) => {
    const counts = [];
    for (;;) {
      await page.locator(".page-number").getByText("第 " + (counts.length + 1) + " 页").waitFor();
      await page.waitForFunction((n) => document.querySelectorAll(".rows-grid tbody tr").length === n, Math.min(size, 57 - counts.length * size));
      counts.push(await body.count());
      if (await next.isDisabled()) return counts;
      await next.click();
    }
  };
  assert.deepEqual(await pages(10), [10, 10, 10, 10, 10, 7]);
  for (const [size, want] of [[25, [25, 25, 7]], [50, [50, 7]]]) {
    await page.getByLabel("每页").selectOption(String(size));
    assert.deepEqual(await pages(size), want, "size " + size);
  }
  assert.deepEqual(
    rowsAsked.slice(-3).map((q) => [q.get("limit"), q.get("offset")]),
    [["25", "50"], ["50", "0"], ["50", "50"]],
    "changing the size returns to page 1",
  );

  // The filter works on the page shown, over every value as text.
  await page.getByLabel("每页").selectOption("10");
  await page.waitForFunction(() => document.querySelectorAll(".rows-grid tbody tr").length === 10);
  const texts = await body.evaluateAll((trs) => trs.map((tr) => Array.from(tr.cells, (c) => c.textContent.toLowerCase())));
  await page.getByLabel("筛选本页").fill("ITEM-1");
  const want = texts.filter((cells) => cells.some((c) => c.includes("item-1"))).length;
  assert.ok(want > 0 && want < 10);
  assert.equal(await body.count(), want);

  const [download] = await Promise.all([page.waitForEvent("download"), page.getByRole("button", { name: "导出本页 JSON" }).click()]);
  assert.equal(download.suggestedFilename(), "items-第1页.json");
  const saved = JSON.parse(fs.readFileSync(await download.path(), "utf8"));
  assert.equal(saved.length, want);
  assert.ok(saved.every((r) => JSON.stringify(r).toLowerCase().includes("item-1")));
  assert.match(fs.readFileSync(await download.path(), "utf8"), /^\[\n {2}\{\n {4}"/, "two-space indentation");

  // The splitter: 16 px per key, 142 at the lower bound, 440 or 55 % of the page at the upper.
  const splitter = page.getByRole("separator", { name: "对象树宽度" });
  const now = async () => Number(await splitter.getAttribute("aria-valuenow"));
  const treeWidth = () => page.locator(".tree-column").evaluate((e) => e.getBoundingClientRect().width);
  await splitter.focus();
  const start = await now();
  await page.keyboard.press("ArrowLeft");
  assert.equal(await now(), start - 16);
  for (let i = 0; i < 20; i++) await page.keyboard.press("ArrowLeft");
  assert.equal(await now(), 142);
  assert.equal(await treeWidth(), 142);
  for (let i = 0; i < 30; i++) await page.keyboard.press("ArrowRight");
  assert.equal(await now(), 440);
  await page.setViewportSize({ width: 700, height: 700 });
  const container = await page.locator(".versions").evaluate((e) => e.clientWidth);
  await page.keyboard.press("ArrowRight");
  assert.equal(await now(), Math.floor(container * 0.55));
  assert.equal(await treeWidth(), Math.floor(container * 0.55));
  assert.equal(await splitter.getAttribute("aria-valuemax"), String(Math.floor(container * 0.55)));
});

scenario("export: a structure package that validates, a data package with nothing chosen, a bad name", { skip }, async (t) => {
  const { page, kb, db } = await openVersions(t);
  const posts = [];
  page.on("request", (r) => {
    if (r.method() === "POST" && r.url().endsWith("/api/v1/tasks")) posts.push(r.postDataJSON());
  });
  for (const name of [kb.name, db, "public"]) await item(page, name).click();
  await item(page, "items").waitFor();

  // Data: tables only, none chosen; nothing is sent.
  await page.getByRole("button", { name: "生成离线数据包" }).click();
  let dialog = page.getByRole("dialog", { name: "生成离线数据包" });
  await dialog.getByRole("checkbox").first().waitFor();
  assert.equal(await dialog.getByRole("checkbox").count(), 1);
  assert.equal(await dialog.getByRole("checkbox", { checked: true }).count(), 0);
  await dialog.getByRole("button", { name: "生成" }).click();
  await dialog.getByText("请至少选择一个导出对象。").waitFor();
  await dialog.getByRole("button", { name: "关闭" }).click();

  // Structure: all objects chosen; a name ending in a blank sends nothing.
  await page.getByRole("button", { name: "生成离线结构包" }).click();
  dialog = page.getByRole("dialog", { name: "生成离线结构包" });
  await dialog.getByRole("checkbox").first().waitFor();
  assert.equal(await dialog.getByRole("checkbox", { checked: true }).count(), 2);
  for (const [name, message] of [["  ", "请输入版本名称。"], ["release ", "版本名称包含文件名不支持的字符。"], ["a:b", "版本名称包含文件名不支持的字符。"], ["v1.", "版本名称包含文件名不支持的字符。"]]) {
    await dialog.getByLabel("版本名称").fill(name);
    await dialog.getByRole("button", { name: "生成" }).click();
    await dialog.getByRole("alert").getByText(message).waitFor();
  }
  assert.deepEqual(posts, [], "a refused draft sends no task");

  const name = "release-" + process.pid;
  await dialog.getByLabel("版本名称").fill(name);
  await dialog.getByLabel("说明（可选）").fill("from the browser");
  const [download] = await Promise.all([page.waitForEvent("download", { timeout: 60000 }), dialog.getByRole("button", { name: "生成" }).click()]);
  assert.equal(download.suggestedFilename(), name + ".vorn");
  await dialog.getByText(new RegExp("^已保存「" + name + "\\.vorn」 · 2 张表 · 0 行$")).waitFor();
  assert.equal(posts.length, 1);
  assert.deepEqual({ ...posts[0], requestId: "" }, { kind: "export_package", syncKind: "structure", name, description: "from the browser", source: { connectionId: kb.id, database: db, schema: "public" }, tables: ["item_names", "items"].sort(), requestId: "" });

  // The program's own validation accepts the downloaded file.
  const bytes = fs.readFileSync(await download.path()).toString("base64");
  const outcome = await page.evaluate(async ({ bytes, name }) => {
    const body = Uint8Array.from(atob(bytes), (c) => c.charCodeAt(0));
    const up = await (await fetch("/api/v1/uploads?name=" + encodeURIComponent(name), { method: "POST", headers: { "Content-Type": "application/octet-stream" }, body })).json();
    let task = await (await fetch("/api/v1/tasks", { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify({ kind: "validate_package", syncKind: "structure", uploadId: up.uploadId, requestId: "ab".repeat(16) }) })).json();
    for (let i = 0; i < 100 && !["succeeded", "failed"].includes(task.status); i++) {
      await new Promise((r) => setTimeout(r, 200));
      task = await (await fetch("/api/v1/tasks/" + task.id)).json();
    }
    return { status: task.status, message: task.message, tables: task.result && task.result.snapshot.tables.map((x) => x.name).sort() };
  }, { bytes, name: name + ".vorn" });
  assert.deepEqual(outcome, { status: "succeeded", message: outcome.message, tables: ["item_names", "items"] });
});

scenario("saving into a chosen directory: numbered names one after another, a failing write downloads", { skip }, async (t) => {
  const { page, kb, db, context } = await openVersions(t);
  await context.addInitScript(() => {
    const files = new Map();
    window.__saved = files;
    window.__failWrites = false;
    const dir = {
      name: "picked",
      async getFileHandle(name, options) {
        if (!(options && options.create) && !files.has(name)) throw new DOMException("missing", "NotFoundError");
        return {
          async createWritable() {
            return {
              async write(blob) {
                if (window.__failWrites) throw new DOMException("disk full", "QuotaExceededError");
                files.set(name, await blob.text());
              },
              async close() {},
            };
          },
        };
      },
    };
    window.showDirectoryPicker = async () => dir;
  });
  await page.reload();
  await page.getByRole("link", { name: "设置" }).click();
  await page.getByRole("button", { name: "选择目录" }).click();
  await page.getByText("本次会话保存到「picked」").waitFor();
  await page.getByRole("link", { name: "版本" }).click();
  await openObject(page, kb.name, db, "public", "items");
  await page.getByRole("tab", { name: "数据" }).click();
  const exportButton = page.getByRole("button", { name: "导出本页 JSON" });
  await page.waitForFunction(() => document.querySelectorAll(".rows-grid tbody tr").length === 10);
  // Three clicks at once: the saves queue, each finding the next free name.
  await page.evaluate(() => {
    const b = Array.from(document.querySelectorAll("button")).find((x) => x.textContent === "导出本页 JSON");
    b.click();
    b.click();
    b.click();
  });
  await page.waitForFunction(() => window.__saved.size === 3);
  assert.deepEqual(await page.evaluate(() => Array.from(window.__saved.keys()).sort()), ["items-第1页 (1).json", "items-第1页 (2).json", "items-第1页.json"]);
  assert.equal(JSON.parse(await page.evaluate(() => window.__saved.get("items-第1页.json"))).length, 10);

  await page.evaluate(() => (window.__failWrites = true));
  const [download] = await Promise.all([page.waitForEvent("download"), exportButton.click()]);
  assert.equal(download.suggestedFilename(), "items-第1页.json");

  await page.getByRole("link", { name: "设置" }).click();
  await page.getByRole("button", { name: "使用默认位置" }).click();
  await page.getByText("浏览器默认下载位置").waitFor();
});
