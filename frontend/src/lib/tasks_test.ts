import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { ApiError } from "./request";
import { EventSourceLike, POLL_MS, RETRY_MS, Task, TaskClient, WATCHDOG_MS } from "./tasks";

class FakeClock {
  now = 0;
  private timers = new Map<number, { at: number; fn: () => void }>();
  private next = 1;
  setTimeout(fn: () => void, ms: number) {
    const id = this.next++;
    this.timers.set(id, { at: this.now + ms, fn });
    return id;
  }
  clearTimeout(id: unknown) {
    this.timers.delete(id as number);
  }
  // Runs every timer due up to `ms` from now, in time order, letting promises settle between.
  async advance(ms: number) {
    const end = this.now + ms;
    for (;;) {
      await settle();
      let first: [number, { at: number; fn: () => void }] | undefined;
      for (const e of this.timers) if (e[1].at <= end && (!first || e[1].at < first[1].at)) first = e;
      if (!first) break;
      this.timers.delete(first[0]);
      this.now = first[1].at;
      first[1].fn();
    }
    this.now = end;
    await settle();
  }
}
const settle = async () => {
  for (let i = 0; i < 10; i++) await Promise.resolve();
};

class FakeStream implements EventSourceLike {
  readyState = 0;
  onopen: ((e: unknown) => void) | null = null;
  onerror: ((e: unknown) => void) | null = null;
  closed = false;
  private listeners = new Map<string, ((e: { data: string }) => void)[]>();
  constructor(readonly url: string) {}
  addEventListener(type: string, fn: (e: { data: string }) => void) {
    this.listeners.set(type, (this.listeners.get(type) ?? []).concat([fn]));
  }
  emit(type: string, data: unknown) {
    for (const fn of this.listeners.get(type) ?? []) fn({ data: JSON.stringify(data) });
  }
  close() {
    this.closed = true;
    this.readyState = 2;
  }
}

const task = (version: number, status = "running", extra: Partial<Task> = {}): Task => ({ id: "t1", kind: "compare_data", status, phase: "p" + version, completed: 0, total: 1, version, ...extra });

// A server whose answers the test scripts per call: a function from the call to a reply or error.
function fixture(answer: (method: string, path: string, body: unknown) => unknown) {
  const clock = new FakeClock();
  const calls: { method: string; path: string; body: unknown }[] = [];
  const streams: FakeStream[] = [];
  const client = new TaskClient({
    clock,
    randomBytes: (n) => Uint8Array.from({ length: n }, (_, i) => i * 17),
    eventSource: (url) => {
      const s = new FakeStream(url);
      streams.push(s);
      return s;
    },
    request: (async (method: string, path: string, body?: unknown) => {
      calls.push({ method, path, body });
      const r = answer(method, path, body);
      if (r instanceof Error) throw r;
      return r;
    }) as never,
  });
  return { clock, calls, streams, client, polls: () => calls.filter((c) => c.method === "GET").length };
}

describe("task submission", () => {
  test("503, 503, then 202: three posts with one identifier, each after the wait", async () => {
    let posts = 0;
    const waiting: string[] = [];
    const f = fixture((method) => {
      if (method === "POST") {
        posts++;
        return posts < 3 ? new ApiError(503, "BUSY", "服务繁忙") : task(1, "succeeded");
      }
      return task(1, "succeeded");
    });
    const done = f.client.submit({ kind: "compare_data" }, () => undefined, (m) => waiting.push(m));
    await f.clock.advance(RETRY_MS - 1);
    assert.equal(posts, 1);
    await f.clock.advance(2 * RETRY_MS);
    assert.equal((await done).status, "succeeded");
    const ids = f.calls.filter((c) => c.method === "POST").map((c) => (c.body as { requestId: string }).requestId);
    assert.equal(ids.length, 3);
    assert.match(ids[0], /^[0-9a-f]{32}$/);
    assert.deepEqual(new Set(ids).size, 1);
    assert.deepEqual(waiting, ["服务繁忙", "服务繁忙"]);
  });

  test("a query goes with the post and with every poll", async () => {
    let polls = 0;
    const f = fixture((method) => (method === "POST" ? task(1) : ++polls < 2 ? task(2) : task(3, "succeeded")));
    const done = f.client.submit({ kind: "compare_data" }, () => undefined, undefined, "?view=summary");
    await f.clock.advance(POLL_MS);
    assert.equal((await done).status, "succeeded");
    assert.deepEqual(
      f.calls.map((c) => c.method + " " + c.path),
      ["POST /tasks?view=summary", "GET /tasks/t1?view=summary", "GET /tasks/t1?view=summary"],
    );
  });

  test("other errors are raised at once", async () => {
    const f = fixture(() => new ApiError(403, "FORBIDDEN", "无权操作"));
    await assert.rejects(f.client.submit({ kind: "x" }, () => undefined), /无权操作/);
    assert.equal(f.calls.length, 1);
  });
});

