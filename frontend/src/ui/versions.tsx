// The versions page: the object tree of every connection, an object's structure, rows and
// definition, and the export of offline version packages.
import { useEffect, useMemo, useRef, useState } from "preact/hooks";
import { Client, Connection } from "../client";
import { DbTable } from "../lib/catalog";
import { createStatement } from "../lib/ddl";
import { draftProblem, progressText } from "../lib/exportdraft";
import { Latest } from "../lib/latest";
import { ApiError, messageOf } from "../lib/request";
import { fileSaver } from "../lib/savefile";
import { Dialog, ErrorText } from "./dialog";
import { Grid } from "./grid";

interface Node {
  key: string;
  level: number;
  kind: "connection" | "database" | "schema" | "object";
  name: string;
  conn: Connection;
  database?: string;
  schema?: string;
  objectKind?: string;
  leaf: boolean;
}

const ROW_PX = 28;
const TREE_MIN = 142;
const TREE_MAX = 440;
const TREE_SHARE = 0.55;
const SPLIT_STEP = 16;
const KIND_LABEL: Record<string, string> = { table: "表", view: "视图", "foreign-table": "外部表" };

const keyOf = (...parts: string[]) => parts.map((p) => p.length + ":" + p).join("|");

// The rows of the tree as shown: every expanded branch, or with a search every loaded object
// whose name holds the text, under its ancestors.
function treeRows(client: Client, connections: Connection[], expanded: Set<string>, search: string): Node[] {
  const out: Node[] = [];
  const q = search.trim().toLowerCase();
  const hit = (name: string) => name.toLowerCase().includes(q);
  for (const conn of connections) {
    const ck = keyOf(conn.id);
    const connNode: Node = { key: ck, level: 1, kind: "connection", name: conn.name, conn, leaf: false };
    const dbs = client.catalogs.tree(conn.id);
    if (!q) {
      out.push(connNode);
      if (!expanded.has(ck)) continue;
      for (const db of dbs) {
        const dk = keyOf(conn.id, db.name);
        out.push({ key: dk, level: 2, kind: "database", name: db.name, conn, database: db.name, leaf: false });
        if (!expanded.has(dk)) continue;
        for (const s of db.schemas) {
          const sk = keyOf(conn.id, db.name, s.name);
          out.push({ key: sk, level: 3, kind: "schema", name: s.name, conn, database: db.name, schema: s.name, leaf: false });
          if (!expanded.has(sk)) continue;
          for (const t of s.tables)
            out.push({ key: keyOf(conn.id, db.name, s.name, t.name), level: 4, kind: "object", name: t.name, conn, database: db.name, schema: s.name, objectKind: t.kind, leaf: true });
        }
      }
      continue;
    }
    const start = out.length;
    out.push(connNode);
    for (const db of dbs) {
      const dbAt = out.length;
      out.push({ key: keyOf(conn.id, db.name), level: 2, kind: "database", name: db.name, conn, database: db.name, leaf: false });
      for (const s of db.schemas) {
        const sAt = out.length;
        out.push({ key: keyOf(conn.id, db.name, s.name), level: 3, kind: "schema", name: s.name, conn, database: db.name, schema: s.name, leaf: false });
        for (const t of s.tables)
          if (hit(t.name))
            out.push({ key: keyOf(conn.id, db.name, s.name, t.name), level: 4, kind: "object", name: t.name, conn, database: db.name, schema: s.name, objectKind: t.kind, leaf: true });
        if (out.length === sAt + 1 && !hit(s.name)) out.length = sAt;
      }
      if (out.length === dbAt + 1 && !hit(db.name)) out.length = dbAt;
    }
    if (out.length === start + 1 && !hit(conn.name)) out.length = start;
  }
  return out;
}

export function clampTree(width: number, container: number): number {
  const max = Math.max(TREE_MIN, Math.min(TREE_MAX, Math.floor(container * TREE_SHARE)));
  return Math.max(TREE_MIN, Math.min(max, width));
}

