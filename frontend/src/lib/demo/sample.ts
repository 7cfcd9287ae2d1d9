// The demonstration workspace: two connections per engine with catalogs and rows, the built-in
// rule sets of the six directions, one user rule set and one history record.
import type { Connection } from "../../client";
import type { PackageTable } from "./package";

export const DEMO_KEY = "vorn.mock-workspace.v1";

export interface DemoSchema {
  name: string;
  tables: PackageTable[];
}
export interface DemoDatabase {
  name: string;
  schemas: DemoSchema[];
}
export interface DemoWorkspace {
  format: "vorn.mock-workspace";
  version: 1;
  connections: Connection[];
  catalogs: Record<string, DemoDatabase[]>;
  ruleSets: Record<string, unknown>[];
  history: Record<string, unknown>[];
}

export const ENGINE_FACTS: Record<string, { version: string; mode: string; port: number; schema: (db: string) => string }> = {
  OceanBase: { version: "4.2.1", mode: "MySQL", port: 2881, schema: (db) => db },
  KingbaseES: { version: "V009R001C002", mode: "pg", port: 54321, schema: () => "public" },
  openGauss: { version: "5.0.1", mode: "PG", port: 5432, schema: () => "public" },
};

const TYPES: Record<string, Record<string, string>> = {
  OceanBase: { id: "int", short: "varchar(64)", long: "varchar(128)", money: "decimal(12,2)", time: "datetime", text: "text" },
  KingbaseES: { id: "integer", short: "character varying(64)", long: "character varying(128)", money: "numeric(12,2)", time: "timestamp without time zone", text: "text" },
  openGauss: { id: "integer", short: "character varying(64)", long: "character varying(128)", money: "numeric(12,2)", time: "timestamp without time zone", text: "text" },
};

function table(engine: string, name: string, cols: [string, string, boolean][], rows: Record<string, unknown>[], comment = ""): PackageTable {
  const t = TYPES[engine];
  return {
    name,
    comment,
    kind: "table",
    columns: cols.map(([n, kind, nullable], i) => ({ name: n, type: t[kind] ?? kind, nullable, ...(i === 0 ? { primaryKey: true } : {}) })),
    indexes: [{ name: engine === "OceanBase" ? "PRIMARY" : name + "_pkey", columns: [cols[0][0]], unique: true, primary: true }],
    rows,
    includeStructure: true,
    includeData: true,
  };
}

const customers = [
  { id: 1, name: "张三", email: "zhangsan@example.com", note: "老客户" },
  { id: 2, name: "李四", email: "lisi@example.com", note: null },
  { id: 3, name: "王五", email: "wangwu@example.com", note: "月结" },
  { id: 4, name: "赵六", email: "zhaoliu@example.com", note: null },
];
const orders = [
  { id: 101, customer_id: 1, amount: 199.5, created_at: "2026-01-05 10:20:00" },
  { id: 102, customer_id: 2, amount: 86, created_at: "2026-01-06 09:00:00" },
  { id: 103, customer_id: 3, amount: 1200, created_at: "2026-01-07 15:45:00" },
];

function catalogFor(engine: string, production: boolean): DemoDatabase[] {
  const db = production ? "shop" : "shop_test";
  const cust = production
    ? table(engine, "customers", [["id", "id", false], ["name", "short", false], ["email", "long", true], ["note", "text", true]], customers, "客户")
    : table(engine, "customers", [["id", "id", false], ["name", "short", false], ["email", "short", true]], customers.slice(0, 2).map((c) => ({ id: c.id, name: c.id === 2 ? "李四（旧）" : c.name, email: c.email })), "客户");
  const tables = production ? [cust, table(engine, "orders", [["id", "id", false], ["customer_id", "id", false], ["amount", "money", false], ["created_at", "time", true]], orders, "订单")] : [cust];
  const view: PackageTable = { name: "recent_orders", comment: "", kind: "view", columns: [{ name: "id", type: TYPES[engine].id, nullable: true }], indexes: [], rows: [], includeStructure: true, includeData: false, definition: "SELECT id FROM orders" };
  if (production) tables.push(view);
  return [{ name: db, schemas: [{ name: ENGINE_FACTS[engine].schema(db), tables }] }];
}

