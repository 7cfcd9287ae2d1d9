// The differences of a large data comparison in the browser: one table of VORN_BENCH_ROWS rows
// (100000 by default) x 20 columns on the scripts/dbs PostgreSQL server, every row changed. It
// runs the built program, compares through the sync page in chromium and reports how long after
// the compare's end the first page of changes shows, the page's JavaScript heap and how many
// change rows are in the DOM.
//
//   eval "$(VORN_PG_PORT=.. VORN_MYSQL_PORT=.. VORN_DBS_STATE=.. scripts/dbs start)"
//   node bench/sync_browser.mjs [--repeat N] [--emulate-summary]
//
// --emulate-summary answers the compare with the summary and its pages from the bench itself, for
// a program that does not offer them yet: the page's own part, counted from the summary's
// delivery to the page.
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import { createRequire } from "node:module";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const source = path.resolve(here, "..");
const require = createRequire(path.join(source, "frontend/package.json"));
const { chromium } = require("playwright-core");
const rows = Number(process.env.VORN_BENCH_ROWS || 100000);
const at = process.argv.indexOf("--repeat");
const repeat = at > 0 ? Number(process.argv[at + 1]) : 1;
const emulate = process.argv.includes("--emulate-summary");
const program = path.join(process.env.VORN_BUILD_DIR || path.join(source, "build"), "cmd/win7/vorn");

function psql(db, sql) {
  const r = spawnSync("psql", ["-X", "-q", "-v", "ON_ERROR_STOP=1", "-h", process.env.VORN_PG_SOCKET_DIR, "-p", process.env.VORN_PG_PORT, "-U", process.env.VORN_PG_USER, "-d", db, "-c", sql], { encoding: "utf8" });
  if (r.status !== 0) throw new Error("psql: " + r.stderr);
}

const name = "bench_sync_" + process.pid;
const password = "Bench-" + name;
const columns = Array.from({ length: 19 }, (_, i) => "c" + (i + 1));
function setUp() {
  psql("postgres", `CREATE ROLE ${name} LOGIN PASSWORD '${password}'`);
  for (const side of ["src", "tgt"]) {
    psql("postgres", `CREATE DATABASE ${name}_${side} OWNER ${name}`);
    const value = side === "src" ? "'s'" : "'t'";
    psql(`${name}_${side}`, `SET ROLE ${name}; CREATE SCHEMA app; CREATE TABLE app.big (id integer PRIMARY KEY, ${columns.map((c) => c + " text").join(", ")});
      INSERT INTO app.big SELECT g, ${columns.map((c, i) => (i === 0 ? value + " || g" : "md5((g + " + i + ")::text)")).join(", ")} FROM generate_series(1, ${rows}) g;`);
  }
}
function tearDown() {
  for (const side of ["src", "tgt"]) psql("postgres", `DROP DATABASE IF EXISTS ${name}_${side} WITH (FORCE)`);
  psql("postgres", `DROP ROLE IF EXISTS ${name}`);
}

async function start() {
  const dataDir = fs.mkdtempSync(path.join(os.tmpdir(), "vorn-bench-sync-"));
  const child = spawn(program, ["--listen", "127.0.0.1:0", "--no-browser", "--data-dir", dataDir], { stdio: ["ignore", "pipe", "pipe"], env: { ...process.env, DBUS_SESSION_BUS_ADDRESS: "" } });
  let log = "";
  const url = await new Promise((resolve, reject) => {
    const read = (c) => {
      log += c;
      const m = /http:\/\/127\.0\.0\.1:\d+/.exec(log);
      if (m) resolve(m[0]);
    };
    child.stdout.on("data", read);
    child.stderr.on("data", read);
    child.on("exit", (code) => reject(new Error("the program ended with " + code + ":\n" + log)));
  });
  return { url, stop: () => (child.kill("SIGTERM"), fs.rmSync(dataDir, { recursive: true, force: true })) };
}