interface Opened {
  conn: Connection;
  database: string;
  schema: string;
  name: string;
  kind: string;
}

export function VersionsPage(props: { client: Client; connections: Connection[]; onNew: () => void }) {
  const { client } = props;
  const [, setTick] = useState(0);
  const [expanded, setExpanded] = useState<Set<string>>(new Set());
  const [loading, setLoading] = useState<Set<string>>(new Set());
  const [treeError, setTreeError] = useState("");
  const [search, setSearch] = useState("");
  const [active, setActive] = useState("");
  const [scrollTop, setScrollTop] = useState(0);
  const [viewHeight, setViewHeight] = useState(480);
  const [width, setWidth] = useState(260);
  const [containerWidth, setContainerWidth] = useState(1000);
  const [opened, setOpened] = useState<Opened | null>(null);
  const [draft, setDraft] = useState<{ kind: "structure" | "data"; scope: Node } | null>(null);
  const treeBox = useRef<HTMLDivElement>(null);
  const layout = useRef<HTMLDivElement>(null);
  const dragging = useRef(false);

  useEffect(() => {
    const prev = client.catalogs.onChange;
    client.catalogs.onChange = () => {
      prev();
      setTick((n) => n + 1);
    };
    const measure = () => {
      if (layout.current) setContainerWidth(layout.current.clientWidth);
      if (treeBox.current) setViewHeight(treeBox.current.clientHeight || 480);
    };
    measure();
    window.addEventListener("resize", measure);
    return () => {
      window.removeEventListener("resize", measure);
      client.catalogs.onChange = prev;
    };
  }, []);

  const rows = treeRows(client, props.connections, expanded, search);
  const treeWidth = clampTree(width, containerWidth);
  const treeMax = clampTree(TREE_MAX, containerWidth);

  const setBusy = (key: string, on: boolean) =>
    setLoading((s) => {
      const n = new Set(s);
      if (on) n.add(key);
      else n.delete(key);
      return n;
    });

  const read = async (node: Node) => {
    setBusy(node.key, true);
    setTreeError("");
    try {
      if (node.kind === "connection") await client.catalogs.read(node.conn);
      else if (node.kind === "database") await client.catalogs.read(node.conn, node.database);
      else await client.catalogs.read(node.conn, node.database, node.schema);
    } catch (err) {
      setTreeError(messageOf(err, "无法读取数据库对象。"));
    } finally {
      setBusy(node.key, false);
    }
  };

  const expand = (node: Node) => {
    if (node.leaf || expanded.has(node.key)) return;
    setExpanded((s) => new Set(s).add(node.key));
    void read(node);
  };
  const collapse = (node: Node) =>
    setExpanded((s) => {
      const n = new Set(s);
      n.delete(node.key);
      return n;
    });
  const open = (node: Node) => {
    if (node.kind !== "object" || !node.database || !node.schema) return;
    setOpened({ conn: node.conn, database: node.database, schema: node.schema, name: node.name, kind: node.objectKind ?? "table" });
  };

  const activeAt = rows.findIndex((r) => r.key === active);
  const focusRow = (i: number) => {
    if (i < 0 || i >= rows.length) return;
    setActive(rows[i].key);
    const box = treeBox.current;
    if (!box) return;
    const top = i * ROW_PX;
    if (top < box.scrollTop) box.scrollTop = top;
    else if (top + ROW_PX > box.scrollTop + box.clientHeight) box.scrollTop = top + ROW_PX - box.clientHeight;
    setScrollTop(box.scrollTop);
  };
  const onTreeKey = (e: KeyboardEvent) => {
    const node = rows[activeAt];
    const searching = search.trim() !== "";
    switch (e.key) {
      case "ArrowDown":
        focusRow(activeAt < 0 ? 0 : activeAt + 1);
        break;
      case "ArrowUp":
        focusRow(activeAt < 0 ? 0 : activeAt - 1);
        break;
      case "Home":
        focusRow(0);
        break;
      case "End":
        focusRow(rows.length - 1);
        break;
      case "ArrowRight":
        if (!node || node.leaf) break;
        if (!searching && !expanded.has(node.key)) expand(node);
        else if (rows[activeAt + 1]?.level > node.level) focusRow(activeAt + 1);
        break;
      case "ArrowLeft": {
        if (!node) break;
        if (!searching && !node.leaf && expanded.has(node.key)) {
          collapse(node);
          break;
        }
        for (let i = activeAt - 1; i >= 0; i--)
          if (rows[i].level < node.level) {
            focusRow(i);
            break;
          }
        break;
      }
      case "Enter":
        if (!node) break;
        if (node.leaf) open(node);
        else if (!searching) (expanded.has(node.key) ? collapse : expand)(node);
        break;
      default:
        return;
    }
    e.preventDefault();
  };

  const onSplitKey = (e: KeyboardEvent) => {
    const moves: Record<string, number> = { ArrowLeft: -SPLIT_STEP, ArrowRight: SPLIT_STEP };
    if (e.key === "Home") setWidth(TREE_MIN);
    else if (e.key === "End") setWidth(treeMax);
    else if (e.key in moves) setWidth(clampTree(treeWidth + moves[e.key], containerWidth));
    else return;
    e.preventDefault();
  };
  const onSplitDown = (e: PointerEvent) => {
    dragging.current = true;
    (e.currentTarget as HTMLElement).setPointerCapture(e.pointerId);
  };
  const onSplitMove = (e: PointerEvent) => {
    if (!dragging.current || !layout.current) return;
    setWidth(clampTree(e.clientX - layout.current.getBoundingClientRect().left, containerWidth));
  };

  const first = Math.max(0, Math.floor(scrollTop / ROW_PX) - 5);
  const last = Math.min(rows.length, first + Math.ceil(viewHeight / ROW_PX) + 10);
  const activeNode = rows[activeAt];
  const scope = activeNode && activeNode.schema ? activeNode : null;

  if (props.connections.length === 0)
    return (
      <div class="page-body">
        <div class="empty card">
          <p>还没有数据库连接。</p>
          <button type="button" class="primary" onClick={props.onNew}>
            新建连接
          </button>
        </div>
      </div>
    );

  return (
    <div class="page-body versions" ref={layout}>
      <div class="tree-column" style={{ width: treeWidth + "px" }}>
        <label class="sr-only" for="versions-search">
          搜索已加载的对象
        </label>
        <input id="versions-search" type="search" placeholder="搜索已加载的对象" value={search} onInput={(e) => setSearch((e.currentTarget as HTMLInputElement).value)} />
        <div
          class="tree"
          role="tree"
          aria-label="数据库对象"
          tabIndex={0}
          ref={treeBox}
          aria-activedescendant={activeAt >= 0 && activeAt >= first && activeAt < last ? "node-" + activeAt : undefined}
          onKeyDown={onTreeKey}
          onFocus={() => {
            if (activeAt < 0 && rows.length) setActive(rows[0].key);
          }}
          onScroll={(e) => setScrollTop((e.currentTarget as HTMLElement).scrollTop)}
        >
          <div style={{ height: rows.length * ROW_PX + "px", position: "relative" }}>
            {rows.slice(first, last).map((r, j) => {
              const i = first + j;
              return (
                <div
                  key={r.key}
                  id={"node-" + i}
                  role="treeitem"
                  aria-level={r.level}
                  aria-expanded={r.leaf ? undefined : search.trim() ? "true" : expanded.has(r.key) ? "true" : "false"}
                  aria-selected={r.key === active ? "true" : "false"}
                  aria-busy={loading.has(r.key) ? "true" : undefined}
                  class={"tree-row" + (r.key === active ? " active" : "")}
                  style={{ top: i * ROW_PX + "px", paddingLeft: (r.level - 1) * 14 + 6 + "px" }}
                  onClick={() => {
                    setActive(r.key);
                    if (r.leaf) open(r);
                    else if (!search.trim()) (expanded.has(r.key) ? collapse : expand)(r);
                  }}
                >
                  {r.leaf ? <span class="kind" aria-hidden="true">{KIND_LABEL[r.objectKind ?? ""] ?? r.objectKind}</span> : <span class="twisty" aria-hidden="true">{expanded.has(r.key) || search.trim() ? "▾" : "▸"}</span>}
                  {r.name}
                </div>
              );
            })}
          </div>
        </div>
        <ErrorText text={treeError} />
      </div>
      <div
        class="splitter"
        role="separator"
        aria-orientation="vertical"
        aria-label="对象树宽度"
        aria-valuemin={TREE_MIN}
        aria-valuemax={treeMax}
        aria-valuenow={treeWidth}
        aria-valuetext={treeWidth + " 像素"}
        title={treeWidth + " 像素"}
        tabIndex={0}
        onKeyDown={onSplitKey}
        onPointerDown={onSplitDown}
        onPointerMove={onSplitMove}
        onPointerUp={() => (dragging.current = false)}
      />
      <div class="object-column">
        <div class="actions">
          <button type="button" disabled={!scope} onClick={() => scope && setDraft({ kind: "structure", scope })}>
            生成离线结构包
          </button>
          <button type="button" disabled={!scope} onClick={() => scope && setDraft({ kind: "data", scope })}>
            生成离线数据包
          </button>
          {!scope ? <span class="hint">在对象树中选择 Schema 或其中的对象后可生成版本包。</span> : null}
        </div>
        {opened ? <ObjectView key={keyOf(opened.conn.id, opened.database, opened.schema, opened.name)} client={client} opened={opened} /> : <p class="hint">在对象树中打开一张表或视图。</p>}
      </div>
      {draft ? <ExportDraft client={client} kind={draft.kind} scope={draft.scope} onClose={() => setDraft(null)} /> : null}
    </div>
  );
}

