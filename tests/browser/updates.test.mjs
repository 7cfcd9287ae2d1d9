// The update and maintenance sections: against the real programs, the build's version variants
// that trust a channel key of the build tree; and, with answers given to the page, what those
// programs cannot be made to show here (an online channel, tasks that hold up a drain).
import assert from "node:assert/strict";
import { createHash, sign } from "node:crypto";
import fs from "node:fs";
import net from "node:net";
import path from "node:path";
import { axeFindings, missing, openBrowser, startProgram, scenario, sourceDir, tempDir } from "./harness.mjs";

const skip = missing() || false;
const variants = process.env.VORN_UPDATE_VARIANTS || path.join(process.env.VORN_BUILD_DIR || path.join(sourceDir, "build"), "tests/update/variants");
const variant = (name) => path.join(variants, name);
const noVariants = skip || (fs.existsSync(variant("vorn-test-1.0.6")) ? false : "no version variants in " + variants);
if (noVariants && !skip && process.env.CI) throw new Error(noVariants);

// A signed manifest offering `content` as release `version` of `kind` ("win7" or "server").
function signedRelease(version, sequence, kind, content) {
  const [os, arch, suffix] = kind === "win7" ? ["windows", "386", "win7-browser-x86.exe"] : ["linux", "amd64", "linux-server-x64.tar.gz"];
  const filename = "Vorn2-" + version + "-" + suffix;
  const now = Date.now();
  const manifest = {
    product: "Vorn2",
    channel: "stable",
    version,
    sequence,
    publishedAt: new Date(now - 3600e3).toISOString(),
    expiresAt: new Date(now + 86400e3).toISOString(),
    artifacts: [{ kind, os, arch, filename, path: "vorn2/releases/" + version + "/" + filename, sha256: createHash("sha256").update(content).digest("hex"), size: content.length }],
  };
  const payload = Buffer.from(JSON.stringify(manifest));
  const key = fs.readFileSync(variant("channel-key.pem"));
  const document = JSON.stringify({ payload: payload.toString("base64"), signature: sign(null, payload, key).toString("base64") });
  return { document: Buffer.from(document), filename };
}

// A copy of a variant in a folder of its own, where its update puts the work directory; the
// programs that run from it are ended by process identifier when the scenario ends.
function installed(t, name) {
  const dir = tempDir("install");
  const target = path.join(dir, "vorn");
  fs.copyFileSync(variant(name), target);
  fs.chmodSync(target, 0o700);
  const running = () =>
    fs.readdirSync("/proc").filter((p) => /^\d+$/.test(p)).filter((p) => {
      try {
        return fs.readlinkSync("/proc/" + p + "/exe") === target;
      } catch {
        return false;
      }
    }).map(Number);
  t.after(() => {
    for (const pid of running()) process.kill(pid, "SIGKILL");
    fs.rmSync(dir, { recursive: true, force: true });
  });
  return { dir, target, running };
}

const freePort = () =>
  new Promise((resolve) => {
    const s = net.createServer().listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });

async function health(url) {
  try {
    const r = await fetch(url + "/api/v1/health");
    return (await r.json()).version;
  } catch {
    return "";
  }
}

scenario("real program: a build without an update key offers no update actions", { skip: noVariants }, async (t) => {
  const { url } = await startProgram(t, { program: variant("vorn-test-1.0.5-unkeyed") });
  const { context } = await openBrowser(t);
  const page = await context.newPage();
  await page.goto(url + "/#/settings");
  const section = page.getByRole("region", { name: "软件更新" });
  await section.getByText("当前版本 1.0.5 · 此构建未配置更新公钥").waitFor();
  assert.equal(await section.getByRole("button", { name: "检查更新" }).count(), 0);
  assert.equal(await section.getByLabel("签名清单").count(), 0);
});

