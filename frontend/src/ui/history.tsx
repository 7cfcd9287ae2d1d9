// The records of applies and verifications, newest first, as the workspace gives them.
import { formatTime } from "../lib/time";

export interface TableResult {
  table: string;
  writeMode?: string;
  status: string;
  message?: string;
  inserts?: number;
  updates?: number;
  rowsCleared?: number;
  preservedFields?: string[];
  unmatchedSourceRows?: number;
  structure?: boolean;
}

export interface SyncRecord {
  id: string;
  actor?: string;
  verifiedBy?: string;
  label: string;
  kind?: string;
  source: string;
  target: string;
  createdAt: string;
  status: string;
  applied: number;
  skipped: number;
  rowsCleared?: number;
  rowsInserted: number;
  rowsUpdated: number;
  results: TableResult[];
  ruleName?: string;
}

export const RECORD_STATUS: Record<string, string> = {
  success: "成功",
  partial: "部分完成",
  failed: "失败",
  cancelled: "已停止",
  verification_required: "待核验",
};
export const RESULT_STATUS: Record<string, string> = { applied: "已应用", failed: "失败", skipped: "未执行" };
const KIND: Record<string, string> = { structure: "结构同步", data: "数据同步" };

function asRecords(list: unknown[]): SyncRecord[] {
  return list.filter((r): r is SyncRecord => !!r && typeof r === "object" && typeof (r as SyncRecord).id === "string");
}

export function ResultRows(props: { results: TableResult[] }) {
  return (
    <table class="grid">
      <thead>
        <tr>
          <th scope="col">表</th>
          <th scope="col">状态</th>
          <th scope="col">插入</th>
          <th scope="col">更新</th>
          <th scope="col">说明</th>
        </tr>
      </thead>
      <tbody>
        {props.results.map((r) => (
          <tr>
            <td>{r.table}</td>
            <td>{RESULT_STATUS[r.status] ?? r.status}</td>
            <td>{r.inserts ?? 0}</td>
            <td>{r.updates ?? 0}</td>
            <td>
              {r.message ?? ""}
              {r.rowsCleared ? " · 清空 " + r.rowsCleared + " 行" : ""}
              {r.preservedFields && r.preservedFields.length ? " · 保留字段 " + r.preservedFields.join("、") : ""}
            </td>
          </tr>
        ))}
      </tbody>
    </table>
  );
}

export function History(props: { history: unknown[] }) {
  const records = asRecords(props.history);
  return (
    <section class="card wide" aria-labelledby="sync-history-title">
      <h2 id="sync-history-title">同步记录</h2>
      {records.length === 0 ? <p class="hint">还没有同步记录。</p> : null}
      <ol class="history">
        {records.map((r) => (
          <li class="history-entry" data-id={r.id}>
            <div class="history-head">
              <strong>{r.label}</strong> · {KIND[r.kind ?? ""] ?? r.kind ?? ""} · <span class="history-status">{RECORD_STATUS[r.status] ?? r.status}</span>
            </div>
            <div class="hint">
              {r.source} → {r.target} · {formatTime(r.createdAt)}
              {r.actor ? " · 执行人 " + r.actor : ""}
              {r.verifiedBy ? " · 核验人 " + r.verifiedBy : ""}
              {r.ruleName ? " · 规则 " + r.ruleName : ""}
            </div>
            <div class="hint">
              已应用 {r.applied} 张表 · 跳过 {r.skipped} · 插入 {r.rowsInserted} 行 · 更新 {r.rowsUpdated} 行
              {typeof r.rowsCleared === "number" ? " · 清空 " + r.rowsCleared + " 行" : ""}
            </div>
            {r.results && r.results.length ? (
              <details>
                <summary>各表结果</summary>
                <ResultRows results={r.results} />
              </details>
            ) : null}
          </li>
        ))}
      </ol>
    </section>
  );
}
