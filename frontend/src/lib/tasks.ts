// Submitting tasks and following them to their end: one event stream for the page, a poll per
// followed task as the fallback that always works, and versions that only move forward.
import { ApiError, Request, UNREACHABLE } from "./request";

export interface Task {
  id: string;
  kind: string;
  status: string;
  phase: string;
  current?: string;
  completed: number;
  total: number;
  message?: string;
  version: number;
  result?: unknown;
  [key: string]: unknown;
}

export const FINAL_STATUSES = ["succeeded", "partially_applied", "failed", "cancelled", "verification_required"];
export const isFinal = (t: Task) => FINAL_STATUSES.includes(t.status);

export interface Clock {
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

export interface EventSourceLike {
  readyState: number;
  onopen: ((e: unknown) => void) | null;
  onerror: ((e: unknown) => void) | null;
  addEventListener(type: string, fn: (e: { data: string }) => void): void;
  close(): void;
}
export type EventSourceFactory = (url: string) => EventSourceLike;

export interface TaskClientDeps {
  request: Request;
  clock: Clock;
  // Absent when the browser has no server-sent events: polling alone then follows tasks.
  eventSource?: EventSourceFactory;
  randomBytes: (n: number) => Uint8Array;
}

export const RETRY_MS = 2500;
export const POLL_MS = 4500;
export const POLL_LIMIT_MS = 12000;
export const WATCHDOG_MS = 25000;
const CLOSED = 2;

export type Progress = (task: Task) => void;

interface Followed {
  id: string;
  version: number;
  onProgress: Progress;
  // Query text added to every poll, such as "?view=summary".
  query: string;
  timer: unknown;
  polling: AbortController | null;
  resolve: (t: Task) => void;
  reject: (e: unknown) => void;
}

export function submissionId(randomBytes: (n: number) => Uint8Array): string {
  return Array.from(randomBytes(16), (b) => (b < 16 ? "0" : "") + b.toString(16)).join("");
}

const RETRIED = [502, 503, 504, UNREACHABLE];

export class TaskClient {
  private readonly deps: TaskClientDeps;
  private readonly followed = new Map<string, Followed>();
  private stream: EventSourceLike | null = null;
  private watchdog: unknown = null;
  // Whether the stream has shown itself alive since its last silence or error.
  live = false;

  constructor(deps: TaskClientDeps) {
    this.deps = deps;
  }

  get followedCount(): number {
    return this.followed.size;
  }
  get streamOpen(): boolean {
    return this.stream !== null;
  }

  // Posts the request until the server takes it (the same identifier every time, so a repeat
  // never makes a second task) and follows the accepted task to its end.
  // `query` goes with the post and every poll (a compare's pages are read apart from its summary).
  async submit(request: Record<string, unknown>, onProgress: Progress, onWaiting?: (message: string) => void, query = ""): Promise<Task> {
    const body = { ...request, requestId: submissionId(this.deps.randomBytes) };
    let task: Task;
    for (;;) {
      try {
        task = await this.deps.request<Task>("POST", "/tasks" + query, body);
        break;
      } catch (err) {
        if (!(err instanceof ApiError) || !RETRIED.includes(err.status)) throw err;
        if (onWaiting) onWaiting(err.message);
        await new Promise<void>((resolve) => this.deps.clock.setTimeout(resolve, RETRY_MS));
      }
    }
    onProgress(task);
    if (isFinal(task)) return task;
    return this.follow(task, onProgress, query);
  }

  follow(task: Task, onProgress: Progress, query = ""): Promise<Task> {
    const known = this.followed.get(task.id);
    if (known) this.end(known);
    return new Promise<Task>((resolve, reject) => {
      const f: Followed = { id: task.id, version: task.version ?? 0, onProgress, query, timer: null, polling: null, resolve, reject };
      this.followed.set(task.id, f);
      this.ensureStream();
      this.tick(f);
    });
  }