scenario("real program: offline import, 安装并重启, then it answers as the new version", { skip: noVariants }, async (t) => {
  const app = installed(t, "vorn-test-1.0.5");
  const port = await freePort();
  const { url } = await startProgram(t, { program: app.target, listen: "127.0.0.1:" + port });
  const { context } = await openBrowser(t);
  const page = await context.newPage();
  await page.goto(url + "/#/settings");
  const section = page.getByRole("region", { name: "软件更新" });
  await section.getByText("当前版本 1.0.5", { exact: true }).waitFor();

  const release = fs.readFileSync(variant("vorn-test-1.0.6"));
  const { document, filename } = signedRelease("1.0.6", 1, "win7", release);
  // The files as the user picks them from the disk: the program is larger than a page may take
  // in one piece from the test.
  const picked = tempDir("picked");
  t.after(() => fs.rmSync(picked, { recursive: true, force: true }));
  fs.writeFileSync(path.join(picked, "manifest.json"), document);
  const choose = async (artifactName) => {
    const file = path.join(picked, artifactName);
    if (!fs.existsSync(file)) fs.copyFileSync(variant("vorn-test-1.0.6"), file);
    await section.getByLabel("签名清单").setInputFiles(path.join(picked, "manifest.json"));
    await section.getByLabel("发行文件").setInputFiles(file);
    await section.getByRole("button", { name: "导入并校验" }).click();
  };
  // The program's own refusal is shown in place.
  await choose("vorn.exe");
  await section.getByText("请选择清单中适用于当前平台的完整发行文件。").waitFor();
  assert.equal(fs.readdirSync(app.dir).filter((n) => n.startsWith(".vorn-apply-")).length, 0);

  await choose(filename);
  await section.getByText("离线更新文件已通过签名及 SHA-256 校验。").waitFor();
  await section.getByText(filename + " · 已校验版本 1.0.6").waitFor();
  assert.deepEqual(await axeFindings(page), [], "update section with a staged release");
  await section.getByRole("button", { name: "安装并重启" }).click();
  await section.getByText("正在退出并替换应用。").waitFor();

  // The new program takes over the same address.
  const until = Date.now() + 90e3;
  while ((await health(url)) !== "1.0.6" && Date.now() < until) await new Promise((r) => setTimeout(r, 200));
  assert.equal(await health(url), "1.0.6");
  await page.reload();
  await section.getByText("当前版本 1.0.6", { exact: true }).waitFor();
  assert.deepEqual(fs.readFileSync(app.target), release);
  assert.equal(app.running().length, 1);
});

scenario("real server edition: a saved release and the maintenance states", { skip: noVariants }, async (t) => {
  const { url } = await startProgram(t, { program: variant("vorn-server-test-1.0.5") });
  const { context } = await openBrowser(t);
  const page = await context.newPage();
  await page.goto(url + "/#/settings");
  const section = page.getByRole("region", { name: "软件更新" });
  await section.getByText("当前版本 1.0.5", { exact: true }).waitFor();

  const content = Buffer.from(Array.from({ length: 5000 }, (_, i) => (i * 7) % 256));
  const { document, filename } = signedRelease("1.0.6", 1, "server", content);
  await section.getByLabel("签名清单").setInputFiles({ name: "manifest.json", mimeType: "application/json", buffer: document });
  await section.getByLabel("发行文件").setInputFiles({ name: filename, mimeType: "application/octet-stream", buffer: content });
  await section.getByRole("button", { name: "导入并校验" }).click();
  const link = section.getByRole("link", { name: "保存发行文件" });
  await link.waitFor();
  assert.equal(await link.getAttribute("download"), filename);
  assert.equal(await section.getByRole("button", { name: "安装并重启" }).count(), 0);
  const saved = await page.evaluate(async (href) => Array.from(new Uint8Array(await (await fetch(href)).arrayBuffer())), await link.getAttribute("href"));
  assert.deepEqual(Buffer.from(saved), content);

  const maintenance = page.getByRole("region", { name: "服务器维护" });
  await maintenance.getByText("准备升级时暂停接收新任务，已开始的任务可以完成。").waitFor();
  await maintenance.getByRole("button", { name: "进入维护" }).click();
  // No task runs or awaits verification: ready at once.
  await maintenance.getByText("任务已完成，可以在服务主机升级。").waitFor();
  const refused = await page.evaluate(async () => {
    const r = await fetch("/api/v1/tasks", { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify({ requestId: "0123456789abcdef0123456789abcdef", kind: "download_update" }) });
    return r.status;
  });
  assert.equal(refused, 503, "a drained server takes no new task");
  await maintenance.getByRole("button", { name: "刷新状态" }).click();
  await maintenance.getByText("任务已完成，可以在服务主机升级。").waitFor();
  await maintenance.getByRole("button", { name: "恢复接收任务" }).click();
  await maintenance.getByRole("button", { name: "进入维护" }).waitFor();
  await maintenance.getByText("准备升级时暂停接收新任务，已开始的任务可以完成。").waitFor();
});
const UPDATES = (url) => url.pathname.startsWith("/api/v1/updates");

async function fakeUpdates(page, status, { stage, drain } = {}) {
  const seen = [];
  let drainState = drain;
  await page.route(UPDATES, async (route) => {
    const r = route.request();
    const p = new URL(r.url()).pathname + new URL(r.url()).search;
    const body = r.method() === "POST" ? r.postDataBuffer() : null;
    seen.push(r.method() + " " + p + (body ? " " + body.toString("latin1") : ""));
    const json = (body) => route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(body) });
    if (p === "/api/v1/updates") return json(status);
    if (p === "/api/v1/updates?check=1") return json({ ...status, available: status.available ?? null });
    if (p === "/api/v1/updates/offline") return json(stage);
    if (p.startsWith("/api/v1/updates/install/")) return json({ restarting: true });
    if (p === "/api/v1/updates/drain") {
      if (r.method() === "POST") drainState = { draining: true, ready: false, active: 2, verificationRequired: 1 };
      if (r.method() === "DELETE") drainState = { draining: false, ready: false, active: 0, verificationRequired: 0 };
      return json(drainState);
    }
    return route.fulfill({ status: 404, contentType: "application/json", body: '{"code":"NOT_FOUND","message":"找不到更新接口。"}' });
  });
  return seen;
}

