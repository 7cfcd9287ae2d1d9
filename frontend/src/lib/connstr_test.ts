import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { Engine, generate, parse } from "./connstr";

describe("generating connection strings", () => {
  const cases: { engine: Engine; mode: string; host: string; port: number; username: string; database: string; want: string }[] = [
    { engine: "OceanBase", mode: "MySQL", host: "db.local", port: 2881, username: "root@sys", database: "a b/c", want: "root@sys@tcp(db.local:2881)/a%20b%2Fc" },
    { engine: "OceanBase", mode: "MySQL", host: "::1", port: 2881, username: "u", database: "d", want: "u@tcp([::1]:2881)/d" },
    { engine: "OceanBase", mode: "ORACLE", host: "fe80::1%eth0", port: 2881, username: "a@b c", database: "d/é", want: "jdbc:oceanbase://[fe80::1%25eth0]:2881/d%2F%C3%A9?user=a%40b%20c" },
    { engine: "KingbaseES", mode: "", host: "h", port: 54321, username: "o'k\\x", database: "", want: "host=h port=54321 user='o\\'k\\\\x' dbname=''" },
    { engine: "openGauss", mode: "A", host: "::1", port: 5432, username: "two words", database: "postgres", want: "host=[::1] port=5432 user='two words' dbname=postgres" },
  ];
  for (const c of cases)
    test(c.engine + " " + c.mode + " " + c.host, () => {
      assert.equal(generate(c.engine, c.mode, c), c.want);
    });

  test("generated strings parse back to their fields", () => {
    for (const c of cases.filter((x) => x.database !== "")) {
      const r = parse(c.engine, c.mode, generate(c.engine, c.mode, c));
      assert.ok(r.ok, c.want);
      if (!r.ok) continue;
      assert.deepEqual([r.value.host, r.value.port, r.value.username, r.value.database], [c.host, c.port, c.username, c.database], c.want);
    }
  });
});

