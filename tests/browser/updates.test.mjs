// The update and maintenance sections. The program does not answer the update endpoints yet, so
// their answers are given to the page here, in the forms the endpoints are to have.
import assert from "node:assert/strict";
import { axeFindings, missing, openBrowser, startProgram, scenario } from "./harness.mjs";

const skip = missing() || false;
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

scenario("updates: version line, offline import, install, automatic check", { skip }, async (t) => {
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

scenario("server edition: a saved release and the maintenance states", { skip }, async (t) => {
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