type Tab = "structure" | "data" | "definition";
const TABS: { key: Tab; label: string }[] = [
  { key: "structure", label: "结构" },
  { key: "data", label: "数据" },
  { key: "definition", label: "定义" },
];

interface Index {
  name: string;
  columns?: string[];
  unique?: boolean;
  primary?: boolean;
}

function ObjectView(props: { client: Client; opened: Opened }) {
  const { opened } = props;
  const [tab, setTab] = useState<Tab>(opened.kind === "view" ? "definition" : "structure");
  const [table, setTable] = useState<DbTable | null>(null);
  const [error, setError] = useState("");
  const [copied, setCopied] = useState("");
  const tabRefs = useRef<(HTMLButtonElement | null)[]>([]);

  useEffect(() => {
    props.client.catalogs.table(opened.conn, opened.database, opened.schema, opened.name).then(setTable, (err) => setError(messageOf(err, "无法读取表结构。")));
  }, []);

  const definition = table ? (typeof table.definition === "string" && table.definition ? table.definition : createStatement(opened.conn.engine, table)) : "";
  const onTabKey = (e: KeyboardEvent) => {
    const at = TABS.findIndex((t) => t.key === tab);
    const to = e.key === "ArrowRight" ? at + 1 : e.key === "ArrowLeft" ? at - 1 : -99;
    if (to === -99) return;
    const n = (to + TABS.length) % TABS.length;
    setTab(TABS[n].key);
    tabRefs.current[n]?.focus();
    e.preventDefault();
  };
  const copy = async () => {
    try {
      await navigator.clipboard.writeText(definition);
      setCopied("已复制 SQL。");
    } catch {
      setCopied("无法复制，请手动选择文本。");
    }
  };
  const columns = (table?.columns ?? []) as Record<string, unknown>[];
  const indexes = ((table?.indexes ?? []) as Index[]) || [];

  return (
    <section class="object card" aria-labelledby="object-title">
      <h2 id="object-title">
        {opened.name} <span class="hint">{(KIND_LABEL[opened.kind] ?? opened.kind) + " · " + opened.database + " · " + opened.schema}</span>
      </h2>
      <div role="tablist" aria-label="对象内容" onKeyDown={onTabKey}>
        {TABS.map((t, i) => (
          <button
            type="button"
            role="tab"
            id={"object-tab-" + t.key}
            aria-controls={"object-panel-" + t.key}
            aria-selected={tab === t.key ? "true" : "false"}
            tabIndex={tab === t.key ? 0 : -1}
            ref={(el) => {
              tabRefs.current[i] = el;
            }}
            onClick={() => setTab(t.key)}
          >
            {t.label}
          </button>
        ))}
      </div>
      <ErrorText text={error} />
      <div role="tabpanel" id={"object-panel-" + tab} aria-labelledby={"object-tab-" + tab} class="tab-panel">
        {tab === "structure" && table ? (
          <>
            <Grid
              caption="列"
              head={["名称", "类型", "可空", "默认值", "注释", "主键"]}
              rows={columns.map((c) => [String(c.name), String(c.type ?? ""), c.nullable ? "是" : "否", typeof c.defaultValue === "string" ? c.defaultValue : "", String(c.comment ?? ""), c.primaryKey ? "是" : ""])}
            />
            <Grid caption="索引" head={["名称", "列", "唯一", "主键"]} rows={indexes.map((ix) => [ix.name, (ix.columns ?? []).join(", "), ix.unique ? "是" : "", ix.primary ? "是" : ""])} />
          </>
        ) : null}
        {tab === "data" ? <RowsView client={props.client} opened={opened} columns={columns.map((c) => String(c.name))} /> : null}
        {tab === "definition" && table ? (
          <>
            <pre class="definition">{definition}</pre>
            <button type="button" onClick={() => void copy()}>
              复制 SQL
            </button>
            {copied ? <span role="status">{copied}</span> : null}
          </>
        ) : null}
      </div>
    </section>
  );
}

