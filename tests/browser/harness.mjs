// Runs the built program and drives Debian's chromium against it with playwright-core.
import { spawn, spawnSync } from "node:child_process";
import { createHash } from "node:crypto";
import fs from "node:fs";
import { createRequire } from "node:module";
import os from "node:os";
import path from "node:path";
import { test } from "node:test";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
export const sourceDir = process.env.VORN_SOURCE_DIR || path.resolve(here, "../..");
const require = createRequire(path.join(sourceDir, "frontend/package.json"));
export const { chromium } = require("playwright-core");
const axeSource = fs.readFileSync(require.resolve("axe-core/axe.min.js"), "utf8");

export const CHROMIUM = process.env.VORN_CHROMIUM || "/usr/bin/chromium";
const buildDir = process.env.VORN_BUILD_DIR || path.join(sourceDir, "build");
const binaries = { vorn: path.join(buildDir, "cmd/win7/vorn"), server: path.join(buildDir, "cmd/server/vorn-server") };
const failures = path.join(buildDir, "tests/browser/failures");

const FAILED = Symbol("failed");

// A test whose failure is marked on its context, so its browser keeps what it showed.
export function scenario(name, options, fn) {
  test(name, options, async (t) => {
    try {
      await fn(t);
    } catch (err) {
      t[FAILED] = true;
      throw err;
    }
  });
}

// Why a scenario cannot run here, or "" when it can. Under CI nothing may be missing.
export function missing(needs = []) {
  const why = [];
  if (!fs.existsSync(CHROMIUM)) why.push("no chromium at " + CHROMIUM);
  for (const b of Object.values(binaries)) if (!fs.existsSync(b)) why.push("no program at " + b);
  for (const n of needs) if (!process.env[n]) why.push(n + " is not set (scripts/dbs)");
  if (why.length && process.env.CI) throw new Error(why.join("; "));
  return why.join("; ");
}

export function tempDir(name) {
  return fs.mkdtempSync(path.join(os.tmpdir(), "vorn-browser-" + name + "-"));
}

// Starts an edition (or the program at `program`) on a free loopback port, or on `listen`, with a
// fresh data folder; resolves with its address.
export async function startProgram(t, { edition = "vorn", program = binaries[edition], listen = "127.0.0.1:0", args = [] } = {}) {
  const dataDir = tempDir("data");
  const child = spawn(program, ["--listen", listen, "--no-browser", "--data-dir", dataDir, ...args], {
    stdio: ["ignore", "pipe", "pipe"],
    env: { ...process.env, DBUS_SESSION_BUS_ADDRESS: "" },
  });
  let log = "";
  const url = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error("the program printed no address:\n" + log)), 20000);
    const read = (chunk) => {
      log += chunk;
      const m = /http:\/\/127\.0\.0\.1:\d+/.exec(log);
      if (m) {
        clearTimeout(timer);
        resolve(m[0]);
      }
    };
    child.stdout.on("data", read);
    child.stderr.on("data", read);
    child.on("exit", (code) => reject(new Error("the program ended with " + code + ":\n" + log)));
  });
  t.after(() => {
    child.kill("SIGTERM");
    fs.rmSync(dataDir, { recursive: true, force: true });
  });
  return { url, dataDir, child };
}

// A browser for one scenario; on failure it keeps a screenshot of every page and the console.
export async function openBrowser(t, options = {}) {
  const browser = await chromium.launch({ executablePath: CHROMIUM, args: ["--no-sandbox", "--disable-gpu"], headless: true });
  const context = await browser.newContext({ locale: "zh-CN", ...options });
  const consoleLog = [];
  context.on("page", (page) => {
    page.on("console", (m) => consoleLog.push(m.type() + ": " + m.text()));
    page.on("pageerror", (e) => consoleLog.push("pageerror: " + e.message));
  });
  t.after(async () => {
    if (t[FAILED]) {
      const dir = path.join(failures, t.name.replace(/[^A-Za-z0-9_-]+/g, "_"));
      fs.mkdirSync(dir, { recursive: true });
      let i = 0;
      for (const p of context.pages()) await p.screenshot({ path: path.join(dir, "page-" + i++ + ".png"), fullPage: true }).catch(() => undefined);
      fs.writeFileSync(path.join(dir, "console.log"), consoleLog.join("\n"));
    }
    await browser.close();
  });
  return { browser, context, consoleLog };
}

// axe-core on the current page: the serious and critical findings, as short texts.
export async function axeFindings(page) {
  await page.addScriptTag({ content: axeSource });
  const result = await page.evaluate(async () => {
    const r = await window.axe.run(document, { resultTypes: ["violations"] });
    return r.violations.filter((v) => v.impact === "serious" || v.impact === "critical").map((v) => v.id + ": " + v.nodes.map((n) => n.target.join(" ")).join(", "));
  });
  return result;
}

export function tokenFile(dir, token) {
  const f = path.join(dir, "token");
  fs.writeFileSync(f, token, { mode: 0o600 });
  return f;
}

export function accountsFile(dir, accounts) {
  const f = path.join(dir, "accounts.json");
  const body = { accounts: accounts.map((a) => ({ username: a.username, role: a.role, tokenSha256: createHash("sha256").update(a.token).digest("hex") })) };
  fs.writeFileSync(f, JSON.stringify(body), { mode: 0o600 });
  return f;
}

// SQL through the servers' own clients, as the scripts/dbs settings describe them.
export function psql(sql) {
  const r = spawnSync("psql", ["-v", "ON_ERROR_STOP=1", "-h", process.env.VORN_PG_SOCKET_DIR, "-p", process.env.VORN_PG_PORT, "-U", process.env.VORN_PG_USER, "-d", "postgres", "-c", sql], { encoding: "utf8" });
  if (r.status !== 0) throw new Error("psql: " + r.stderr);
}
export function mariadb(sql) {
  const r = spawnSync("mariadb", ["--no-defaults", "--socket=" + process.env.VORN_MYSQL_SOCKET, "-u", "root", "-e", sql], { encoding: "utf8" });
  if (r.status !== 0) throw new Error("mariadb: " + r.stderr);
}
