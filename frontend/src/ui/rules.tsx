// The rules page: rule sets by direction, the editor, the exchange file, the conversion tools and
// learning type pairs from two databases.
import { useEffect, useRef, useState } from "preact/hooks";
import { Client, Connection } from "../client";
import { DbTable } from "../lib/catalog";
import { Latest } from "../lib/latest";
import { ApiError, messageOf } from "../lib/request";
import {
  batches,
  checkRuleSet,
  copyOf,
  directionOf,
  ENGINES,
  exchangeFile,
  groupByDirection,
  importRuleSet,
  ImportError,
  RuleMapping,
  RuleSet,
  ruleFileName,
  savedForm,
  scopedMappingMessage,
  uniqueName,
} from "../lib/rulesets";
import { progressText } from "../lib/exportdraft";
import { fileSaver } from "../lib/savefile";
import { submissionId } from "../lib/tasks";
import { Grid } from "./grid";
import { ConnectionOptions } from "./connections";
import { ErrorText } from "./dialog";

const newId = () =>
  submissionId((n) => {
    const b = new Uint8Array(n);
    crypto.getRandomValues(b);
    return b;
  });

const DISCARD = "放弃未保存的修改？";

interface Editing {
  // The set as last received from the server (or as last sent), untouched: the stale check
  // compares it field by field. Null for a set not stored yet.
  stored: RuleSet | null;
  draft: RuleSet;
  dirty: boolean;
}