const PAGE_SIZES = [10, 25, 50];

export const cellText = (v: unknown): string => (v === null || v === undefined ? "null" : typeof v === "object" ? JSON.stringify(v) : String(v));

function RowsView(props: { client: Client; opened: Opened; columns: string[] }) {
  const { opened } = props;
  const [size, setSize] = useState(10);
  const [page, setPage] = useState(1);
  const [reply, setReply] = useState<{ rows: Record<string, unknown>[]; more: boolean } | null>(null);
  const [error, setError] = useState("");
  const [filter, setFilter] = useState("");
  const [saved, setSaved] = useState("");
  const latest = useRef(new Latest()).current;

  useEffect(() => {
    const mine = latest.begin();
    setError("");
    const q = new URLSearchParams({ database: opened.database, schema: opened.schema, table: opened.name, limit: String(size), offset: String((page - 1) * size) });
    props.client
      .request<{ rows: Record<string, unknown>[]; more: boolean }>("GET", "/connections/" + encodeURIComponent(opened.conn.id) + "/table-rows?" + q.toString())
      .then(
        (r) => {
          if (mine()) setReply({ rows: Array.isArray(r.rows) ? r.rows : [], more: !!r.more });
        },
        (err) => {
          if (mine()) setError(messageOf(err, "无法读取表数据。"));
        },
      );
  }, [size, page]);

  const rows = reply?.rows ?? [];
  const f = filter.toLowerCase();
  const shown = useMemo(() => (f ? rows.filter((r) => Object.keys(r).some((k) => cellText(r[k]).toLowerCase().includes(f))) : rows), [rows, f]);
  const names = props.columns.length ? props.columns : rows.length ? Object.keys(rows[0]) : [];
  const exportPage = async () => {
    const name = await fileSaver().saveJSON(shown, opened.name + "-第" + page + "页");
    setSaved("已保存「" + name + "」");
  };

  return (
    <div class="rows">
      <div class="rows-bar">
        <label for="rows-size">每页</label>
        <select
          id="rows-size"
          value={String(size)}
          onChange={(e) => {
            setSize(Number((e.currentTarget as HTMLSelectElement).value));
            setPage(1);
          }}
        >
          {PAGE_SIZES.map((n) => (
            <option value={String(n)}>{n} 行</option>
          ))}
        </select>
        <button type="button" disabled={page <= 1} onClick={() => setPage(page - 1)}>
          上一页
        </button>
        <span class="page-number">第 {page} 页</span>
        <button type="button" disabled={!reply?.more} onClick={() => setPage(page + 1)}>
          下一页
        </button>
        <label for="rows-filter" class="sr-only">
          筛选本页
        </label>
        <input id="rows-filter" type="search" placeholder="筛选本页" value={filter} onInput={(e) => setFilter((e.currentTarget as HTMLInputElement).value)} />
        <button type="button" disabled={!reply} onClick={() => void exportPage()}>
          导出本页 JSON
        </button>
        {saved ? <span role="status">{saved}</span> : null}
      </div>
      <ErrorText text={error} />
      <Grid class="rows-grid" scroll head={names} rows={shown.map((r) => names.map((n) => cellText(r[n])))} />
    </div>
  );
}

