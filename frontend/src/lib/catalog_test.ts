import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { Catalogs, DbDatabase, mergeCatalog } from "./catalog";
import { ApiError, Request } from "./request";

const col = [{ name: "id", type: "int" }];
const known: DbDatabase[] = [
  {
    name: "app",
    schemas: [
      { name: "public", tables: [{ name: "t", kind: "table", comment: "old", columns: col }, { name: "v", kind: "view", columns: col }] },
      { name: "audit", tables: [] },
    ],
  },
];

describe("merging a catalog reply", () => {
  const cases: { name: string; reply: DbDatabase[]; asked?: string; want: DbDatabase[] }[] = [
    {
      name: "a new database is added",
      reply: [{ name: "other", schemas: [{ name: "s", tables: [] }] }],
      want: [...known, { name: "other", schemas: [{ name: "s", tables: [] }] }],
    },
    {
      name: "a schema without tables does not wipe the known one",
      reply: [{ name: "app", schemas: [{ name: "public", tables: [] }, { name: "new", tables: [] }] }],
      want: [{ name: "app", schemas: [...known[0].schemas, { name: "new", tables: [] }] }],
    },
    {
      name: "a schema with tables replaces it, keeping loaded columns of the same name and kind",
      reply: [{ name: "app", schemas: [{ name: "public", tables: [{ name: "t", kind: "table", comment: "new", columns: [] }, { name: "v", kind: "table", columns: [] }] }] }],
      want: [
        {
          name: "app",
          schemas: [
            { name: "public", tables: [{ name: "t", kind: "table", comment: "new", columns: col }, { name: "v", kind: "table", columns: [] }] },
            { name: "audit", tables: [] },
          ],
        },
      ],
    },
    {
      name: "the schema asked for is replaced even when empty",
      reply: [{ name: "app", schemas: [{ name: "public", tables: [] }] }],
      asked: "public",
      want: [{ name: "app", schemas: [{ name: "public", tables: [] }, { name: "audit", tables: [] }] }],
    },
  ];
  for (const c of cases)
    test(c.name, () => {
      const before = JSON.stringify(known);
      assert.deepEqual(mergeCatalog(known, c.reply, c.asked), c.want);
      assert.equal(JSON.stringify(known), before, "the known tree was changed in place");
    });
});

describe("catalog reads", () => {
  // Requests wait until released, so the test decides what happens meanwhile.
  function fixture() {
    const calls: string[] = [];
    const waiting: ((v: unknown) => void)[] = [];
    const request = ((method: string, path: string) => {
      calls.push(method + " " + path);
      return new Promise<unknown>((resolve) => waiting.push(resolve));
    }) as Request;
    return { calls, waiting, catalogs: new Catalogs(request) };
  }

  test("one request per URL, and a reply for a replaced connection is dropped", async () => {
    const { calls, waiting, catalogs } = fixture();
    const conn = { id: "c1" };
    const a = catalogs.read(conn, "app");
    const b = catalogs.read(conn, "app");
    assert.equal(calls.length, 1);
    catalogs.forget("c1", { id: "c1" });
    waiting[0]([{ name: "app", schemas: [] }]);
    assert.deepEqual(await a, []);
    assert.deepEqual(await b, []);
    assert.deepEqual(catalogs.tree("c1"), []);
  });

  test("a table read tells a removed connection from a replaced one", async () => {
    for (const [replacement, message] of [[undefined, "连接已删除，请重新选择。"], [{ id: "c1" }, "连接配置已更新，请重新读取。"]] as const) {
      const { waiting, catalogs } = fixture();
      const p = catalogs.table({ id: "c1" }, "app", "public", "t");
      catalogs.forget("c1", replacement);
      waiting[0]({ name: "t", kind: "table", columns: col });
      await assert.rejects(p, (e: unknown) => e instanceof ApiError && e.message === message);
    }
  });
});