export function RulesPage(props: { client: Client; connections: Connection[]; ruleSets: unknown[]; onRuleSets: (list: unknown[]) => void; onReload: () => Promise<void> }) {
  const { client } = props;
  const sets = props.ruleSets as RuleSet[];
  const [editing, setEditing] = useState<Editing | null>(null);
  const [messages, setMessages] = useState<{ text: string; error: boolean }[]>([]);
  const [review, setReview] = useState<RuleSet | null>(null);
  const [learning, setLearning] = useState(false);
  const [busy, setBusy] = useState(false);
  const fileInput = useRef<HTMLInputElement>(null);

  const leave = () => !editing || !editing.dirty || window.confirm(DISCARD);
  const say = (text: string, error = false) => setMessages([{ text, error }]);
  const openSet = (s: RuleSet, stored: RuleSet | null, dirty = false) => {
    setEditing({ stored, draft: JSON.parse(JSON.stringify(s)) as RuleSet, dirty });
    setReview(null);
    setLearning(false);
  };
  const pick = (s: RuleSet) => {
    if (editing && editing.draft.id === s.id && !editing.dirty) return;
    if (!leave()) return;
    setMessages([]);
    openSet(s, s);
  };
  const change = (draft: RuleSet) => editing && setEditing({ ...editing, draft, dirty: true });

  const save = async (e: Editing) => {
    const draft = e.draft;
    if (draft.builtIn) return say("内置规则只读，请复制后编辑。", true);
    const problems = checkRuleSet(draft, sets);
    if (problems.length) return setMessages(problems.map((text) => ({ text, error: true })));
    const sent = savedForm(draft);
    const body: Record<string, unknown> = { ...sent };
    if (e.stored) body.previousRule = e.stored;
    setBusy(true);
    try {
      await client.request("POST", "/rules", body);
      props.onRuleSets(sets.some((s) => s.id === sent.id) ? sets.map((s) => (s.id === sent.id ? sent : s)) : (sets as unknown[]).concat([sent]));
      setEditing({ stored: sent, draft: JSON.parse(JSON.stringify(sent)) as RuleSet, dirty: false });
      setReview(null);
      say("已保存规则集「" + sent.name + "」");
    } catch (err) {
      if (err instanceof ApiError && err.code === "RULE_STALE") await props.onReload().catch(() => undefined);
      say(messageOf(err, "保存规则集失败。"), true);
    } finally {
      setBusy(false);
    }
  };

  const remove = async (s: RuleSet) => {
    if (s.builtIn || !window.confirm("删除规则集「" + s.name + "」？")) return;
    if (!sets.some((x) => x.id === s.id)) {
      setEditing(null);
      return;
    }
    setBusy(true);
    try {
      await client.request("DELETE", "/rules/" + encodeURIComponent(s.id));
      props.onRuleSets(sets.filter((x) => x.builtIn || x.id !== s.id));
      setEditing(null);
      say("已删除规则集「" + s.name + "」");
    } catch (err) {
      say(messageOf(err, "删除规则集失败。"), true);
    } finally {
      setBusy(false);
    }
  };

  const exportSet = async (s: RuleSet) => {
    const name = await fileSaver().saveJSON(exchangeFile(s), ruleFileName(s.name));
    say("已导出「" + name + "」");
  };

  const importFile = async () => {
    const file = fileInput.current?.files?.[0];
    if (!file) return;
    if (fileInput.current) fileInput.current.value = "";
    if (!leave()) return;
    try {
      const set = importRuleSet(await file.text(), sets, newId);
      setEditing(null);
      setLearning(false);
      setReview(set);
      setMessages([]);
    } catch (err) {
      say(err instanceof ImportError ? err.message : "无法读取规则文件。", true);
    }
  };

  const create = () => {
    if (!leave()) return;
    setMessages([]);
    const draft: RuleSet = { id: newId(), name: "", sourceEngine: "OceanBase", targetEngine: "KingbaseES", builtIn: false, sourceVersion: "", targetVersion: "", mode: "", mappings: [emptyMapping()] };
    openSet(draft, null, true);
  };

  return (
    <div class="page-body rules">
      <nav class="rule-list" aria-label="规则集">
        <div class="actions">
          <button type="button" onClick={create}>
            新建规则集
          </button>
          <label class="file-button">
            导入规则文件
            <input type="file" accept=".json,application/json" ref={fileInput} onChange={() => void importFile()} />
          </label>
          <button
            type="button"
            onClick={() => {
              if (!leave()) return;
              setEditing(null);
              setReview(null);
              setLearning(true);
            }}
          >
            从两库学习
          </button>
        </div>
        {groupByDirection(sets).map((g) => (
          <section aria-label={g.direction}>
            <h3>{g.direction}</h3>
            <ul>
              {g.sets.map((s) => (
                <li>
                  <button type="button" aria-current={editing?.draft.id === s.id ? "true" : undefined} onClick={() => pick(s)}>
                    {s.name}
                    {s.builtIn ? <span class="hint"> · 内置</span> : null}
                  </button>
                </li>
              ))}
            </ul>
          </section>
        ))}
      </nav>
      <div class="rule-main">
        {messages.length ? (
          <div role="alert">
            <ul class="messages">
              {messages.map((m) => (
                <li class={m.error ? "error" : "ok"}>{m.text}</li>
              ))}
            </ul>
          </div>
        ) : null}
        {review ? <ImportReview set={review} busy={busy} onImport={() => void save({ stored: null, draft: review, dirty: true })} onCancel={() => setReview(null)} /> : null}
        {editing ? (
          <Editor
            key={editing.draft.id}
            editing={editing}
            busy={busy}
            onChange={change}
            onSave={() => void save(editing)}
            onDelete={() => void remove(editing.draft)}
            onExport={() => void exportSet(editing.draft)}
            onCopy={() => {
              setMessages([]);
              openSet(copyOf(editing.draft, sets, newId), null, true);
            }}
          />
        ) : null}
        {editing ? <Tools client={client} set={editing.stored} /> : null}
        {learning ? (
          <Learning
            client={client}
            connections={props.connections}
            sets={sets}
            onDraft={(s) => {
              setMessages([]);
              openSet(s, null, true);
            }}
          />
        ) : null}
        {!editing && !review && !learning ? <p class="hint">选择一个规则集，或新建、导入规则集。</p> : null}
      </div>
    </div>
  );
}

const emptyMapping = (): RuleMapping => ({ id: newId(), sourceType: "", condition: "", targetType: "", parameters: "inherit" });

function ImportReview(props: { set: RuleSet; busy: boolean; onImport: () => void; onCancel: () => void }) {
  const s = props.set;
  return (
    <section class="card" aria-labelledby="review-title">
      <h2 id="review-title">导入预览</h2>
      <p>
        {s.name} · {directionOf(s)} · {s.mappings.length} 条映射
      </p>
      <Grid
        head={["序号", "源类型", "适用条件", "目标类型", "参数", "说明"]}
        rows={s.mappings.map((m, i) => [
          String(i + 1),
          m.sourceType,
          m.condition,
          m.targetType,
          m.parameters === "fixed" ? "固定 " + (m.fixedParameters ?? "") : "继承",
          m.table || m.column ? <span class="error">{scopedMappingMessage(i + 1)}</span> : m.note ?? "",
        ])}
      />
      <div class="actions">
        <button type="button" class="primary" disabled={props.busy} onClick={props.onImport}>
          导入规则集
        </button>
        <button type="button" onClick={props.onCancel}>
          取消
        </button>
      </div>
    </section>
  );
}