async function once(url, first) {
  const browser = await chromium.launch({ executablePath: process.env.VORN_CHROMIUM || "/usr/bin/chromium", args: ["--no-sandbox", "--disable-gpu"], headless: true });
  try {
    const page = await browser.newPage({ locale: "zh-CN" });
    page.setDefaultTimeout(20 * 60 * 1000);
    let delivered = 0;
    if (emulate) await emulateSummary(page, (t) => (delivered = t));
    await page.goto(url + "/#/sync");
    const api = (method, p, body) => page.evaluate(async ([m, p, b]) => (await fetch("/api/v1" + p, { method: m, headers: { "Content-Type": "application/json" }, body: b ? JSON.stringify(b) : undefined })).json(), [method, p, body]);
    for (const side of first ? ["src", "tgt"] : []) {
      const database = `${name}_${side}`;
      await api("POST", "/connections", { connection: { id: "", name: side, engine: "KingbaseES", mode: "", host: "127.0.0.1", port: Number(process.env.VORN_PG_PORT), username: name, databases: [database], defaultDatabase: database, version: "", connectionString: "" }, password, database });
    }
    await page.reload();
    await page.getByLabel("数据同步").check();
    await page.getByLabel("来源连接").selectOption({ label: "src · KingbaseES" });
    await page.locator('#sync-source-schema option[value="app"]').waitFor({ state: "attached" });
    await page.getByLabel("来源 Schema").selectOption("app");
    await page.getByLabel("目标连接").selectOption({ label: "tgt · KingbaseES" });
    await page.locator('#sync-target-schema option[value="app"]').waitFor({ state: "attached" });
    await page.getByLabel("目标 Schema").selectOption("app");
    await page.getByRole("button", { name: "下一步：选择比对表" }).click();
    await page.getByLabel("全选").check();
    const began = Date.now();
    await page.getByRole("button", { name: "开始比对" }).click();
    await page.locator("table.changes tbody tr").first().waitFor();
    const shown = Date.now();
    const tasks = (await api("GET", "/tasks")).tasks.filter((t) => t.kind === "compare_data").sort((a, b) => b.createdAt.localeCompare(a.createdAt));
    const ended = emulate ? delivered : Date.parse(tasks[0].updatedAt.replace(/\.(\d{3})\d*/, ".$1"));
    const cdp = await page.context().newCDPSession(page);
    await cdp.send("HeapProfiler.collectGarbage");
    const heap = (await cdp.send("Runtime.getHeapUsage")).usedSize;
    const inDom = await page.locator("table.changes tbody tr").count();
    return { compareMs: ended - began, shownAfterEndMs: shown - ended, heapMB: heap / 1048576, rowsInDom: inDom };
  } finally {
    await browser.close();
  }
}

// The summary answer and its pages as the program is to give them, made here for the bench's
// table (every row an update of c1), so that the page's side is measured without the program's
// full answer.
async function emulateSummary(page, onDelivered) {
  const change = (i) => {
    const id = i + 1;
    const row = (v) => Object.fromEntries([["id", id]].concat(columns.map((c, k) => [c, k === 0 ? v + id : "x".repeat(32)])));
    return { key: String(id), status: "update", before: row("t"), after: row("s"), write: { c1: "s" + id } };
  };
  const sql = (i) => `UPDATE "app"."big" SET "c1" = 's${i + 1}' WHERE "id" = ${i + 1};`;
  await page.route(/\/api\/v1\/tasks\/[0-9a-f]{32}\/result\?table=/, (route) => {
    const u = new URL(route.request().url());
    const list = u.searchParams.get("list");
    const offset = Number(u.searchParams.get("offset")) || 0;
    const limit = Number(u.searchParams.get("limit")) || 100;
    const items = [];
    for (let i = offset; i < Math.min(rows, offset + limit); i++) items.push(list === "data" ? change(i) : sql(i));
    return route.fulfill({ contentType: "application/json", body: JSON.stringify({ table: "big", list, offset, total: rows, items }) });
  });
  await page.route(/\/api\/v1\/tasks\?view=summary$/, (route) => {
    const body = JSON.parse(route.request().postData() || "{}");
    if (body.kind !== "compare_data") return route.continue();
    const table = { name: "big", source: { name: "big", rows: [], rowCount: rows }, target: { name: "big", rows: [] }, structure: [], data: [], structureIssues: [], dataIssues: [], requiredStructure: false, dataSql: [], writeMode: "upsert", dataCount: rows, insertCount: 0, updateCount: rows, dataSqlCount: rows };
    const task = { id: "0".repeat(31) + "1", kind: "compare_data", status: "succeeded", phase: "已完成", completed: 1, total: 1, version: 3, createdAt: new Date().toISOString(), updatedAt: new Date().toISOString(), result: { planId: "0".repeat(32), snapshot: { tables: [] }, tables: [table] } };
    onDelivered(Date.now());
    return route.fulfill({ status: 202, contentType: "application/json", body: JSON.stringify(task) });
  });
}

setUp();
const { url, stop } = await start();
try {
  for (let i = 0; i < repeat; i++) {
    const r = await once(url, i === 0);
    const first = emulate ? `summary delivered ${r.compareMs} ms after the start` : `compare ${r.compareMs} ms`;
    console.log(`rows=${rows} ${first}, differences shown ${r.shownAfterEndMs} ms after its end, heap ${r.heapMB.toFixed(1)} MB, ${r.rowsInDom} change rows in the DOM`);
  }
} finally {
  stop();
  tearDown();
}