// The draft lists at most this many objects at once; a filter reaches the others.
const LIST_CAP = 500;

// Fetches an artifact's bytes; a failure carries the error body's message or the status.
export async function fetchArtifact(client: Client, id: string): Promise<Blob> {
  let reply: Response;
  try {
    reply = await window.fetch("/api/v1/artifacts/" + encodeURIComponent(id), { credentials: "same-origin", cache: "no-store" });
  } catch {
    throw new ApiError(0, "", "无法连接 Vorn 服务。");
  }
  if (!reply.ok) {
    let message = "";
    try {
      const body = (await reply.json()) as { message?: unknown };
      if (typeof body.message === "string") message = body.message;
    } catch {
      message = "";
    }
    if (reply.status === 401) client.onExpired();
    throw new ApiError(reply.status, "", message || "文件下载失败（" + reply.status + "）");
  }
  return reply.blob();
}

function ExportDraft(props: { client: Client; kind: "structure" | "data"; scope: Node; onClose: () => void }) {
  const { client, scope } = props;
  const conn = scope.conn;
  const database = scope.database as string;
  const schema = scope.schema as string;
  const [tables, setTables] = useState<DbTable[] | null>(null);
  const [chosen, setChosen] = useState<Set<string>>(new Set());
  const [name, setName] = useState(database + "-" + schema);
  const [description, setDescription] = useState("");
  const [problem, setProblem] = useState("");
  const [status, setStatus] = useState("");
  const [report, setReport] = useState("");
  const [busy, setBusy] = useState(false);
  const [filter, setFilter] = useState("");
  const f = filter.trim().toLowerCase();
  const matching = f ? (tables ?? []).filter((t) => t.name.toLowerCase().includes(f)) : tables ?? [];
  const listed = matching.slice(0, LIST_CAP);

  useEffect(() => {
    const take = (tree: ReturnType<Client["catalogs"]["tree"]>) => {
      const all = tree.find((d) => d.name === database)?.schemas.find((s) => s.name === schema)?.tables ?? [];
      const list = props.kind === "data" ? all.filter((t) => t.kind === "table") : all;
      setTables(list);
      setChosen(new Set(props.kind === "structure" ? list.map((t) => t.name) : []));
    };
    client.catalogs.read(conn, database, schema).then(take, (err) => setProblem(messageOf(err, "无法读取数据库对象。")));
  }, []);

  const toggle = (n: string) =>
    setChosen((s) => {
      const c = new Set(s);
      if (c.has(n)) c.delete(n);
      else c.add(n);
      return c;
    });

  const generate = async (e: Event) => {
    e.preventDefault();
    if (busy) return;
    const p = draftProblem(name, chosen.size);
    setProblem(p);
    setReport("");
    if (p) return;
    setBusy(true);
    setStatus("正在提交生成任务…");
    try {
      const order = (tables ?? []).map((t) => t.name).filter((n) => chosen.has(n));
      const task = await client.tasks.submit(
        { kind: "export_package", syncKind: props.kind, name, description, source: { connectionId: conn.id, database, schema }, tables: order },
        (t) => setStatus(progressText(t) || "正在提交生成任务…"),
        (m) => setStatus(m),
      );
      const result = task.result as { artifactId?: string; name?: string; tableCount?: number; rowCount?: number } | undefined;
      if (task.status !== "succeeded" || !result || !result.artifactId) throw new ApiError(0, "", task.message || "生成版本包失败，请重试。");
      setStatus("正在下载版本包…");
      const blob = await fetchArtifact(client, result.artifactId);
      const saved = await fileSaver().save(blob, result.name || name, ".vorn");
      setStatus("");
      setReport("已保存「" + saved + "」 · " + (result.tableCount ?? 0) + " 张表 · " + (result.rowCount ?? 0) + " 行");
    } catch (err) {
      setStatus("");
      setProblem(messageOf(err, "生成版本包失败，请重试。"));
    } finally {
      setBusy(false);
    }
  };

  const title = props.kind === "structure" ? "生成离线结构包" : "生成离线数据包";
  return (
    <Dialog title={title} id="export" onClose={props.onClose}>
      <form onSubmit={generate}>
        <p class="hint">
          来源：{conn.name} · {database} · {schema}
        </p>
        <div class="field">
          <label for="export-name">版本名称</label>
          <input id="export-name" value={name} onInput={(e) => setName((e.currentTarget as HTMLInputElement).value)} />
        </div>
        <div class="field">
          <label for="export-description">说明（可选）</label>
          <textarea id="export-description" value={description} onInput={(e) => setDescription((e.currentTarget as HTMLTextAreaElement).value)} />
        </div>
        <fieldset class="objects">
          <legend>导出对象（已选 {chosen.size} 个）</legend>
          {tables === null ? <p class="hint">正在读取对象…</p> : null}
          {tables && tables.length > 0 ? (
            <div class="actions">
              <button type="button" onClick={() => setChosen(new Set(tables.map((t) => t.name)))}>
                全选
              </button>
              <button type="button" onClick={() => setChosen(new Set())}>
                全不选
              </button>
            </div>
          ) : null}
          {tables && tables.length > LIST_CAP ? (
            <div class="field">
              <label for="export-filter">筛选对象</label>
              <input id="export-filter" type="search" value={filter} onInput={(e) => setFilter((e.currentTarget as HTMLInputElement).value)} />
            </div>
          ) : null}
          <div class="object-list">
            {listed.map((t) => (
              <label class="check">
                <input type="checkbox" checked={chosen.has(t.name)} onChange={() => toggle(t.name)} /> {t.name}
                <span class="hint"> {KIND_LABEL[t.kind] ?? t.kind}</span>
              </label>
            ))}
            {matching.length > listed.length ? <p class="hint">{"另有 " + (matching.length - listed.length) + " 个对象未列出，请筛选。"}</p> : null}
          </div>
        </fieldset>
        <ErrorText text={problem} />
        {status ? <p role="status">{status}</p> : null}
        {report ? (
          <p class="ok" role="status">
            {report}
          </p>
        ) : null}
        <div class="actions">
          <button type="submit" class="primary" disabled={busy}>
            生成
          </button>
          <button type="button" onClick={props.onClose}>
            关闭
          </button>
        </div>
      </form>
    </Dialog>
  );
}
