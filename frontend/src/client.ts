// Every page reaches the program through one Client: the API, or, without the backend flag, the
// demonstration workspace that sends nothing.
import { Catalogs } from "./lib/catalog";
import { DemoServer } from "./lib/demo/server";
import { makeRequest, Request } from "./lib/request";
import { EventSourceLike, Task, TaskClient } from "./lib/tasks";

export interface Identity {
  username: string;
  role: string;
}

export interface Connection {
  id: string;
  name: string;
  engine: string;
  host: string;
  port: number;
  username: string;
  databases: string[];
  defaultDatabase: string;
  version: string;
  mode: string;
  connectionString: string;
  [key: string]: unknown;
}

// Rule sets and history stay exactly as the server sent them: it compares them field by field.
export interface Workspace {
  identity: Identity;
  connections: Connection[];
  history: unknown[];
  ruleSets: unknown[];
}

export interface ConnectionTest {
  version: string;
  mode: string;
  database: string;
  schema: string;
  databases: string[];
}

export interface UpdateStatus {
  configured: boolean;
  online: boolean;
  canInstall: boolean;
  serverMaintenance: boolean;
  currentVersion: string;
  available?: { version: string; sequence: number; artifact: unknown } | null;
}

export interface Stage {
  stageId: string;
  version: string;
  filename: string;
  canInstall: boolean;
}

export interface DrainStatus {
  draining: boolean;
  ready: boolean;
  active: number;
  verificationRequired: number;
}

export interface Client {
  readonly backend: boolean;
  readonly request: Request;
  readonly tasks: TaskClient;
  readonly catalogs: Catalogs;
  // Set by the shell: called when a request finds the session expired.
  onExpired: () => void;
  // Demonstration mode only: puts the sample workspace back.
  resetDemo?: () => void;
}

export function sortConnections(list: Connection[]): Connection[] {
  return list.slice().sort((a, b) => a.name.localeCompare(b.name));
}

export function takeWorkspace(reply: Partial<Workspace>): Workspace {
  return {
    identity: reply.identity ?? { username: "", role: "" },
    connections: sortConnections(Array.isArray(reply.connections) ? reply.connections : []),
    history: Array.isArray(reply.history) ? reply.history : [],
    ruleSets: Array.isArray(reply.ruleSets) ? reply.ruleSets : [],
  };
}

const browserClock = {
  setTimeout: (fn: () => void, ms: number) => window.setTimeout(fn, ms),
  clearTimeout: (h: unknown) => window.clearTimeout(h as number),
};

const randomBytes = (n: number) => {
  const b = new Uint8Array(n);
  crypto.getRandomValues(b);
  return b;
};

export function apiClient(): Client {
  const client: Client = {
    backend: true,
    onExpired: () => undefined,
    request: makeRequest({ fetch: (input, init) => window.fetch(input, init), onExpired: () => client.onExpired() }),
  } as Client;
  Object.assign(client, {
    tasks: new TaskClient({
      request: client.request,
      clock: browserClock,
      eventSource: typeof EventSource === "function" ? (url: string) => new EventSource(url) as unknown as EventSourceLike : undefined,
      randomBytes,
    }),
    catalogs: new Catalogs(client.request),
  });
  return client;
}

// The demonstration workspace answers every request in the page, from local storage; its tasks
// run on timers and report through a stand-in event stream.
export function demoClient(): Client {
  const server = new DemoServer();
  return {
    backend: false,
    onExpired: () => undefined,
    request: server.request,
    tasks: new TaskClient({ request: server.request, clock: browserClock, eventSource: () => server.stream(), randomBytes }),
    catalogs: new Catalogs(server.request),
    resetDemo: () => server.reset(),
  };
}

export type { Task };