describe("following a task", () => {
  test("a poll answered 404 ends the follow with that error and closes the stream", async () => {
    const f = fixture(() => new ApiError(404, "TASK_MISSING", "任务不存在"));
    const p = f.client.follow(task(1), () => undefined);
    await assert.rejects(p, /任务不存在/);
    assert.equal(f.streams[0].closed, true);
    assert.equal(f.client.followedCount, 0);
  });

  test("versions only move forward, from polls and events alike", async () => {
    let reply = task(3);
    const f = fixture(() => reply);
    const seen: number[] = [];
    const p = f.client.follow(task(1), (t) => seen.push(t.version));
    await f.clock.advance(0);
    f.streams[0].emit("task.updated", task(2));
    f.streams[0].emit("task.updated", task(5));
    await f.clock.advance(POLL_MS);
    reply = task(6, "succeeded", { result: { ok: true } });
    await f.clock.advance(POLL_MS);
    const done = await p;
    assert.deepEqual(seen, [3, 5, 6]);
    assert.deepEqual(done.result, { ok: true });
  });

  test("a final event triggers a poll for the result rather than ending the follow", async () => {
    let reply = task(1);
    const f = fixture(() => reply);
    const p = f.client.follow(task(1), () => undefined);
    await f.clock.advance(0);
    const before = f.polls();
    reply = task(2, "succeeded", { result: 7 });
    f.streams[0].emit("task.finished", task(2, "succeeded"));
    assert.equal((await p).result, 7);
    assert.equal(f.polls(), before + 1);
  });

  test("a silent stream: the watchdog polls after 25 s without waiting for the poll timer", async () => {
    const f = fixture(() => new ApiError(0, "", "无法连接"));
    void f.client.follow(task(1), () => undefined).catch(() => undefined);
    await f.clock.advance(0);
    assert.equal(f.polls(), 1);
    // Take the regular polls out of the picture: each is in flight while the next tick comes.
    await f.clock.advance(WATCHDOG_MS - 1);
    const regular = f.polls();
    assert.equal(f.client.live, false);
    await f.clock.advance(1);
    assert.equal(f.polls(), regular + 1, "the watchdog polled");
    f.client.stopAll();
  });

  test("snapshot.required opens a new stream after the given event, and the last follow ends it", async () => {
    let reply = task(1);
    const f = fixture(() => reply);
    const p = f.client.follow(task(1), () => undefined);
    await f.clock.advance(0);
    f.streams[0].emit("snapshot.required", { eventId: 41 });
    assert.equal(f.streams[0].closed, true);
    assert.equal(f.streams.length, 2);
    assert.equal(f.streams[1].url, "/api/v1/task-events?after=41");
    reply = task(2, "failed");
    await f.clock.advance(POLL_MS);
    await p;
    assert.equal(f.streams[1].closed, true);
    assert.equal(f.client.streamOpen, false);
    await f.clock.advance(WATCHDOG_MS * 2);
    const after = f.polls();
    await f.clock.advance(WATCHDOG_MS * 2);
    assert.equal(f.polls(), after, "nothing polls once no task is followed");
  });

  test("a stream the browser gave up on reopens at the next poll", async () => {
    const f = fixture(() => task(1));
    void f.client.follow(task(1), () => undefined);
    await f.clock.advance(0);
    f.streams[0].readyState = 2;
    f.streams[0].onerror?.({});
    assert.equal(f.streams.length, 1);
    await f.clock.advance(POLL_MS);
    assert.equal(f.streams.length, 2);
    assert.equal(f.streams[0].closed, true);
    f.client.stopAll();
    assert.equal(f.streams[1].closed, true);
  });
});