function Editor(props: { editing: Editing; busy: boolean; onChange: (s: RuleSet) => void; onSave: () => void; onDelete: () => void; onExport: () => void; onCopy: () => void }) {
  const s = props.editing.draft;
  const ro = s.builtIn;
  const set = (patch: Partial<RuleSet>) => props.onChange({ ...s, ...patch });
  const setMapping = (i: number, patch: Partial<RuleMapping>) => set({ mappings: s.mappings.map((m, j) => (j === i ? { ...m, ...patch } : m)) });
  const text = (id: string, label: string, value: string, on: (v: string) => void) => (
    <div class="field">
      <label for={id}>{label}</label>
      <input id={id} value={value} readOnly={ro} onInput={(e) => on((e.currentTarget as HTMLInputElement).value)} />
    </div>
  );
  const engine = (id: string, label: string, value: string, on: (v: string) => void) => (
    <div class="field">
      <label for={id}>{label}</label>
      <select id={id} value={value} disabled={ro} onChange={(e) => on((e.currentTarget as HTMLSelectElement).value)}>
        {ENGINES.map((n) => (
          <option value={n}>{n}</option>
        ))}
      </select>
    </div>
  );
  return (
    <section class="card" aria-labelledby="editor-title">
      <h2 id="editor-title">{ro ? s.name : s.name || "新规则集"}</h2>
      {ro ? (
        <p>
          <strong>内置规则只读</strong>{" "}
          <button type="button" onClick={props.onCopy}>
            复制为自定义
          </button>
          <button type="button" onClick={props.onExport}>
            导出
          </button>
        </p>
      ) : null}
      {text("rule-name", "规则集名称", s.name, (v) => set({ name: v }))}
      <div class="mapping-row">
        {engine("rule-source", "源数据库", s.sourceEngine, (v) => set({ sourceEngine: v }))}
        {engine("rule-target", "目标数据库", s.targetEngine, (v) => set({ targetEngine: v }))}
        {text("rule-source-version", "源版本", s.sourceVersion, (v) => set({ sourceVersion: v }))}
        {text("rule-target-version", "目标版本", s.targetVersion, (v) => set({ targetVersion: v }))}
        {text("rule-mode", "兼容模式", s.mode, (v) => set({ mode: v }))}
      </div>
      <div class="field">
        <label for="rule-description">说明</label>
        <textarea id="rule-description" value={s.description ?? ""} readOnly={ro} onInput={(e) => set({ description: (e.currentTarget as HTMLTextAreaElement).value })} />
      </div>
      <h3>字段映射</h3>
      {s.mappings.map((m, i) => {
        const id = "mapping-" + i;
        const n = i + 1;
        return (
          <div class="mapping-row" role="group" aria-label={"第 " + n + " 条映射"}>
            {text(id + "-source", "源类型 " + n, m.sourceType, (v) => setMapping(i, { sourceType: v }))}
            {text(id + "-condition", "适用条件 " + n, m.condition, (v) => setMapping(i, { condition: v }))}
            {text(id + "-target", "目标类型 " + n, m.targetType, (v) => setMapping(i, { targetType: v }))}
            <div class="field">
              <label for={id + "-parameters"}>{"参数 " + n}</label>
              <select id={id + "-parameters"} value={m.parameters} disabled={ro} onChange={(e) => setMapping(i, { parameters: (e.currentTarget as HTMLSelectElement).value })}>
                <option value="inherit">继承</option>
                <option value="fixed">固定</option>
              </select>
            </div>
            {text(id + "-fixed", "固定参数 " + n, m.fixedParameters ?? "", (v) => setMapping(i, { fixedParameters: v }))}
            {text(id + "-note", "备注 " + n, m.note ?? "", (v) => setMapping(i, { note: v }))}
            {ro ? (
              <span />
            ) : (
              <button type="button" aria-label={"删除第 " + n + " 条映射"} onClick={() => set({ mappings: s.mappings.filter((_, j) => j !== i) })}>
                删除
              </button>
            )}
          </div>
        );
      })}
      {ro ? null : (
        <div class="actions">
          <button type="button" onClick={() => set({ mappings: s.mappings.concat([emptyMapping()]) })}>
            添加映射
          </button>
          <button type="button" class="primary" disabled={props.busy} onClick={props.onSave}>
            保存规则集
          </button>
          <button type="button" onClick={props.onExport}>
            导出
          </button>
          <button type="button" disabled={props.busy} onClick={props.onDelete}>
            删除规则集
          </button>
        </div>
      )}
    </section>
  );
}