const MAPPINGS: Record<string, [string, string][]> = {
  "OceanBase>PG": [["int", "integer"], ["bigint", "bigint"], ["tinyint", "smallint"], ["varchar", "character varying"], ["char", "character"], ["decimal", "numeric"], ["datetime", "timestamp without time zone"], ["text", "text"], ["double", "double precision"]],
  "PG>OceanBase": [["integer", "int"], ["bigint", "bigint"], ["smallint", "smallint"], ["character varying", "varchar"], ["character", "char"], ["numeric", "decimal"], ["timestamp without time zone", "datetime"], ["text", "text"], ["boolean", "tinyint(1)"], ["double precision", "double"]],
  "PG>PG": [["integer", "integer"], ["bigint", "bigint"], ["smallint", "smallint"], ["character varying", "character varying"], ["numeric", "numeric"], ["timestamp without time zone", "timestamp without time zone"], ["text", "text"], ["boolean", "boolean"]],
};
const family = (e: string) => (e === "OceanBase" ? "OceanBase" : "PG");
const ENGINES = ["OceanBase", "KingbaseES", "openGauss"];

export function builtInSets(): Record<string, unknown>[] {
  const out: Record<string, unknown>[] = [];
  for (const s of ENGINES)
    for (const t of ENGINES) {
      if (s === t) continue;
      const list = MAPPINGS[family(s) + ">" + family(t)];
      out.push({
        id: "built-in-" + s.toLowerCase() + "-" + t.toLowerCase(),
        name: s + " → " + t + " 内置规则",
        sourceEngine: s,
        targetEngine: t,
        builtIn: true,
        sourceVersion: "",
        targetVersion: "",
        mode: "",
        description: "常用类型的内置转换。",
        mappings: list.map(([a, b], i) => ({ id: "m" + (i + 1), sourceType: a, condition: "", targetType: b, parameters: "inherit" })),
      });
    }
  return out;
}

export function sampleWorkspace(): DemoWorkspace {
  const connections: Connection[] = [];
  const catalogs: Record<string, DemoDatabase[]> = {};
  for (const engine of ENGINES)
    for (const production of [true, false]) {
      const id = "demo-" + engine.toLowerCase() + (production ? "-prod" : "-test");
      const db = production ? "shop" : "shop_test";
      const f = ENGINE_FACTS[engine];
      connections.push({
        id,
        name: "示例 " + engine + (production ? " 生产" : " 测试"),
        engine,
        host: (production ? "prod" : "test") + "." + engine.toLowerCase() + ".example",
        port: f.port,
        username: "demo",
        databases: [db],
        defaultDatabase: db,
        version: f.version,
        mode: f.mode,
        connectionString: "",
      } as Connection);
      catalogs[id] = catalogFor(engine, production);
    }
  const user = {
    id: "demo-user-rule",
    name: "金额保留四位小数",
    sourceEngine: "OceanBase",
    targetEngine: "KingbaseES",
    builtIn: false,
    sourceVersion: "",
    targetVersion: "",
    mode: "",
    description: "示例自定义规则。",
    mappings: [{ id: "u1", sourceType: "decimal", condition: "", targetType: "numeric", parameters: "fixed", fixedParameters: "14,4", note: "金额统一四位小数" }],
  };
  const history = [
    {
      id: "demo-history-1",
      actor: "demo",
      label: "示例 KingbaseES 生产",
      kind: "structure",
      source: "示例 KingbaseES 生产 / shop",
      target: "示例 KingbaseES 测试 / shop_test.public",
      createdAt: "2026-01-08T08:00:00.000000000Z",
      status: "success",
      applied: 1,
      skipped: 0,
      rowsInserted: 0,
      rowsUpdated: 0,
      results: [{ table: "customers", writeMode: "", status: "applied", message: "已应用并读回核验", inserts: 0, updates: 0, structure: true }],
      sourceCapturedAt: "2026-01-08T07:59:00.000000000Z",
    },
  ];
  return { format: "vorn.mock-workspace", version: 1, connections, catalogs, ruleSets: [user], history };
}
