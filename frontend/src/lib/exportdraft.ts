// The checks of a version package draft, made before anything is sent, and the progress line
// of a running task.
import { Task } from "./tasks";

const BAD_NAME = /[<>:/\\|?*"]|[.\s]$/;

// The first problem of the draft, or "".
export function draftProblem(name: string, chosen: number): string {
  if (!name.trim()) return "请输入版本名称。";
  if (BAD_NAME.test(name)) return "版本名称包含文件名不支持的字符。";
  if (chosen === 0) return "请至少选择一个导出对象。";
  return "";
}

// Phase, current item and "completed/total", joined by " · ".
export const progressText = (t: Task) => [t.phase, t.current ?? "", t.total > 0 ? t.completed + "/" + t.total : ""].filter((s) => s).join(" · ");
