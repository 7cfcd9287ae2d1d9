// The one way the interface talks to the program: JSON under "/api/v1", errors as ApiError.

export class ApiError extends Error {
  readonly status: number;
  readonly code: string;
  constructor(status: number, code: string, message: string) {
    super(message);
    this.name = "ApiError";
    this.status = status;
    this.code = code;
  }
}

// Status 0 stands for "the server could not be reached at all".
export const UNREACHABLE = 0;

export type Body = unknown;
export interface RequestOptions {
  signal?: AbortSignal;
}
export type Request = <T = unknown>(method: string, path: string, body?: Body, options?: RequestOptions) => Promise<T>;

export interface RequestDeps {
  fetch: typeof fetch;
  // Called for a 401 on any path but "/session": the session has expired.
  onExpired?: () => void;
}

function isBytes(body: unknown): boolean {
  return body instanceof ArrayBuffer || ArrayBuffer.isView(body) || (typeof Blob !== "undefined" && body instanceof Blob);
}

export function makeRequest(deps: RequestDeps): Request {
  return async function request<T>(method: string, path: string, body?: Body, options?: RequestOptions): Promise<T> {
    const init: RequestInit = { method, credentials: "same-origin", cache: "no-store", signal: options?.signal };
    if (body !== undefined) {
      if (typeof FormData !== "undefined" && body instanceof FormData) {
        init.body = body;
      } else if (isBytes(body)) {
        init.body = body as BodyInit;
        init.headers = { "Content-Type": "application/octet-stream" };
      } else {
        init.body = JSON.stringify(body);
        init.headers = { "Content-Type": "application/json" };
      }
    }
    let reply: Response;
    try {
      reply = await deps.fetch("/api/v1" + path, init);
    } catch (err) {
      if (options?.signal?.aborted) throw err;
      throw new ApiError(UNREACHABLE, "", "无法连接 Vorn 服务。");
    }
    if (reply.status < 200 || reply.status > 299) {
      let parsed: unknown = null;
      try {
        parsed = await reply.json();
      } catch {
        parsed = null;
      }
      const code = textMember(parsed, "code");
      const message = textMember(parsed, "message") || "服务请求失败（" + reply.status + "）";
      if (reply.status === 401 && path !== "/session" && deps.onExpired) deps.onExpired();
      throw new ApiError(reply.status, code, message);
    }
    return (await reply.json()) as T;
  };
}

function textMember(value: unknown, key: string): string {
  if (value === null || typeof value !== "object") return "";
  const v = (value as Record<string, unknown>)[key];
  return typeof v === "string" ? v : "";
}

// The text to show for a failure: its own message, else the operation's fallback.
export function messageOf(err: unknown, fallback: string): string {
  if (err instanceof Error && err.message) return err.message;
  return fallback;
}
