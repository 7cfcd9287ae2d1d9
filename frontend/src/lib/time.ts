// Server times are RFC 3339 texts, often with nine fraction digits, which browsers read
// inconsistently; this reader takes any number of them.
const RFC3339 = /^(\d{4})-(\d{2})-(\d{2})[Tt ](\d{2}):(\d{2}):(\d{2})(?:\.(\d+))?([Zz]|([+-])(\d{2}):(\d{2}))$/;

export function parseTime(text: string): Date | null {
  const m = RFC3339.exec(text);
  if (!m) return null;
  const ms = m[7] ? Number((m[7] + "00").slice(0, 3)) : 0;
  let t = Date.UTC(Number(m[1]), Number(m[2]) - 1, Number(m[3]), Number(m[4]), Number(m[5]), Number(m[6]), ms);
  if (m[9]) {
    const offset = (Number(m[10]) * 60 + Number(m[11])) * 60000;
    t += m[9] === "+" ? -offset : offset;
  }
  return new Date(t);
}

const two = (n: number) => (n < 10 ? "0" : "") + n;

// Local time as "2006-01-02 15:04:05"; the text itself when it is no time.
export function formatTime(text: string): string {
  const d = parseTime(text);
  if (!d) return text;
  return (
    d.getFullYear() + "-" + two(d.getMonth() + 1) + "-" + two(d.getDate()) + " " +
    two(d.getHours()) + ":" + two(d.getMinutes()) + ":" + two(d.getSeconds())
  );
}
