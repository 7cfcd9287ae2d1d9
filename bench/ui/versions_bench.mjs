// Times the versions page in chromium against the program on a PostgreSQL schema of 10,000
// tables: expanding the schema, one search keystroke, and drawing a rows page of 50 × 20.
// Run with the scripts/dbs settings in the environment (and a built program):
//   node bench/ui/versions_bench.mjs [rounds]
import { spawnSync } from "node:child_process";
import { openBrowser, startProgram } from "../../tests/browser/harness.mjs";
import { psqlIn, saveConnections } from "../../tests/browser/fixtures.mjs";

const TABLES = 10000;
const rounds = Number(process.argv[2] || 5);
const db = "ui_bench_" + process.pid;
const cleanups = [];
const t = { name: "bench", after: (fn) => cleanups.push(fn) };

function setUp() {
  psqlIn("postgres", `CREATE DATABASE ${db}`);
  psqlIn(db, `CREATE SCHEMA wide; CREATE SCHEMA data;
    ${Array.from({ length: TABLES }, (_, i) => `CREATE TABLE wide.t${i + 1} (id integer, name text);`).join("\n")}
    CREATE TABLE data.wide20 (${Array.from({ length: 20 }, (_, i) => "c" + i + " text").join(", ")});
    INSERT INTO data.wide20 SELECT ${Array.from({ length: 20 }, (_, i) => "'v" + i + "-' || g").join(", ")} FROM generate_series(1, 100) g;`);
}

const median = (xs) => xs.slice().sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const report = (name, xs, limit) => console.log(`${name.padEnd(28)} median ${median(xs).toFixed(1)} ms  max ${Math.max(...xs).toFixed(1)} ms  (limit ${limit} ms, ${xs.length} runs)`);

try {
  const started = Date.now();
  setUp();
  console.log(`set-up: ${TABLES} tables in ${((Date.now() - started) / 1000).toFixed(1)} s`);
  const { url } = await startProgram(t);
  const { context } = await openBrowser(t, { viewport: { width: 1280, height: 900 } });
  const page = await context.newPage();
  await page.goto(url + "/#/versions");
  const [kb] = await saveConnections(page, db);
  await page.reload();
  const item = (name) => page.getByRole("treeitem", { name, exact: true }).first();
  await item(kb.name).click();
  await item(db).click();
  await item("wide").waitFor();

  // Measured inside the page, from the user's action until the condition holds in the DOM (checked
  // on every change of it), with the request's own share taken from the resource timings.
  const timed = (action, done, request) =>
    page.evaluate(
      ({ action, done, request }) =>
        new Promise((resolve) => {
          const check = new Function("return (" + done + ")")();
          performance.clearResourceTimings();
          const t0 = performance.now();
          const finish = () => {
            const t1 = performance.now();
            const r = performance.getEntriesByType("resource").filter((e) => e.name.includes(request) && e.startTime >= t0);
            resolve({ total: t1 - t0, request: r.length ? r[r.length - 1].responseEnd - r[r.length - 1].startTime : 0 });
          };
          const observer = new MutationObserver(() => {
            if (check()) {
              observer.disconnect();
              finish();
            }
          });
          observer.observe(document.body, { childList: true, subtree: true, attributes: true });
          new Function("return (" + action + ")")()();
        }),
      { action: action.toString(), done: done.toString(), request },
    );
  const clickItem = (name) => `() => Array.from(document.querySelectorAll('[role="treeitem"]')).find((e) => e.textContent.endsWith(${JSON.stringify(name)})).click()`;
  const expanded = () => document.querySelectorAll('[role="treeitem"][aria-level="4"]').length > 0 && !document.querySelector('[role="treeitem"][aria-busy="true"]');

  // Expanding: from the click until the schema's tables are drawn and its read is over.
  const expand = [];
  const expandRead = [];
  const drawnRows = [];
  for (let i = 0; i < rounds; i++) {
    const r = await timed(clickItem("wide"), expanded, "/catalog");
    expand.push(r.total);
    expandRead.push(r.request);
    drawnRows.push(await page.locator('[role="treeitem"]').count());
    await item("wide").click();
  }
  await item("wide").click();
  await page.waitForFunction(expanded);

  // One keystroke in the search: from the input event to the next frame that shows its result.
  const keys = [];
  for (let i = 0; i < rounds; i++) {
    for (const text of ["t", "t1", "t12", "t123", "t12", "t"]) {
      keys.push(
        await page.evaluate(
          (text) =>
            new Promise((resolve) => {
              const input = document.getElementById("versions-search");
              const t0 = performance.now();
              input.value = text;
              input.dispatchEvent(new Event("input", { bubbles: true }));
              requestAnimationFrame(() => setTimeout(() => resolve(performance.now() - t0), 0));
            }),
          text,
        ),
      );
    }
    await page.fill("#versions-search", "");
  }

  // A rows page of 50 × 20: from choosing the size until the 50 rows are drawn.
  await item("data").click();
  await item("wide20").click();
  await page.getByRole("tab", { name: "数据" }).click();
  await page.waitForFunction(() => document.querySelectorAll(".rows-grid tbody tr").length === 10);
  const rows = [];
  const rowsRead = [];
  const choose = (n) => `() => { const s = document.getElementById("rows-size"); s.value = "${n}"; s.dispatchEvent(new Event("change", { bubbles: true })); }`;
  for (let i = 0; i < rounds; i++) {
    const r = await timed(choose(50), () => document.querySelectorAll(".rows-grid tbody td").length === 1000, "/table-rows");
    rows.push(r.total);
    rowsRead.push(r.request);
    await page.getByLabel("每页").selectOption("10");
    await page.waitForFunction(() => document.querySelectorAll(".rows-grid tbody tr").length === 10);
  }

  report("expand schema (10,000)", expand, 1000);
  report("  of which the catalog read", expandRead, 1000);
  console.log(`${"".padEnd(28)} tree rows in the page after expanding: ${Math.max(...drawnRows)}`);
  report("search keystroke", keys, 100);
  report("rows page 50 × 20", rows, 200);
  report("  of which the rows read", rowsRead, 200);
} finally {
  for (const fn of cleanups.reverse()) await fn();
  spawnSync("psql", ["-q", "-h", process.env.VORN_PG_SOCKET_DIR, "-p", process.env.VORN_PG_PORT, "-U", process.env.VORN_PG_USER || "postgres", "-d", "postgres", "-c", `DROP DATABASE IF EXISTS ${db} WITH (FORCE)`]);
}
