// The working pages as far as this build goes: each picks a connection from the workspace and
// offers a new one.
import { useState } from "preact/hooks";
import { Client, Connection } from "../client";

const INTRO: Record<string, string> = {
  sync: "选择来源和目标连接，比对结构或数据，确认后执行同步。",
  versions: "浏览数据库对象、表数据和定义，生成离线版本包。",
  rules: "管理字段类型转换规则集。",
};

export function ConnectionPage(props: { client: Client; pageKey: string; connections: Connection[]; onNew: () => void; onManage: () => void }) {
  const [chosen, setChosen] = useState("");
  const id = "pick-" + props.pageKey;
  return (
    <div class="page-body">
      <p class="intro">{INTRO[props.pageKey]}</p>
      {props.connections.length === 0 ? (
        <div class="empty card">
          <p>还没有数据库连接。</p>
          <button type="button" class="primary" onClick={props.onNew}>
            新建连接
          </button>
        </div>
      ) : (
        <div class="card">
          <div class="field">
            <label for={id}>连接</label>
            <select id={id} value={chosen} onChange={(e) => setChosen((e.currentTarget as HTMLSelectElement).value)}>
              <option value="">请选择连接</option>
              {props.connections.map((c) => (
                <option value={c.id}>
                  {c.name} · {c.engine}
                </option>
              ))}
            </select>
          </div>
          <div class="actions">
            <button type="button" onClick={props.onNew}>
              新建连接
            </button>
            <button type="button" onClick={props.onManage}>
              管理连接
            </button>
          </div>
        </div>
      )}
    </div>
  );
}
