import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { describe, test } from "node:test";
import { sha256Hex } from "../sha256";
import { readDirectory, readEntry, writeZip } from "../zip";
import { PackageSnapshot, readPackage, writePackage } from "./package";

const snapshot = (): PackageSnapshot => ({
  id: "s1",
  name: "v1 <&>",
  engine: "KingbaseES",
  connectionName: "kb",
  database: "d",
  schema: "public",
  createdAt: "2026-01-02T03:04:05.123456789Z",
  tables: [
    { name: "a", comment: "", kind: "table", columns: [{ name: "id", type: "integer", nullable: false }], indexes: [], rows: null, includeStructure: true, includeData: false },
    { name: "b", comment: "", kind: "table", columns: [{ name: "id", type: "integer", nullable: false }, { name: "t", type: "text", nullable: true }], indexes: [{ name: "b_pkey", columns: ["id"], unique: true, primary: true }], rows: [{ t: "x", id: 1 }, { id: 2, t: null }, { id: 3, t: "\u2028" }], includeStructure: true, includeData: true },
    { name: "c", comment: "", kind: "table", columns: [], indexes: [], rows: [], includeStructure: false, includeData: true },
  ],
});

const enc = new TextEncoder();
const dec = new TextDecoder();
// The entries of a package, rewritten with one of them changed, to show each refusal.
function rewrite(zip: Uint8Array, change: (entries: { name: string; data: Uint8Array }[]) => void): Uint8Array {
  const entries = readDirectory(zip).map((e) => ({ name: e.name, data: readEntry(zip, e) }));
  change(entries);
  return writeZip(entries);
}
const text = (entries: { name: string; data: Uint8Array }[], name: string, fn: (s: string) => string) => {
  const e = entries.find((x) => x.name === name)!;
  e.data = enc.encode(fn(dec.decode(e.data)));
};

describe("version packages", () => {
  test("SHA-256 agrees with node's over block edges", () => {
    for (const n of [0, 1, 55, 56, 63, 64, 65, 1000]) {
      const data = Uint8Array.from({ length: n }, (_, i) => (i * 31) & 255);
      assert.equal(sha256Hex(data), createHash("sha256").update(data).digest("hex"), "length " + n);
    }
  });

  test("written in the format's order and digests, and read back", () => {
    const zip = writePackage(snapshot());
    const dir = readDirectory(zip);
    assert.deepEqual(dir.map((e) => e.name), ["data/2.ndjson", "data/3.ndjson", "schema.json", "manifest.json"]);
    const manifest = JSON.parse(dec.decode(readEntry(zip, dir[3])));
    assert.deepEqual(Object.keys(manifest.files), ["data/2.ndjson", "data/3.ndjson", "schema.json"]);
    assert.equal(manifest.files["data/3.ndjson"], sha256Hex(new Uint8Array()));
    assert.deepEqual(manifest.tables.map((t: { rowCount: number }) => t.rowCount), [0, 3, 0]);
    const rows = dec.decode(readEntry(zip, dir[0]));
    assert.equal(rows, '{"id":1,"t":"x"}\n{"id":2,"t":null}\n{"id":3,"t":"\\u2028"}\n');
    assert.match(dec.decode(readEntry(zip, dir[3])), /"name":"v1 \\u003c\\u0026\\u003e"/);
    const back = readPackage(zip);
    assert.equal(back.tables[1].rows?.length, 3);
    assert.deepEqual(back.tables[0].rows, []);
    assert.equal(back.name, "v1 <&>");
  });

  const cases: [string, (e: { name: string; data: Uint8Array }[]) => void, string][] = [
    ["an entry outside the format", (e) => e.push({ name: "extra.txt", data: new Uint8Array() }), "版本包含有无效条目"],
    ["a rows entry with a leading zero", (e) => (e[0].name = "data/02.ndjson"), "版本包含有无效条目"],
    ["two schema entries", (e) => e.push({ ...e[2] }), "版本包条目重复或不是普通文件"],
    ["a manifest of another version", (e) => text(e, "manifest.json", (s) => s.replace('"formatVersion":1', '"formatVersion":2')), "版本包格式、版本或清单条目无效"],
    ["a manifest followed by a second value", (e) => text(e, "manifest.json", (s) => s + "{}"), "版本包条目 manifest.json 无效：JSON 条目包含多余内容"],
    ["a changed rows entry", (e) => text(e, "data/2.ndjson", (s) => s.replace('"x"', '"y"')), "版本包文件 data/2.ndjson 的 SHA-256 校验失败"],
    ["an upper-case digest", (e) => text(e, "manifest.json", (s) => s.replace(/"schema.json":"([0-9a-f]+)"/, (_m, d: string) => '"schema.json":"' + d.toUpperCase() + '"')), "版本包文件 schema.json 的 SHA-256 校验失败"],
    ["a blank line between rows", (e) => text(e, "data/2.ndjson", (s) => s.replace("\n", "\n\n")), "版本包条目 data/2.ndjson 无效：数据行数与清单不一致"],
  ];
  for (const [name, change, want] of cases)
    test("refused: " + name, () => {
      assert.throws(() => readPackage(rewrite(writePackage(snapshot()), change)), (err: Error) => err.message === want);
    });

  test("refused before anything is written: a row member that names no column", () => {
    const s = snapshot();
    s.tables[1].rows!.push({ id: 4, x: 1 });
    assert.throws(() => writePackage(s), (err: Error) => err.message === '版本包表 "b" 的数据包含未声明字段 "x"');
  });
});
