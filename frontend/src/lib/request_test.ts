import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { ApiError, makeRequest } from "./request";
import { parseTime } from "./time";

describe("API requests", () => {
  function fixture(reply: () => Promise<Response>) {
    const sent: { url: string; init: RequestInit }[] = [];
    let expired = 0;
    const request = makeRequest({
      fetch: (async (url: string, init: RequestInit) => {
        sent.push({ url, init });
        return reply();
      }) as unknown as typeof fetch,
      onExpired: () => expired++,
    });
    return { sent, request, expired: () => expired };
  }

  test("bodies: JSON with its type, bytes as octet-stream, forms unchanged, none without a type", async () => {
    const f = fixture(async () => new Response("{}", { status: 200 }));
    const form = new FormData();
    const cases: [unknown, string | undefined][] = [
      [{ a: 1 }, "application/json"],
      [new Uint8Array([1, 2]), "application/octet-stream"],
      [form, undefined],
      [undefined, undefined],
    ];
    for (const [body] of cases) await f.request("POST", "/x", body);
    cases.forEach(([body, type], i) => {
      const { url, init } = f.sent[i];
      assert.equal(url, "/api/v1/x");
      assert.equal(init.credentials, "same-origin");
      assert.equal(init.cache, "no-store");
      assert.equal((init.headers as Record<string, string> | undefined)?.["Content-Type"], type);
      if (body === form) assert.equal(init.body, form);
      if (body === undefined) assert.equal(init.body, undefined);
    });
  });

  test("errors carry status, code and message; a 401 outside /session means expiry", async () => {
    const cases: { path: string; status: number; body: string; code: string; message: string; expired: number }[] = [
      { path: "/rules/trial", status: 401, body: '{"code":"LOGIN_REQUIRED","message":"请登录"}', code: "LOGIN_REQUIRED", message: "请登录", expired: 1 },
      { path: "/session", status: 401, body: '{"code":"LOGIN_FAILED","message":"口令错误"}', code: "LOGIN_FAILED", message: "口令错误", expired: 0 },
      { path: "/tasks", status: 503, body: "<html>busy</html>", code: "", message: "服务请求失败（503）", expired: 0 },
      { path: "/tasks", status: 500, body: '{"message":""}', code: "", message: "服务请求失败（500）", expired: 0 },
    ];
    for (const c of cases) {
      const f = fixture(async () => new Response(c.body, { status: c.status }));
      await assert.rejects(f.request("GET", c.path), (e: unknown) => e instanceof ApiError && e.status === c.status && e.code === c.code && e.message === c.message);
      assert.equal(f.expired(), c.expired, c.path);
    }
  });

  test("an unreachable server is status 0", async () => {
    const f = fixture(() => Promise.reject(new TypeError("Failed to fetch")));
    await assert.rejects(f.request("GET", "/workspace"), (e: unknown) => e instanceof ApiError && e.status === 0);
  });
});

describe("reading RFC 3339 times", () => {
  const cases: [string, string | null][] = [
    ["2026-03-04T05:06:07.123456789Z", "2026-03-04T05:06:07.123Z"],
    ["2026-03-04T05:06:07Z", "2026-03-04T05:06:07.000Z"],
    ["2026-03-04T08:06:07.5+03:00", "2026-03-04T05:06:07.500Z"],
    ["2026-03-04T00:06:07-05:00", "2026-03-04T05:06:07.000Z"],
    ["2026-03-04", null],
    ["yesterday", null],
  ];
  for (const [text, want] of cases)
    test(text, () => {
      const d = parseTime(text);
      assert.equal(d ? d.toISOString() : null, want);
    });
});
