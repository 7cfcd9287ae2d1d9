// A plain table of text cells: a header row and one row per item.
import { ComponentChildren } from "preact";

export function Grid(props: { head: string[]; rows: ComponentChildren[][]; caption?: string; class?: string; scroll?: boolean }) {
  const table = (
    <table class={"grid" + (props.class ? " " + props.class : "")}>
      {props.caption ? <caption>{props.caption}</caption> : null}
      <thead>
        <tr>
          {props.head.map((h) => (
            <th>{h}</th>
          ))}
        </tr>
      </thead>
      <tbody>
        {props.rows.map((r) => (
          <tr>
            {r.map((c) => (
              <td>{c}</td>
            ))}
          </tr>
        ))}
      </tbody>
    </table>
  );
  return props.scroll ? <div class="grid-scroll">{table}</div> : table;
}