interface TrialResult {
  sourceType: string;
  targetType?: string;
  match?: string;
  available: boolean;
  reason?: string;
}
interface CoverageEntry {
  id: string;
  sourceType: string;
  status: string;
  targetType?: string;
  reason?: string;
}

const MATCH_LABEL: Record<string, string> = { general: "通用映射", special: "专用映射", field: "字段映射", builtin: "内置转换" };
const trialText = (r: TrialResult) => r.sourceType + " → " + (r.available ? (r.targetType ?? "") + (r.match ? "（" + (MATCH_LABEL[r.match] ?? r.match) + "）" : "") : "无法转换" + (r.reason ? "：" + r.reason : ""));

// Examples, the field-type list and the trial of the stored version of a set.
function Tools(props: { client: Client; set: RuleSet | null }) {
  const { client, set } = props;
  const [groups, setGroups] = useState<{ sourceType: string; examples: TrialResult[] }[] | null>(null);
  const [coverage, setCoverage] = useState<CoverageEntry[] | null>(null);
  const [errors, setErrors] = useState<{ examples?: string; coverage?: string }>({});
  const [source, setSource] = useState("");
  const [trial, setTrial] = useState<{ text: string; error: boolean } | null>(null);
  const trials = useRef(new Latest()).current;
  const reads = useRef(new Latest()).current;

  useEffect(() => {
    setGroups(null);
    setCoverage(null);
    setErrors({});
    setTrial(null);
    trials.cancel();
    if (!set) return;
    const mine = reads.begin();
    client.request<{ groups: { sourceType: string; examples: TrialResult[] }[] }>("GET", "/rules/" + encodeURIComponent(set.id) + "/examples").then(
      (r) => mine() && setGroups(Array.isArray(r.groups) ? r.groups : []),
      (err) => mine() && setErrors((e) => ({ ...e, examples: messageOf(err, "无法读取转换示例。") })),
    );
    // User sets have no inventory of their own: the built-in set of their direction stands in.
    const coverageId = set.builtIn ? set.id : "built-in-" + set.sourceEngine + "-" + set.targetEngine;
    client.request<{ entries: CoverageEntry[] }>("GET", "/rules/" + encodeURIComponent(coverageId) + "/coverage").then(
      (r) => mine() && setCoverage(Array.isArray(r.entries) ? r.entries : []),
      (err) => mine() && setErrors((e) => ({ ...e, coverage: messageOf(err, "无法读取内置类型清册。") })),
    );
  }, [set]);

  if (!set) return <p class="hint">保存后可查看转换示例和字段类型清单，并试算。</p>;

  const run = async (typed: string) => {
    const mine = trials.begin();
    setTrial({ text: "正在试算…", error: false });
    try {
      const r = await client.request<TrialResult>("POST", "/rules/trial", { ruleId: set.id, builtIn: set.builtIn, sourceType: typed, rule: set });
      if (mine()) setTrial({ text: trialText(r), error: false });
    } catch (err) {
      if (mine()) setTrial({ text: messageOf(err, "规则试算失败，请重试。"), error: true });
    }
  };

  return (
    <>
      <section class="card" aria-labelledby="trial-title">
        <h3 id="trial-title">试算</h3>
        <form
          onSubmit={(e) => {
            e.preventDefault();
            void run(source);
          }}
        >
          <div class="field">
            <label for="trial-source">源类型声明</label>
            <input id="trial-source" value={source} onInput={(e) => setSource((e.currentTarget as HTMLInputElement).value)} />
          </div>
          <button type="submit">试一下</button>
        </form>
        {trial ? (
          <p class={trial.error ? "error" : "trial-result"} role="status">
            {trial.text}
          </p>
        ) : null}
      </section>
      <section class="card" aria-labelledby="examples-title">
        <h3 id="examples-title">转换示例</h3>
        {errors.examples ? <p class="error">{errors.examples}</p> : groups === null ? <p class="hint">正在读取转换示例…</p> : null}
        {(groups ?? []).map((g) => (
          <div class="example-group">
            <h4>{g.sourceType}</h4>
            <ul>
              {g.examples.map((x) => (
                <li>
                  {trialText(x)}{" "}
                  <button
                    type="button"
                    aria-label={"试一下 " + x.sourceType}
                    onClick={() => {
                      setSource(x.sourceType);
                      void run(x.sourceType);
                    }}
                  >
                    试一下
                  </button>
                </li>
              ))}
            </ul>
          </div>
        ))}
      </section>
      <section class="card" aria-labelledby="coverage-title">
        <h3 id="coverage-title">字段类型清单</h3>
        {!set.builtIn ? <p class="hint">自定义规则集沿用同方向内置规则的类型清单。</p> : null}
        {errors.coverage ? <p class="error">{errors.coverage}</p> : coverage === null ? <p class="hint">正在读取字段类型清单…</p> : null}
        {coverage ? (
          <Grid scroll head={["源类型", "状态", "目标类型", "说明"]} rows={coverage.map((c) => [c.sourceType, c.status, c.targetType ?? "", c.reason ?? ""])} />
        ) : null}
      </section>
    </>
  );
}