scenario("answers given: version line, offline import, install, automatic check", { skip }, async (t) => {
  const { url } = await startProgram(t);
  const { context } = await openBrowser(t);
  const page = await context.newPage();
  let seen = await fakeUpdates(page, { configured: false, online: false, canInstall: true, serverMaintenance: false, currentVersion: "1.0.5" });
  await page.goto(url + "/#/settings");
  const section = page.getByRole("region", { name: "软件更新" });
  await section.getByText("当前版本 1.0.5 · 此构建未配置更新公钥").waitFor();
  assert.equal(await section.getByRole("button", { name: "检查更新" }).count(), 0);
  assert.equal(await section.getByLabel("签名清单").count(), 0);

  await page.unroute(UPDATES);
  seen = await fakeUpdates(
    page,
    { configured: true, online: true, canInstall: true, serverMaintenance: false, currentVersion: "1.0.5", available: { version: "1.0.6", sequence: 7, artifact: {} } },
    { stage: { stageId: "ab".repeat(16), version: "1.0.6", filename: "vorn-1.0.6.exe", canInstall: true } },
  );
  await page.evaluate(() => localStorage.setItem("vorn.updates.check-automatically", "true"));
  await page.reload();
  // The automatic check runs at load and announces what it found.
  await page.locator(".banner").getByText("发现新版本 1.0.6").waitFor();
  assert.ok(seen.includes("GET /api/v1/updates?check=1"));
  await section.getByText("当前版本 1.0.5").waitFor();
  await section.getByLabel("签名清单").setInputFiles({ name: "m.json", mimeType: "application/json", buffer: Buffer.from("{}") });
  await section.getByLabel("发行文件").setInputFiles({ name: "vorn.exe", mimeType: "application/octet-stream", buffer: Buffer.from("MZ") });
  await section.getByRole("button", { name: "导入并校验" }).click();
  await section.getByText("离线更新文件已通过签名及 SHA-256 校验。").waitFor();
  const upload = seen.find((s) => s.startsWith("POST /api/v1/updates/offline"));
  assert.match(upload, /name="manifest"; filename="m.json"/);
  assert.match(upload, /name="artifact"; filename="vorn.exe"/);
  await section.getByText("vorn-1.0.6.exe · 已校验版本 1.0.6").waitFor();
  assert.deepEqual(await axeFindings(page), [], "update section");
  await section.getByRole("button", { name: "安装并重启" }).click();
  await section.getByText("正在退出并替换应用。").waitFor();
  assert.ok(seen.includes("POST /api/v1/updates/install/" + "ab".repeat(16)));
});

scenario("answers given: a server edition's drain held up by tasks", { skip }, async (t) => {
  const { url } = await startProgram(t);
  const { context } = await openBrowser(t);
  const page = await context.newPage();
  await fakeUpdates(
    page,
    { configured: true, online: false, canInstall: false, serverMaintenance: true, currentVersion: "1.0.5" },
    { stage: { stageId: "cd".repeat(16), version: "1.0.6", filename: "vorn-server-1.0.6.tar.gz", canInstall: false }, drain: { draining: false, ready: false, active: 0, verificationRequired: 0 } },
  );
  await page.goto(url + "/#/settings");
  const section = page.getByRole("region", { name: "软件更新" });
  await section.getByText("当前版本 1.0.5").waitFor();
  assert.equal(await section.getByRole("button", { name: "检查更新" }).count(), 0, "online actions need online");
  await section.getByLabel("签名清单").setInputFiles({ name: "m.json", mimeType: "application/json", buffer: Buffer.from("{}") });
  await section.getByLabel("发行文件").setInputFiles({ name: "r.tgz", mimeType: "application/octet-stream", buffer: Buffer.from("x") });
  await section.getByRole("button", { name: "导入并校验" }).click();
  const link = section.getByRole("link", { name: "保存发行文件" });
  await link.waitFor();
  assert.equal(await link.getAttribute("href"), "/api/v1/updates/download/" + "cd".repeat(16));
  assert.equal(await link.getAttribute("download"), "vorn-server-1.0.6.tar.gz");
  assert.equal(await section.getByRole("button", { name: "安装并重启" }).count(), 0);

  const maintenance = page.getByRole("region", { name: "服务器维护" });
  await maintenance.getByText("准备升级时暂停接收新任务，已开始的任务可以完成。").waitFor();
  await maintenance.getByRole("button", { name: "进入维护" }).click();
  await maintenance.getByText("正在维护 · 2 项任务运行中 · 1 项待核验").waitFor();
  await maintenance.getByRole("button", { name: "刷新状态" }).waitFor();
  await maintenance.getByRole("button", { name: "恢复接收任务" }).click();
  await maintenance.getByRole("button", { name: "进入维护" }).waitFor();
});