  // Ends every follow without a result; the tasks go on on the server.
  stopAll(): void {
    for (const f of Array.from(this.followed.values())) this.end(f);
  }

  private tick(f: Followed): void {
    if (this.followed.get(f.id) !== f) return;
    this.ensureStream();
    this.poll(f);
    f.timer = this.deps.clock.setTimeout(() => this.tick(f), POLL_MS);
  }

  private poll(f: Followed): void {
    if (f.polling || this.followed.get(f.id) !== f) return;
    const abort = new AbortController();
    f.polling = abort;
    const limit = this.deps.clock.setTimeout(() => abort.abort(), POLL_LIMIT_MS);
    this.deps
      .request<Task>("GET", "/tasks/" + encodeURIComponent(f.id) + f.query, undefined, { signal: abort.signal })
      .then(
        (t) => this.offer(f, t),
        (err) => {
          if (err instanceof ApiError && err.status === 404 && this.followed.get(f.id) === f) {
            this.end(f);
            f.reject(err);
          }
        },
      )
      .finally(() => {
        this.deps.clock.clearTimeout(limit);
        if (f.polling === abort) f.polling = null;
      });
  }

  private pollAll(): void {
    for (const f of Array.from(this.followed.values())) this.poll(f);
  }

  private offer(f: Followed, t: Task): void {
    if (this.followed.get(f.id) !== f || !(t.version > f.version)) return;
    f.version = t.version;
    f.onProgress(t);
    if (isFinal(t)) {
      this.end(f);
      f.resolve(t);
    }
  }

  private end(f: Followed): void {
    this.deps.clock.clearTimeout(f.timer);
    if (f.polling) f.polling.abort();
    this.followed.delete(f.id);
    if (this.followed.size === 0) this.closeStream();
  }

  private ensureStream(after?: number): void {
    const factory = this.deps.eventSource;
    if (!factory || this.followed.size === 0) return;
    if (this.stream && this.stream.readyState !== CLOSED) return;
    if (this.stream) this.closeStream();
    const es = factory("/api/v1/task-events" + (after !== undefined ? "?after=" + after : ""));
    this.stream = es;
    this.live = false;
    this.armWatchdog();
    const mine = () => this.stream === es;
    es.onopen = () => {
      if (!mine()) return;
      this.markLive();
      this.pollAll();
    };
    es.onerror = () => {
      if (!mine()) return;
      this.live = false;
      this.pollAll();
    };
    es.addEventListener("heartbeat", () => {
      if (mine()) this.markLive();
    });
    const onTask = (e: { data: string }) => {
      if (!mine()) return;
      const t = parseJSON(e.data) as Task | null;
      if (!t || typeof t.id !== "string") return;
      const f = this.followed.get(t.id);
      if (!f) return;
      if (isFinal(t)) this.poll(f);
      else this.offer(f, t);
    };
    es.addEventListener("task.updated", onTask);
    es.addEventListener("task.finished", onTask);
    es.addEventListener("snapshot.required", (e) => {
      if (!mine()) return;
      const data = parseJSON(e.data) as { eventId?: number } | null;
      this.closeStream();
      this.pollAll();
      if (this.followed.size > 0) this.ensureStream(typeof data?.eventId === "number" ? data.eventId : 0);
    });
  }

  private markLive(): void {
    this.live = true;
    this.armWatchdog();
  }

  private armWatchdog(): void {
    this.deps.clock.clearTimeout(this.watchdog);
    this.watchdog = this.deps.clock.setTimeout(() => {
      this.watchdog = null;
      this.live = false;
      this.pollAll();
    }, WATCHDOG_MS);
  }

  private closeStream(): void {
    if (this.stream) this.stream.close();
    this.stream = null;
    this.live = false;
    this.deps.clock.clearTimeout(this.watchdog);
    this.watchdog = null;
  }
}

function parseJSON(text: string): unknown {
  try {
    return JSON.parse(text);
  } catch {
    return null;
  }
}
