// Databases and saved connections for the versions and rules scenarios, on the scripts/dbs servers.
import { spawnSync } from "node:child_process";

export const SERVERS = ["VORN_PG_PORT", "VORN_PG_SOCKET_DIR", "VORN_PG_PASSWORD", "VORN_MYSQL_PORT", "VORN_MYSQL_SOCKET", "VORN_MYSQL_PASSWORD"];

export function psqlIn(database, sql) {
  const r = spawnSync("psql", ["-q", "-v", "ON_ERROR_STOP=1", "-h", process.env.VORN_PG_SOCKET_DIR, "-p", process.env.VORN_PG_PORT, "-U", process.env.VORN_PG_USER || "postgres", "-d", database], { input: sql, encoding: "utf8" });
  if (r.status !== 0) throw new Error("psql: " + r.stderr);
}
export function mariadbIn(sql) {
  const r = spawnSync("mariadb", ["--no-defaults", "--socket=" + process.env.VORN_MYSQL_SOCKET, "-u", "root"], { input: sql, encoding: "utf8" });
  if (r.status !== 0) throw new Error("mariadb: " + r.stderr);
}

// A PostgreSQL database (as KingbaseES) and a MariaDB database (as OceanBase) of one name,
// dropped after the test.
export function databases(t, name, { pg = "", maria = "" } = {}) {
  psqlIn("postgres", `DROP DATABASE IF EXISTS ${name}; CREATE DATABASE ${name};`);
  if (pg) psqlIn(name, pg);
  mariadbIn(`DROP DATABASE IF EXISTS ${name}; CREATE DATABASE ${name}; USE ${name}; ${maria}`);
  t.after(() => {
    psqlIn("postgres", `DROP DATABASE IF EXISTS ${name} WITH (FORCE)`);
    mariadbIn(`DROP DATABASE IF EXISTS ${name}`);
  });
}

// Saves the two connections through the API from the page; resolves with them.
export async function saveConnections(page, database) {
  const kb = { id: "", name: "kb-" + database, engine: "KingbaseES", host: "127.0.0.1", port: Number(process.env.VORN_PG_PORT), username: process.env.VORN_PG_USER || "postgres", databases: [], defaultDatabase: "", version: "", mode: "", connectionString: "" };
  const ob = { ...kb, name: "ob-" + database, engine: "OceanBase", mode: "MySQL", port: Number(process.env.VORN_MYSQL_PORT), username: process.env.VORN_MYSQL_USER || "vorn" };
  return page.evaluate(
    async ({ list, database }) => {
      const out = [];
      for (const [connection, password] of list) {
        const r = await fetch("/api/v1/connections", { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify({ connection, password, database }) });
        if (!r.ok) throw new Error("save connection: " + (await r.text()));
        out.push(await r.json());
      }
      return out;
    },
    { list: [[kb, process.env.VORN_PG_PASSWORD], [ob, process.env.VORN_MYSQL_PASSWORD]], database },
  );
}

// One API call from the page, answered as JSON.
export function api(page, method, path, body) {
  return page.evaluate(
    async ({ method, path, body }) => {
      const init = { method, headers: {} };
      if (body !== undefined) {
        init.body = JSON.stringify(body);
        init.headers["Content-Type"] = "application/json";
      }
      const r = await fetch("/api/v1" + path, init);
      return { status: r.status, body: await r.json().catch(() => null) };
    },
    { method, path, body },
  );
}