describe("parsing connection strings", () => {
  type Want = { host?: string; port?: number; username?: string; database?: string; password?: string; sanitized?: string; error?: string };
  const cases: { name: string; engine: Engine; mode?: string; text: string; want: Want }[] = [
    // MySQL syntax
    { name: "mysql password in the user information", engine: "OceanBase", text: "root@sys:s3cr:et@tcp(10.0.0.1:2881)/app?timeout=5s&password=q", want: { host: "10.0.0.1", port: 2881, username: "root@sys", database: "app", password: "s3cr:et", sanitized: "root@sys@tcp(10.0.0.1:2881)/app?timeout=5s" } },
    { name: "mysql password in the query, plus as blank", engine: "OceanBase", text: "u@tcp(h)/d%2Fx?pwd=a+b&tls=true", want: { host: "h", port: 3306, database: "d/x", password: "a b", sanitized: "u@tcp(h)/d%2Fx?tls=true" } },
    { name: "mysql without a tcp group", engine: "OceanBase", text: "u@h:2881/d", want: { error: "OceanBase MySQL 模式请使用 user@tenant@tcp(主机:端口)/数据库。" } },
    { name: "mysql with two tcp groups", engine: "OceanBase", text: "u@tcp(a:1)/d@tcp(b:2)/e", want: { error: "OceanBase MySQL 模式请使用 user@tenant@tcp(主机:端口)/数据库。" } },
    { name: "mysql slash in the database", engine: "OceanBase", text: "u@tcp(h:1)/a/b", want: { error: "数据库名称中的斜杠需使用 URL 编码。" } },
    { name: "mysql bad query", engine: "OceanBase", text: "u@tcp(h:1)/a?x", want: { error: "查询参数应使用名称=值的格式。" } },
    { name: "mysql bad encoding", engine: "OceanBase", text: "u@tcp(h:1)/a%zz", want: { error: "连接串中的 URL 编码无效。" } },
    // URL syntax
    { name: "url in oracle mode", engine: "OceanBase", mode: "Oracle", text: "jdbc:oceanbase://u:p%40w@[fe80::1%25en0]/db?user=v&connectTimeout=3", want: { host: "fe80::1%en0", port: 2881, username: "v", database: "db", password: "p@w", sanitized: "jdbc:oceanbase://u@[fe80::1%25en0]/db?user=v&connectTimeout=3" } },
    { name: "url query wins for the postgres family", engine: "openGauss", text: "postgresql://a:b@ignored:1/x?host=real&port=6000&dbname=y&password=c&sslmode=require", want: { host: "real", port: 6000, username: "a", database: "y", password: "c", sanitized: "postgresql://a@ignored:1/x?host=real&port=6000&dbname=y&sslmode=require" } },
    { name: "url default port of KingbaseES", engine: "KingbaseES", text: "jdbc:kingbase8://h/db", want: { host: "h", port: 54321, database: "db" } },
    { name: "url scheme of another engine", engine: "KingbaseES", text: "postgresql://h/db", want: { error: "连接串协议与当前选择的数据库不匹配。" } },
    { name: "oracle mode needs a url", engine: "OceanBase", mode: "oracle", text: "host=h", want: { error: "数据库 URL 格式无效。" } },
    // key-value syntax
    { name: "key-value with quotes and escapes", engine: "openGauss", text: "host=h port=5433 user='a \\'b' dbname=x\\ y pwd=z client_secret=s sslmode=disable", want: { host: "h", port: 5433, username: "a 'b", database: "x y", password: "z", sanitized: "host=h port=5433 user='a \\'b' dbname=x\\ y sslmode=disable" } },
    { name: "key-value last key wins", engine: "KingbaseES", text: "host=a host=b database=d username=u", want: { host: "b", port: 54321, username: "u", database: "d" } },
    { name: "key-value without =", engine: "openGauss", text: "host h", want: { error: "连接参数应使用名称=值的格式。" } },
    { name: "key-value trailing backslash", engine: "openGauss", text: "host=h user=a\\", want: { error: "连接参数中的转义不完整。" } },
    { name: "key-value unpaired quote", engine: "openGauss", text: "host=h user='a", want: { error: "连接参数中的单引号未配对，或参数之间缺少空格。" } },
    { name: "key-value quote without a blank after it", engine: "openGauss", text: "host=h user='a'port=1", want: { error: "连接参数中的单引号未配对，或参数之间缺少空格。" } },
    // general and host rules
    { name: "empty", engine: "openGauss", text: "   ", want: { error: "请输入连接字符串。" } },
    { name: "NUL", engine: "openGauss", text: "host=a\u0000", want: { error: "连接串包含无效控制字符。" } },
    { name: "port 0", engine: "KingbaseES", text: "host=a port=0", want: { error: "端口必须是 1 至 65535 的整数。" } },
    { name: "port too large", engine: "OceanBase", text: "u@tcp(h:65536)/d", want: { error: "端口必须是 1 至 65535 的整数。" } },
    { name: "unbracketed IPv6", engine: "openGauss", text: "host=fe80::1", want: { error: "IPv6 地址应放在方括号内。" } },
    { name: "brackets around no IPv6", engine: "openGauss", text: "host=[db]", want: { error: "方括号内应填写 IPv6 地址。" } },
    { name: "text after the bracket", engine: "OceanBase", text: "u@tcp([::1]x)/d", want: { error: "主机和端口格式无效。" } },
    { name: "bad IPv6 zone", engine: "openGauss", text: "host=[fe80::1%en/0]", want: { error: "IPv6 地址无效。" } },
    { name: "bad IPv6", engine: "openGauss", text: "host=[1:2:3]", want: { error: "IPv6 地址无效。" } },
    { name: "two hosts", engine: "openGauss", text: "host=a,b", want: { error: "主机地址无效，且每条连接仅支持一个主机。" } },
    { name: "no host", engine: "openGauss", text: "port=1", want: { error: "请输入主机地址。" } },
  ];
  for (const c of cases)
    test(c.name, () => {
      const r = parse(c.engine, c.mode ?? "", c.text);
      if (c.want.error) {
        assert.deepEqual(r, { ok: false, error: c.want.error });
        return;
      }
      assert.ok(r.ok, r.ok ? "" : r.error);
      if (!r.ok) return;
      for (const [k, v] of Object.entries(c.want)) assert.equal(r.value[k as keyof typeof r.value], v, k);
      assert.ok(!/s3cr|pwd=|password=|client_secret/.test(r.value.sanitized), "a secret stays in " + r.value.sanitized);
    });
});
