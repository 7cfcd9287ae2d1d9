// Connections to the scripts/dbs servers: PostgreSQL as KingbaseES, MariaDB as OceanBase.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { axeFindings, mariadb, missing, openBrowser, psql, startProgram, scenario } from "./harness.mjs";

const skip = missing(["VORN_PG_PORT", "VORN_PG_SOCKET_DIR", "VORN_MYSQL_PORT", "VORN_MYSQL_SOCKET"]) || false;

scenario("connections: required fields, tests, save, custom string, edit, delete, no password anywhere", { skip }, async (t) => {
  const suffix = String(process.pid);
  const kb = { user: "ui_kb_" + suffix, password: "kb-Secret-" + suffix };
  const ob = { user: "ui_ob_" + suffix, password: "ob-Secret-" + suffix };
  psql(`CREATE ROLE ${kb.user} LOGIN PASSWORD '${kb.password}'`);
  psql(`CREATE DATABASE ${kb.user} OWNER ${kb.user}`);
  mariadb(`CREATE DATABASE ${ob.user}; CREATE USER '${ob.user}'@'127.0.0.1' IDENTIFIED BY '${ob.password}'; GRANT ALL ON ${ob.user}.* TO '${ob.user}'@'127.0.0.1'`);
  t.after(() => {
    psql(`DROP DATABASE IF EXISTS ${kb.user}`);
    psql(`DROP ROLE IF EXISTS ${kb.user}`);
    mariadb(`DROP DATABASE IF EXISTS ${ob.user}; DROP USER IF EXISTS '${ob.user}'@'127.0.0.1'`);
  });

  const { url, dataDir } = await startProgram(t);
  const { context } = await openBrowser(t);
  const page = await context.newPage();
  const replies = [];
  page.on("response", async (r) => {
    if (r.url().includes("/api/v1/")) replies.push(await r.text().catch(() => ""));
  });
  const confirms = [];
  let answer = true;
  page.on("dialog", async (d) => {
    confirms.push(d.message());
    if (answer) await d.accept();
    else await d.dismiss();
  });

  await page.goto(url + "/#/sync");
  await page.getByRole("button", { name: "新建连接" }).click();
  const dialog = page.getByRole("dialog", { name: "新建连接" });
  await dialog.waitFor();
  assert.deepEqual(await axeFindings(page), [], "connection dialog");

  // Required fields, each message tied to its field.
  await page.getByLabel("端口").fill("0");
  await dialog.getByRole("button", { name: "保存连接" }).click();
  for (const [label, message] of [["主机", "请输入主机地址"], ["端口", "请输入 1–65535 的端口"], ["用户名", "请输入用户名"], ["初始数据库", "请填写初始数据库"]]) {
    const field = page.getByLabel(label, { exact: true });
    assert.equal(await field.getAttribute("aria-invalid"), "true", label);
    const id = await field.getAttribute("aria-describedby");
    assert.equal((await page.locator("#" + id).textContent()).trim(), message);
  }

  // OceanBase on MariaDB, by keyboard: a wrong password, then the right one.
  await page.getByLabel("名称").fill("ob-ui");
  await page.getByLabel("主机").fill("127.0.0.1");
  await page.getByLabel("端口").fill(process.env.VORN_MYSQL_PORT);
  await page.getByLabel("用户名").fill(ob.user);
  await page.getByLabel("密码", { exact: true }).fill("wrong-" + ob.password);
  await page.getByLabel("初始数据库").fill(ob.user);
  await dialog.getByRole("button", { name: "测试连接" }).focus();
  await page.keyboard.press("Enter");
  const alert = dialog.getByRole("alert");
  await alert.waitFor();
  assert.match(await alert.textContent(), /数据库/);
  await page.getByLabel("密码", { exact: true }).fill(ob.password);
  await dialog.getByRole("button", { name: "测试连接" }).click();
  await dialog.getByText(/^连接成功 · /).waitFor();
  await dialog.getByRole("button", { name: "保存连接" }).click();
  await page.getByRole("status").getByText("已保存连接「ob-ui」").waitFor();
  assert.equal(await page.getByRole("dialog").count(), 0);

  // KingbaseES on PostgreSQL through a custom string that carries the password.
  await page.getByRole("button", { name: "管理连接" }).click();
  await page.getByRole("dialog", { name: "管理连接" }).getByRole("button", { name: "新建连接" }).click();
  await page.getByLabel("名称").fill("kb-ui");
  await page.getByLabel("数据库类型").selectOption("KingbaseES");
  await page.getByLabel("自定义").check();
  const custom = `host=127.0.0.1 port=${process.env.VORN_PG_PORT} user=${kb.user} password=${kb.password} dbname=${kb.user} sslmode=disable`;
  await page.getByLabel("连接参数").fill(custom);
  await page.getByLabel("连接参数").blur();
  assert.equal(await page.getByLabel("主机").inputValue(), "127.0.0.1");
  assert.equal(await page.getByLabel("用户名").inputValue(), kb.user);
  assert.equal(await page.getByLabel("密码", { exact: true }).inputValue(), kb.password);
  assert.ok(!(await page.getByLabel("连接参数").inputValue()).includes(kb.password));
  await page.getByRole("button", { name: "测试连接" }).click();
  await page.getByRole("dialog", { name: "新建连接" }).getByText(/^连接成功 · /).waitFor();
  await page.getByRole("button", { name: "保存连接" }).click();
  await page.getByRole("dialog", { name: "管理连接" }).getByText("kb-ui").waitFor();

  // Edit with the dirty question: kept open once, then left.
  await page.getByRole("button", { name: "编辑连接「ob-ui」" }).click();
  await page.getByLabel("名称").fill("ob-ui-renamed");
  answer = false;
  await page.keyboard.press("Escape");
  assert.equal(await page.getByRole("dialog", { name: "编辑连接" }).count(), 1);
  answer = true;
  await page.keyboard.press("Escape");
  await page.getByRole("dialog", { name: "管理连接" }).waitFor();
  assert.deepEqual(confirms, ["放弃未保存的修改？", "放弃未保存的修改？"]);

  await page.getByRole("button", { name: "删除连接「kb-ui」" }).click();
  await page.getByRole("status").getByText("已删除连接「kb-ui」").waitFor();
  assert.equal(await page.getByRole("dialog", { name: "管理连接" }).getByText("kb-ui").count(), 0);
  await page.keyboard.press("Escape");

  // A page keeps its state while another is shown.
  await page.getByLabel("来源连接").selectOption({ label: "ob-ui · OceanBase" });
  await page.getByRole("link", { name: "设置" }).click();
  await page.getByText("已保存 1 个连接").waitFor();
  await page.getByRole("link", { name: "同步" }).click();
  assert.equal(await page.locator("#sync-source-connection option:checked").textContent(), "ob-ui · OceanBase");

  const stored = fs.readFileSync(path.join(dataDir, "workspace.json"), "utf8");
  for (const secret of [kb.password, ob.password]) {
    assert.ok(!stored.includes(secret), "workspace.json holds a password");
    assert.ok(!replies.some((r) => r.includes(secret)), "a reply holds a password");
  }
  assert.ok(replies.length > 4);
});
