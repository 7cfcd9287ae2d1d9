import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { cleanFileName, DirectoryHandleLike, FileSaver } from "./savefile";

test("file names are cleaned", () => {
  const cases: [string, string, string][] = [
    ["a/b:c", ".json", "a-b-c.json"],
    ['  x<y>"z|?*\u0001 . . ', ".json", "x-y--z----.json"],
    ["report.JSON", ".json", "report.JSON"],
    [" ... ", ".vorn", "Vorn.vorn"],
    ["pkg", ".vorn", "pkg.vorn"],
  ];
  for (const [name, ext, want] of cases) assert.equal(cleanFileName(name, ext), want, name);
});

describe("saving into a chosen directory", () => {
  function fixture(failOn = "") {
    const files = new Map<string, string>();
    const downloads: string[] = [];
    const dir: DirectoryHandleLike = {
      name: "out",
      async getFileHandle(name, options) {
        if (!options?.create && !files.has(name)) throw Object.assign(new Error("missing"), { name: "NotFoundError" });
        return {
          async createWritable() {
            return {
              async write(blob: Blob) {
                if (name === failOn) throw new Error("disk full");
                files.set(name, await blob.text());
              },
              async close() {},
            };
          },
        };
      },
    };
    const saver = new FileSaver({ download: (_b, n) => downloads.push(n), pickDirectory: async () => dir });
    return { saver, files, downloads };
  }

  test("saves run one after another and take the next free number", async () => {
    const f = fixture();
    await f.saver.pick();
    assert.equal(f.saver.directoryName, "out");
    const names = await Promise.all([1, 2, 3].map((n) => f.saver.saveJSON({ n }, "a")));
    assert.deepEqual(names, ["a.json", "a (1).json", "a (2).json"]);
    assert.equal(f.files.get("a (2).json"), '{\n  "n": 3\n}\n');
    assert.deepEqual(f.downloads, []);
  });

  test("a failing write and a hundredth copy fall back to a download; forgetting downloads", async () => {
    const f = fixture("b.json");
    await f.saver.pick();
    assert.equal(await f.saver.saveJSON({}, "b"), "b.json");
    for (let n = 0; n < 100; n++) f.files.set(n === 0 ? "c.json" : "c (" + n + ").json", "");
    await f.saver.saveJSON({}, "c");
    f.saver.forget();
    await f.saver.saveJSON({}, "d");
    assert.deepEqual(f.downloads, ["b.json", "c.json", "d.json"]);
  });
});
