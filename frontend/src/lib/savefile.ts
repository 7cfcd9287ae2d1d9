// Saving files from the browser: one cleaned name rule for every export, saves into a directory
// the user chose for this page's life, and a plain download whenever that is not possible.

// Characters no file system of the supported platforms takes in a name, and control characters.
// eslint-disable-next-line no-control-regex
const UNSAFE_CHARS = /[<>:/\\|?*"\u0000-\u001f\u007f]/g;

// The name to save under: unsafe characters become "-", surrounding blanks and trailing dots go,
// and the extension is added when missing ("Vorn" plus it when nothing is left).
export function cleanFileName(name: string, extension: string): string {
  let base = name.replace(UNSAFE_CHARS, "-").trim().replace(/[.\s]+$/, "");
  if (base === "") base = "Vorn";
  if (extension && !base.toLowerCase().endsWith(extension.toLowerCase())) base += extension;
  return base;
}

export const jsonText = (value: unknown): string => JSON.stringify(value, null, 2) + "\n";

// The parts of the browser's directory and file handles that saving uses.
export interface WritableLike {
  write(data: Blob): Promise<void>;
  close(): Promise<void>;
}
export interface FileHandleLike {
  createWritable(): Promise<WritableLike>;
}
export interface DirectoryHandleLike {
  name: string;
  getFileHandle(name: string, options?: { create?: boolean }): Promise<FileHandleLike>;
}

export interface SaverDeps {
  // Offers the blob as a browser download under the name.
  download: (blob: Blob, name: string) => void;
  // The browser's directory picker, when it has one.
  pickDirectory?: () => Promise<DirectoryHandleLike>;
}

export const MAX_SUFFIX = 99;

// "a.json", then "a (1).json" up to "a (99).json".
export function numberedName(name: string, n: number): string {
  if (n === 0) return name;
  const dot = name.lastIndexOf(".");
  return dot > 0 ? name.slice(0, dot) + " (" + n + ")" + name.slice(dot) : name + " (" + n + ")";
}

const isNotFound = (err: unknown) => !!err && typeof err === "object" && (err as { name?: unknown }).name === "NotFoundError";

export class FileSaver {
  private readonly deps: SaverDeps;
  private dir: DirectoryHandleLike | null = null;
  private queue: Promise<unknown> = Promise.resolve();
  private listeners = new Set<() => void>();

  constructor(deps: SaverDeps) {
    this.deps = deps;
  }

  get canPick(): boolean {
    return !!this.deps.pickDirectory;
  }
  get directoryName(): string {
    return this.dir ? this.dir.name : "";
  }

  subscribe(fn: () => void): () => void {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  }
  private changed() {
    this.listeners.forEach((fn) => fn());
  }

  // Asks for a directory; a cancelled picker keeps the one chosen before.
  async pick(): Promise<void> {
    if (!this.deps.pickDirectory) return;
    try {
      this.dir = await this.deps.pickDirectory();
    } catch {
      return;
    }
    this.changed();
  }
  forget(): void {
    this.dir = null;
    this.changed();
  }

  // Saves the blob under the cleaned name; resolves with the name it was saved under. Saves into
  // the directory run one after another so two of them never pick the same free name.
  save(blob: Blob, name: string, extension: string): Promise<string> {
    const clean = cleanFileName(name, extension);
    const dir = this.dir;
    if (!dir) {
      this.deps.download(blob, clean);
      return Promise.resolve(clean);
    }
    const run = this.queue.then(() => this.intoDirectory(dir, blob, clean)).catch(() => {
      this.deps.download(blob, clean);
      return clean;
    });
    this.queue = run;
    return run;
  }

  saveJSON(value: unknown, name: string): Promise<string> {
    return this.save(new Blob([jsonText(value)], { type: "application/json" }), name, ".json");
  }

  private async intoDirectory(dir: DirectoryHandleLike, blob: Blob, name: string): Promise<string> {
    for (let n = 0; n <= MAX_SUFFIX; n++) {
      const candidate = numberedName(name, n);
      try {
        await dir.getFileHandle(candidate);
        continue;
      } catch (err) {
        if (!isNotFound(err)) throw err;
      }
      const handle = await dir.getFileHandle(candidate, { create: true });
      const out = await handle.createWritable();
      await out.write(blob);
      await out.close();
      return candidate;
    }
    throw new Error("no free name");
  }
}

export const REVOKE_MS = 1500;

export function browserDownload(blob: Blob, name: string): void {
  const url = URL.createObjectURL(blob);
  const a = document.createElement("a");
  a.href = url;
  a.download = name;
  a.style.display = "none";
  document.body.appendChild(a);
  a.click();
  document.body.removeChild(a);
  window.setTimeout(() => URL.revokeObjectURL(url), REVOKE_MS);
}

type PickerWindow = { showDirectoryPicker?: (options?: { mode?: string }) => Promise<DirectoryHandleLike> };

let shared: FileSaver | null = null;

// The page's one saver; the directory picker is looked up when the page first saves or asks.
export function fileSaver(): FileSaver {
  if (!shared) {
    const w = window as unknown as PickerWindow;
    shared = new FileSaver({
      download: browserDownload,
      pickDirectory: typeof w.showDirectoryPicker === "function" ? () => (w.showDirectoryPicker as NonNullable<PickerWindow["showDirectoryPicker"]>)({ mode: "readwrite" }) : undefined,
    });
  }
  return shared;
}