interface Sample {
  engine: string;
  version: string;
  mode: string;
  tables: DbTable[];
}
interface SampleChoice {
  offline: boolean;
  connectionId: string;
  database: string;
  schema: string;
  file: File | null;
}
interface Pair {
  table: string;
  column: string;
  sourceType: string;
  targetType: string;
}
interface Assessment {
  sourceType: string;
  targetType: string;
  covered: boolean;
  defaultTarget?: string;
  issue?: string;
}

const READERS = 4;

// Reads one structure sample: a live schema through a connection test and table reads, or an
// offline structure package through an upload and its validation.
async function readSample(client: Client, connections: Connection[], c: SampleChoice, progress: (text: string) => void): Promise<Sample> {
  if (c.offline) {
    if (!c.file) throw new ApiError(0, "", "请选择离线结构包。");
    const up = await client.request<{ uploadId: string }>("POST", "/uploads?name=" + encodeURIComponent(c.file.name), c.file);
    const task = await client.tasks.submit({ kind: "validate_package", syncKind: "structure", uploadId: up.uploadId }, (t) => progress(progressText(t)));
    const snap = (task.result as { snapshot?: { engine: string; sourceVersion?: string; sourceMode?: string; tables?: DbTable[] } } | undefined)?.snapshot;
    if (task.status !== "succeeded" || !snap) throw new ApiError(0, "", task.message || "版本包校验失败。");
    return { engine: snap.engine, version: snap.sourceVersion ?? "", mode: snap.sourceMode ?? "", tables: snap.tables ?? [] };
  }
  const conn = connections.find((x) => x.id === c.connectionId);
  if (!conn) throw new ApiError(0, "", "请选择连接。");
  const database = c.database.trim() || conn.defaultDatabase;
  const info = await client.request<{ version: string; mode: string; schema: string }>("POST", "/connection-tests", { connection: conn, database });
  const schema = c.schema.trim() || info.schema;
  const tree = await client.catalogs.read(conn, database, schema);
  const names = (tree.find((d) => d.name === database)?.schemas.find((s) => s.name === schema)?.tables ?? []).filter((t) => t.kind === "table").map((t) => t.name);
  const tables: DbTable[] = new Array(names.length);
  let next = 0;
  let done = 0;
  progress("正在读取表结构 0/" + names.length);
  const worker = async () => {
    while (next < names.length) {
      const i = next++;
      tables[i] = await client.catalogs.table(conn, database, schema, names[i]);
      progress("正在读取表结构 " + ++done + "/" + names.length);
    }
  };
  await Promise.all(Array.from({ length: Math.min(READERS, names.length) }, worker));
  return { engine: conn.engine, version: info.version, mode: info.mode, tables };
}

const lower = (s: string) => s.toLowerCase();

// Fields of the two samples paired by table and column name, ignoring letter case.
export function pairFields(source: DbTable[], target: DbTable[]): { pairs: Pair[]; unmatched: Pair[] } {
  const pairs: Pair[] = [];
  const unmatched: Pair[] = [];
  for (const t of source) {
    const other = target.find((x) => lower(x.name) === lower(t.name));
    for (const c of t.columns ?? []) {
      const oc = other?.columns?.find((x) => lower(x.name) === lower(c.name));
      const pair = { table: t.name, column: c.name, sourceType: String(c.type ?? ""), targetType: oc ? String(oc.type ?? "") : "" };
      (oc ? pairs : unmatched).push(pair);
    }
  }
  return { pairs, unmatched };
}

