// Connection strings of the three syntaxes: generated from the dialog's fields, or parsed from a
// custom text into those fields with every secret taken out of the stored form.

export type Engine = "OceanBase" | "KingbaseES" | "openGauss";
export type Syntax = "url" | "mysql" | "keyvalue";

export interface Endpoint {
  host: string;
  port: number;
  username: string;
  database: string;
}

export interface Parsed extends Endpoint {
  password: string;
  // The text to store: the input without any password, token or secret parameter.
  sanitized: string;
}

export type ParseResult = { ok: true; value: Parsed } | { ok: false; error: string };

class ParseError extends Error {}
const fail = (message: string): never => {
  throw new ParseError(message);
};

export function syntaxOf(engine: Engine, mode: string): Syntax {
  if (engine !== "OceanBase") return "keyvalue";
  return mode.toLowerCase().includes("oracle") ? "url" : "mysql";
}

const bracketed = (host: string) => (host.includes(":") && !host.startsWith("[") ? "[" + host + "]" : host);

function quoteValue(v: string): string {
  if (v !== "" && !/[\s'\\]/.test(v)) return v;
  return "'" + v.replace(/['\\]/g, "\\$&") + "'";
}

export function generate(engine: Engine, mode: string, e: Endpoint): string {
  const host = bracketed(e.host);
  switch (syntaxOf(engine, mode)) {
    case "url":
      return (
        "jdbc:oceanbase://" + host.split("%").join("%25") + ":" + e.port + "/" +
        encodeURIComponent(e.database) + "?user=" + encodeURIComponent(e.username)
      );
    case "mysql":
      return e.username + "@tcp(" + host + ":" + e.port + ")/" + encodeURIComponent(e.database);
    default:
      return (
        "host=" + quoteValue(host) + " port=" + e.port + " user=" + quoteValue(e.username) +
        " dbname=" + quoteValue(e.database)
      );
  }
}

const SECRET_KEYS = new Set(["pwd", "passwd", "token", "accesstoken", "refreshtoken", "clientsecret"]);

export function isSecretKey(key: string): boolean {
  const k = key.toLowerCase().replace(/[_.-]/g, "");
  return k.endsWith("password") || k.endsWith("passphrase") || SECRET_KEYS.has(k);
}

function decode(text: string): string {
  try {
    return decodeURIComponent(text);
  } catch {
    return fail("连接串中的 URL 编码无效。");
  }
}

const PORT_ERROR = "端口必须是 1 至 65535 的整数。";

export function checkPort(text: string): number {
  if (!/^\d+$/.test(text)) fail(PORT_ERROR);
  const n = Number(text);
  if (n < 1 || n > 65535) fail(PORT_ERROR);
  return n;
}

function validIPv6(addr: string): boolean {
  let text = addr;
  // An embedded IPv4 tail counts as two groups.
  let tail = 0;
  const v4 = /^(.*:)(\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3})$/.exec(text);
  if (v4) {
    if (v4[2].split(".").some((p) => Number(p) > 255)) return false;
    text = v4[1].endsWith("::") ? v4[1] : v4[1].slice(0, -1);
    tail = 2;
  }
  const halves = text.split("::");
  if (halves.length > 2) return false;
  const groups = (s: string) => (s === "" ? [] : s.split(":"));
  const parts = halves.flatMap(groups);
  if (!parts.every((g) => /^[0-9A-Fa-f]{1,4}$/.test(g))) return false;
  const count = parts.length + tail;
  return halves.length === 2 ? count < 8 : count === 8;
}

function checkHost(host: string): string {
  if (host === "") fail("请输入主机地址。");
  // eslint-disable-next-line no-control-regex
  if (/[\s\x00-\x1f\x7f/\\?#@[\](),=%;]/.test(host)) fail("主机地址无效，且每条连接仅支持一个主机。");
  return host;
}

function checkIPv6(inner: string): string {
  const zoneAt = inner.indexOf("%");
  const addr = zoneAt < 0 ? inner : inner.slice(0, zoneAt);
  const zone = zoneAt < 0 ? null : inner.slice(zoneAt + 1);
  if (!validIPv6(addr) || (zone !== null && !/^[A-Za-z0-9_.-]+$/.test(zone))) fail("IPv6 地址无效。");
  return inner;
}

// "host", "host:port", "[v6]" or "[v6]:port"; the host comes back without brackets.
export function parseAddress(text: string, defaultPort: number): { host: string; port: number } {
  if (text.startsWith("[")) {
    const close = text.indexOf("]");
    if (close < 0) return fail("主机和端口格式无效。");
    const inner = text.slice(1, close);
    if (!inner.includes(":")) fail("方括号内应填写 IPv6 地址。");
    const rest = text.slice(close + 1);
    if (rest !== "" && !/^:\d*$/.test(rest)) fail("主机和端口格式无效。");
    return { host: checkIPv6(inner), port: rest === "" ? defaultPort : checkPort(rest.slice(1)) };
  }
  const colons = text.split(":").length - 1;
  if (colons > 1) fail("IPv6 地址应放在方括号内。");
  if (text.includes("]")) fail("方括号内应填写 IPv6 地址。");
  if (colons === 1) {
    const at = text.indexOf(":");
    return { host: checkHost(text.slice(0, at)), port: checkPort(text.slice(at + 1)) };
  }
  return { host: checkHost(text), port: defaultPort };
}

interface Pair {
  key: string;
  value: string;
  raw: string;
}

function queryPairs(query: string, plusIsBlank: boolean): Pair[] {
  if (query === "") return [];
  return query.split("&").map((raw) => {
    const at = raw.indexOf("=");
    if (at <= 0) return fail("查询参数应使用名称=值的格式。");
    const value = plusIsBlank ? raw.slice(at + 1).replace(/\+/g, " ") : raw.slice(at + 1);
    return { key: decode(raw.slice(0, at)), value: decode(value), raw };
  });
}

function lastOf(pairs: Pair[], ...keys: string[]): string | undefined {
  let found: string | undefined;
  for (const p of pairs) if (keys.includes(p.key.toLowerCase())) found = p.value;
  return found;
}

const keptQuery = (pairs: Pair[]) => {
  const kept = pairs.filter((p) => !isSecretKey(p.key)).map((p) => p.raw);
  return kept.length ? "?" + kept.join("&") : "";
};

function splitQuery(text: string): [string, string] {
  const at = text.indexOf("?");
  return at < 0 ? [text, ""] : [text.slice(0, at), text.slice(at + 1)];
}

const MYSQL_GROUP = /(^|@)tcp\(([^()]*)\)\//g;

function parseMySQL(text: string): Parsed {
  const groups = Array.from(text.matchAll(MYSQL_GROUP));
  if (groups.length !== 1 || text.split("tcp(").length !== 2) fail("OceanBase MySQL 模式请使用 user@tenant@tcp(主机:端口)/数据库。");
  const g = groups[0];
  const start = g.index ?? 0;
  const before = text.slice(0, start);
  const after = text.slice(start + g[0].length);
  const [dbRaw, query] = splitQuery(after);
  if (dbRaw.includes("/")) fail("数据库名称中的斜杠需使用 URL 编码。");
  const database = decode(dbRaw);
  const pairs = queryPairs(query, true);
  const colon = before.indexOf(":");
  const user = colon < 0 ? before : before.slice(0, colon);
  let password = colon < 0 ? "" : before.slice(colon + 1);
  if (colon < 0) password = lastOf(pairs, "password", "pwd") ?? "";
  const { host, port } = parseAddress(g[2], 3306);
  const userPart = start === 0 && g[1] === "" ? "" : user + "@";
  return {
    host,
    port,
    username: user,
    database,
    password,
    sanitized: userPart + "tcp(" + g[2] + ")/" + dbRaw + keptQuery(pairs),
  };
}

const URL_START = /^(jdbc:)?([A-Za-z][A-Za-z0-9+.-]*):\/\/(.*)$/s;
const SCHEMES: Record<Engine, string[]> = {
  OceanBase: ["oceanbase"],
  KingbaseES: ["kingbase", "kingbase8"],
  openGauss: ["postgresql", "postgres"],
};
const URL_PORTS: Record<Engine, number> = { OceanBase: 2881, KingbaseES: 54321, openGauss: 5432 };

function parseURL(engine: Engine, text: string): Parsed {
  const m = URL_START.exec(text);
  if (!m) return fail("数据库 URL 格式无效。");
  const scheme = m[2].toLowerCase();
  if (!SCHEMES[engine].includes(scheme)) fail("连接串协议与当前选择的数据库不匹配。");
  const rest = m[3];
  const end = rest.search(/[/?#]/);
  const authority = end < 0 ? rest : rest.slice(0, end);
  let tail = end < 0 ? "" : rest.slice(end);
  const hashAt = tail.indexOf("#");
  if (hashAt >= 0) tail = tail.slice(0, hashAt);
  const [pathRaw, query] = splitQuery(tail);
  const pairs = queryPairs(query, false);
  const at = authority.lastIndexOf("@");
  const userinfo = at < 0 ? "" : authority.slice(0, at);
  const hostport = authority.slice(at + 1);
  const colon = userinfo.indexOf(":");
  let user = decode(colon < 0 ? userinfo : userinfo.slice(0, colon));
  let password = colon < 0 ? "" : decode(userinfo.slice(colon + 1));
  let database = decode(pathRaw.replace(/^\//, ""));

  const pgFamily = engine !== "OceanBase";
  const qHost = pgFamily ? lastOf(pairs, "host") : undefined;
  const qPort = pgFamily ? lastOf(pairs, "port") : undefined;
  let address: { host: string; port: number };
  if (qHost !== undefined) {
    address = parseAddress(qHost, URL_PORTS[engine]);
  } else {
    address = parseAddress(hostport.split("%25").join("%"), URL_PORTS[engine]);
  }
  if (qPort !== undefined) address.port = checkPort(qPort);
  if (pgFamily) database = lastOf(pairs, "dbname") ?? database;
  user = lastOf(pairs, "user", "username") ?? user;
  password = lastOf(pairs, "password", "pwd") ?? password;

  const userRaw = colon < 0 ? userinfo : userinfo.slice(0, colon);
  return {
    host: address.host,
    port: address.port,
    username: user,
    database,
    password,
    sanitized: (m[1] ?? "") + m[2] + "://" + (at < 0 ? "" : userRaw + "@") + hostport + pathRaw + keptQuery(pairs),
  };
}

const KV_PORTS: Record<Engine, number> = { OceanBase: 3306, KingbaseES: 54321, openGauss: 5432 };

function parseKeyValue(engine: Engine, text: string): Parsed {
  const pairs: Pair[] = [];
  let i = 0;
  const n = text.length;
  const blank = (c: string) => /\s/.test(c);
  while (i < n) {
    while (i < n && blank(text[i])) i++;
    if (i >= n) break;
    const start = i;
    while (i < n && /[A-Za-z0-9_.-]/.test(text[i])) i++;
    const key = text.slice(start, i);
    if (key === "" || text[i] !== "=") fail("连接参数应使用名称=值的格式。");
    i++;
    let value = "";
    if (text[i] === "'") {
      i++;
      let closed = false;
      while (i < n) {
        const c = text[i];
        if (c === "\\") {
          if (i + 1 >= n) fail("连接参数中的转义不完整。");
          value += text[i + 1];
          i += 2;
        } else if (c === "'") {
          closed = true;
          i++;
          break;
        } else {
          value += c;
          i++;
        }
      }
      if (!closed || (i < n && !blank(text[i]))) fail("连接参数中的单引号未配对，或参数之间缺少空格。");
    } else {
      while (i < n && !blank(text[i])) {
        if (text[i] === "\\") {
          if (i + 1 >= n) fail("连接参数中的转义不完整。");
          value += text[i + 1];
          i += 2;
        } else {
          value += text[i];
          i++;
        }
      }
    }
    pairs.push({ key, value, raw: text.slice(start, i) });
  }
  const hostText = lastOf(pairs, "host") ?? "";
  const portText = lastOf(pairs, "port");
  const address = parseAddress(hostText, KV_PORTS[engine]);
  if (portText !== undefined) address.port = checkPort(portText);
  return {
    host: address.host,
    port: address.port,
    username: lastOf(pairs, "user", "username") ?? "",
    database: lastOf(pairs, "dbname", "database") ?? "",
    password: lastOf(pairs, "password", "pwd") ?? "",
    sanitized: pairs.filter((p) => !isSecretKey(p.key)).map((p) => p.raw).join(" "),
  };
}

export function parse(engine: Engine, mode: string, input: string): ParseResult {
  const text = input.trim();
  try {
    if (text === "") fail("请输入连接字符串。");
    if (text.includes("\u0000")) fail("连接串包含无效控制字符。");
    const syntax = syntaxOf(engine, mode);
    let value: Parsed;
    if (syntax === "url" || URL_START.test(text)) value = parseURL(engine, text);
    else if (syntax === "mysql") value = parseMySQL(text);
    else value = parseKeyValue(engine, text);
    return { ok: true, value };
  } catch (err) {
    return { ok: false, error: err instanceof ParseError ? err.message : "无法解析连接字符串。" };
  }
}
