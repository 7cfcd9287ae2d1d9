// The shell, signing in and settings against the real program in chromium.
import assert from "node:assert/strict";
import path from "node:path";
import { pathToFileURL } from "node:url";
import { accountsFile, axeFindings, missing, openBrowser, sourceDir, startProgram, tempDir, tokenFile, scenario } from "./harness.mjs";

const skip = missing() || false;

scenario("open mode: routes, titles, theme, dialog focus and accessibility", { skip }, async (t) => {
  const { url } = await startProgram(t);
  const { context } = await openBrowser(t, { colorScheme: "light" });
  const page = await context.newPage();
  await page.goto(url + "/#/nowhere");
  await page.getByRole("heading", { name: "同步", level: 1 }).waitFor();
  await page.waitForFunction((title) => document.title === title, "Vorn · 同步");
  assert.match(page.url(), /#\/sync$/);
  assert.equal(await page.locator("#vorn-unsupported").count(), 0);
  assert.equal(await page.locator("html").getAttribute("lang"), "zh-CN");

  for (const [label, hash] of [["版本", "versions"], ["规则", "rules"], ["设置", "settings"]]) {
    await page.getByRole("link", { name: label }).click();
    await page.getByRole("heading", { name: label, level: 1 }).waitFor();
    // The title follows the page shown a moment after its heading.
    await page.waitForFunction((title) => document.title === title, "Vorn · " + label);
    assert.match(page.url(), new RegExp("#/" + hash + "$"));
    assert.deepEqual(await axeFindings(page), [], label);
  }
  // A dialog closes with Escape and gives the focus back.
  await page.getByRole("link", { name: "设置" }).click();
  await page.getByRole("button", { name: "管理连接" }).click();
  await page.getByRole("dialog", { name: "管理连接" }).waitFor();
  assert.deepEqual(await axeFindings(page), [], "connection manager");
  await page.keyboard.press("Escape");
  assert.equal(await page.getByRole("dialog").count(), 0);
  assert.equal(await page.evaluate(() => document.activeElement && document.activeElement.textContent), "管理连接", "focus returns to the opener");

  // Theme: "system" follows the emulated scheme live; a choice is kept in local storage.
  assert.equal(await page.locator("html").getAttribute("data-theme"), "light");
  await page.emulateMedia({ colorScheme: "dark" });
  await page.waitForFunction(() => document.documentElement.getAttribute("data-theme") === "dark");
  const light = page.getByRole("radio", { name: "浅色" });
  await page.getByRole("radio", { name: "跟随系统" }).focus();
  await page.keyboard.press("ArrowRight");
  assert.equal(await light.getAttribute("aria-checked"), "true");
  await page.waitForFunction(() => document.documentElement.getAttribute("data-theme") === "light");
  await page.keyboard.press("End");
  assert.equal(await page.getByRole("radio", { name: "深色" }).getAttribute("aria-checked"), "true");
  await page.keyboard.press("Home");
  await page.reload();
  await page.getByRole("heading", { name: "设置", level: 1 }).waitFor();
  assert.equal(await page.evaluate(() => localStorage.getItem("vorn.theme")), "system");

  // The open local mode never shows the login form; the update section reads the program's
  // status.
  const updates = page.getByRole("region", { name: "软件更新" });
  await updates.getByText(/^当前版本 /).waitFor();
  assert.equal(await page.getByText("登录 Vorn").count(), 0);
  assert.equal(await page.getByText("共享管理口令").count(), 1);
});

scenario("token mode: login, wrong token, other tabs, expiry", { skip }, async (t) => {
  const dir = tempDir("token");
  const token = "correct-horse-battery";
  const { url } = await startProgram(t, { args: ["--access-token-file", tokenFile(dir, token)] });
  const { context } = await openBrowser(t);
  const page = await context.newPage();
  await page.goto(url + "/#/settings");
  await page.getByRole("heading", { name: "登录 Vorn" }).waitFor();
  assert.equal(await page.getByLabel("账号").count(), 0);
  const submit = page.getByRole("button", { name: "登录" });
  assert.equal(await submit.isDisabled(), true);
  assert.deepEqual(await axeFindings(page), [], "login form");

  // By keyboard alone.
  await page.getByLabel("访问口令").focus();
  await page.keyboard.type("wrong-token-here");
  await page.keyboard.press("Enter");
  await page.getByRole("alert").waitFor();
  assert.notEqual((await page.getByRole("alert").textContent()).trim(), "");

  const other = await context.newPage();
  await other.goto(url + "/#/rules");
  await other.getByRole("heading", { name: "登录 Vorn" }).waitFor();

  await page.getByLabel("访问口令").fill(token);
  await page.keyboard.press("Enter");
  await page.getByRole("heading", { name: "设置", level: 1 }).waitFor();
  assert.equal(await page.getByLabel("访问口令").count(), 0);
  // The other tab was on the login form, so it stays; once loaded it reloads on a change.
  await other.reload();
  await other.getByRole("heading", { name: "规则", level: 1 }).waitFor();

  const reloaded = other.waitForEvent("load");
  await page.getByRole("button", { name: "退出登录" }).click();
  await reloaded;
  await page.getByRole("heading", { name: "登录 Vorn" }).waitFor();
  await other.getByRole("heading", { name: "登录 Vorn" }).waitFor();

  // Cookies cleared: the next request finds the session gone and shows the form.
  await page.getByLabel("访问口令").fill(token);
  await page.keyboard.press("Enter");
  await page.getByRole("heading", { name: "设置", level: 1 }).waitFor();
  await page.getByRole("region", { name: "软件更新" }).getByText(/^当前版本 /).waitFor();
  await other.reload();
  await other.getByRole("heading", { name: "规则", level: 1 }).waitFor();
  await context.clearCookies();
  await page.getByRole("button", { name: "管理连接" }).click();
  await page.getByRole("button", { name: "新建连接" }).click();
  await page.getByLabel("主机").fill("127.0.0.1");
  await page.getByLabel("用户名").fill("u");
  await page.getByLabel("初始数据库").fill("d");
  await page.getByRole("button", { name: "测试连接" }).click();
  await page.getByRole("heading", { name: "登录 Vorn" }).waitFor();

  // A login here reloads the other tab, which had loaded its workspace.
  const otherReloads = other.waitForEvent("load");
  await page.getByLabel("访问口令").fill(token);
  await page.keyboard.press("Enter");
  await otherReloads;
  await other.getByRole("heading", { name: "规则", level: 1 }).waitFor();
});

scenario("accounts mode: account field, role labels, no update actions for a viewer", { skip }, async (t) => {
  const dir = tempDir("accounts");
  const accounts = [
    { username: "ada", role: "admin", token: "ada-token-123456" },
    { username: "vic", role: "viewer", token: "vic-token-123456" },
  ];
  const { url } = await startProgram(t, { edition: "server", args: ["--accounts-file", accountsFile(dir, accounts)] });
  const { context } = await openBrowser(t);
  const page = await context.newPage();
  await page.goto(url + "/#/settings");
  await page.getByRole("heading", { name: "登录 Vorn" }).waitFor();
  const submit = page.getByRole("button", { name: "登录" });
  await page.getByLabel("访问口令").fill("vic-token-123456");
  assert.equal(await submit.isDisabled(), true, "an empty account keeps the form closed");
  await page.getByLabel("账号").fill("  vic ");
  await submit.click();
  await page.getByText("查看员").waitFor();
  await page.getByRole("region", { name: "软件更新" }).getByText(/^当前版本 /).waitFor();
  assert.equal(await page.getByRole("button", { name: "检查更新" }).count(), 0);
  assert.equal(await page.getByLabel("签名清单").count(), 0);

  await page.getByRole("button", { name: "退出登录" }).click();
  await page.getByRole("heading", { name: "登录 Vorn" }).waitFor();
  await page.getByLabel("账号").fill("ada");
  await page.getByLabel("访问口令").fill("ada-token-123456");
  await page.keyboard.press("Enter");
  await page.getByText("管理员").waitFor();
  assert.equal(await page.locator(".username").textContent(), "ada");
  assert.deepEqual(await axeFindings(page), [], "settings of an admin");
});

scenario("without the backend flag: opened from a file, nothing is sent", { skip }, async (t) => {
  const { context } = await openBrowser(t);
  const page = await context.newPage();
  const sent = [];
  page.on("request", (r) => {
    if (!r.url().startsWith("file:")) sent.push(r.url());
  });
  await page.goto(pathToFileURL(path.join(sourceDir, "frontend/dist/index.html")).href + "#/rules");
  await page.getByRole("heading", { name: "规则", level: 1 }).waitFor();
  await page.waitForFunction((title) => document.title === title, "Vorn · 规则");
  await page.getByRole("button", { name: "新建规则集" }).waitFor();
  await page.getByRole("link", { name: "设置" }).click();
  // The demonstration workspace's sample: two connections per engine.
  await page.getByText("已保存 6 个连接").waitFor();
  assert.deepEqual(sent, []);
});