function SamplePicker(props: { label: string; id: string; connections: Connection[]; value: SampleChoice; onChange: (v: SampleChoice) => void }) {
  const v = props.value;
  const set = (patch: Partial<SampleChoice>) => props.onChange({ ...v, ...patch });
  return (
    <fieldset class="objects">
      <legend>{props.label}</legend>
      <label>
        <input type="radio" name={props.id + "-kind"} checked={!v.offline} onChange={() => set({ offline: false })} /> 在线连接
      </label>{" "}
      <label>
        <input type="radio" name={props.id + "-kind"} checked={v.offline} onChange={() => set({ offline: true })} /> 离线结构包
      </label>
      {v.offline ? (
        <div class="field">
          <label for={props.id + "-file"}>{props.label + "版本包"}</label>
          <input id={props.id + "-file"} type="file" accept=".vorn,.vorn2" onChange={(e) => set({ file: (e.currentTarget as HTMLInputElement).files?.[0] ?? null })} />
        </div>
      ) : (
        <>
          <div class="field">
            <label for={props.id + "-connection"}>{props.label + "连接"}</label>
            <select id={props.id + "-connection"} value={v.connectionId} onChange={(e) => set({ connectionId: (e.currentTarget as HTMLSelectElement).value })}>
              <option value="">请选择连接</option>
              <ConnectionOptions connections={props.connections} />
            </select>
          </div>
          <div class="field">
            <label for={props.id + "-database"}>{props.label + "数据库"}</label>
            <input id={props.id + "-database"} value={v.database} onInput={(e) => set({ database: (e.currentTarget as HTMLInputElement).value })} />
          </div>
          <div class="field">
            <label for={props.id + "-schema"}>{props.label + " Schema"}</label>
            <input id={props.id + "-schema"} value={v.schema} onInput={(e) => set({ schema: (e.currentTarget as HTMLInputElement).value })} />
          </div>
        </>
      )}
    </fieldset>
  );
}

const emptyChoice = (): SampleChoice => ({ offline: false, connectionId: "", database: "", schema: "", file: null });

function Learning(props: { client: Client; connections: Connection[]; sets: RuleSet[]; onDraft: (s: RuleSet) => void }) {
  const { client } = props;
  const [choices, setChoices] = useState<[SampleChoice, SampleChoice]>([emptyChoice(), emptyChoice()]);
  const [samples, setSamples] = useState<[Sample, Sample] | null>(null);
  const [pairs, setPairs] = useState<Pair[]>([]);
  const [unmatched, setUnmatched] = useState<Pair[]>([]);
  const [status, setStatus] = useState("");
  const [error, setError] = useState("");
  const [assessments, setAssessments] = useState<Assessment[] | null>(null);
  const [chosen, setChosen] = useState<Set<number>>(new Set());
  const [busy, setBusy] = useState(false);

  const work = async (fn: () => Promise<void>) => {
    setBusy(true);
    setError("");
    try {
      await fn();
    } catch (err) {
      setError(messageOf(err, "学习失败，请重试。"));
    } finally {
      setBusy(false);
      setStatus("");
    }
  };

  const read = () =>
    work(async () => {
      setAssessments(null);
      const src = await readSample(client, props.connections, choices[0], (t) => setStatus("来源：" + t));
      const dst = await readSample(client, props.connections, choices[1], (t) => setStatus("目标：" + t));
      if (src.engine === dst.engine) throw new ApiError(0, "", "请选择两个不同数据库类型的样本。");
      const p = pairFields(src.tables, dst.tables);
      setSamples([src, dst]);
      setPairs(p.pairs);
      setUnmatched(p.unmatched);
    });

  const targetFields = samples ? samples[1].tables.flatMap((t) => (t.columns ?? []).map((c) => ({ key: t.name + "." + c.name, type: String(c.type ?? "") }))) : [];

  const assess = () =>
    work(async () => {
      if (!samples) return;
      const [src, dst] = samples;
      const seen = new Set<string>();
      const distinct: { sourceType: string; targetType: string }[] = [];
      for (const p of pairs.concat(unmatched.filter((u) => u.targetType))) {
        const k = p.sourceType + "\u0000" + p.targetType;
        if (seen.has(k) || !p.sourceType.trim() || !p.targetType.trim()) continue;
        seen.add(k);
        distinct.push({ sourceType: p.sourceType, targetType: p.targetType });
      }
      const out: Assessment[] = [];
      const parts = batches(distinct);
      for (let i = 0; i < parts.length; i++) {
        setStatus("正在评估 " + (i + 1) + "/" + parts.length);
        const r = await client.request<{ assessments?: unknown }>("POST", "/rules/learning-baseline", {
          sourceEngine: src.engine,
          targetEngine: dst.engine,
          sourceMode: src.mode,
          targetMode: dst.mode,
          sourceVersion: src.version,
          targetVersion: dst.version,
          pairs: parts[i],
        });
        if (!Array.isArray(r.assessments) || r.assessments.length !== parts[i].length) throw new ApiError(0, "", "学习评估结果与提交的类型对数量不一致，已停止。");
        out.push(...(r.assessments as Assessment[]));
      }
      setAssessments(out);
      setChosen(new Set(out.map((a, i) => (!a.covered && !a.issue ? i : -1)).filter((i) => i >= 0)));
    });

  const draft = () => {
    if (!samples || !assessments) return;
    const [src, dst] = samples;
    const base = { sourceEngine: src.engine, targetEngine: dst.engine };
    const mappings = assessments.filter((_, i) => chosen.has(i)).map((a) => ({ id: newId(), sourceType: a.sourceType, condition: "", targetType: a.targetType, parameters: "fixed", note: "从两库学习" }));
    if (mappings.length === 0) return setError("请至少选择一个候选映射。");
    props.onDraft({ id: newId(), name: uniqueName("学习草稿", base, props.sets), ...base, builtIn: false, sourceVersion: src.version, targetVersion: dst.version, mode: dst.mode, mappings });
  };

  return (
    <section class="card" aria-labelledby="learning-title">
      <h2 id="learning-title">从两库学习</h2>
      <SamplePicker label="来源" id="learn-source" connections={props.connections} value={choices[0]} onChange={(v) => setChoices([v, choices[1]])} />
      <SamplePicker label="目标" id="learn-target" connections={props.connections} value={choices[1]} onChange={(v) => setChoices([choices[0], v])} />
      <button type="button" disabled={busy} onClick={() => void read()}>
        读取样本
      </button>
      {status ? <p role="status">{status}</p> : null}
      <ErrorText text={error} />
      {samples ? (
        <>
          <p>
            已按表名和字段名配对 {pairs.length} 个字段，{unmatched.length} 个未配对。
          </p>
          {unmatched.length ? (
            <details>
              <summary>手动配对</summary>
              {unmatched.map((u, i) => (
                <div class="field">
                  <label for={"pair-" + i}>{u.table + "." + u.column + "（" + u.sourceType + "）"}</label>
                  <select
                    id={"pair-" + i}
                    value={u.targetType ? targetFields.find((f) => f.type === u.targetType)?.key ?? "" : ""}
                    onChange={(e) => {
                      const key = (e.currentTarget as HTMLSelectElement).value;
                      const f = targetFields.find((x) => x.key === key);
                      setUnmatched(unmatched.map((x, j) => (j === i ? { ...x, targetType: f ? f.type : "" } : x)));
                    }}
                  >
                    <option value="">不配对</option>
                    {targetFields.map((f) => (
                      <option value={f.key}>{f.key + "（" + f.type + "）"}</option>
                    ))}
                  </select>
                </div>
              ))}
            </details>
          ) : null}
          <button type="button" disabled={busy} onClick={() => void assess()}>
            评估类型对
          </button>
        </>
      ) : null}
      {assessments ? (
        <>
          <Grid
            scroll
            head={["选用", "源类型", "目标类型", "内置转换", "说明"]}
            rows={assessments.map((a, i) => [
              <input
                type="checkbox"
                aria-label={"选用 " + a.sourceType + " → " + a.targetType}
                disabled={a.covered || !!a.issue}
                checked={chosen.has(i)}
                onChange={() => {
                  const c = new Set(chosen);
                  if (c.has(i)) c.delete(i);
                  else c.add(i);
                  setChosen(c);
                }}
              />,
              a.sourceType,
              a.targetType,
              a.covered ? "已覆盖" : a.defaultTarget ?? "不可转换",
              a.issue ?? "",
            ])}
          />
          <button type="button" class="primary" onClick={draft}>
            保存为学习草稿
          </button>
        </>
      ) : null}
    </section>
  );
}
