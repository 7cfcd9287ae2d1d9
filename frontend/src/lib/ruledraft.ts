// A rule set the synchronization page hands to the rules page for editing: the user set chosen
// for the comparison, or a copy of the direction's built-in set, with a mapping started for each
// source type the comparison could not convert. The rules page takes it once.
export interface RuleDraft {
  ruleSet: Record<string, unknown>;
  sourceTypes: string[];
}

let pending: RuleDraft | null = null;
const listeners: (() => void)[] = [];

export function offerRuleDraft(d: RuleDraft): void {
  pending = d;
  for (const fn of listeners.slice()) fn();
}

export function takeRuleDraft(): RuleDraft | null {
  const d = pending;
  pending = null;
  return d;
}

export function onRuleDraft(fn: () => void): () => void {
  listeners.push(fn);
  return () => {
    const at = listeners.indexOf(fn);
    if (at >= 0) listeners.splice(at, 1);
  };
}

// The draft for a set: a user set is edited as it is; a built-in one is copied into a new user set
// without its common-type policies. Source types already mapped get no second mapping.
export function draftFor(rule: Record<string, unknown>, sourceTypes: string[]): RuleDraft {
  const builtIn = rule.builtIn === true;
  const mappings = Array.isArray(rule.mappings) ? (rule.mappings as Record<string, unknown>[]).slice() : [];
  const known = new Set(mappings.map((m) => String(m.sourceType ?? "").toLowerCase()));
  const types: string[] = [];
  for (const t of sourceTypes) {
    const k = t.toLowerCase();
    if (known.has(k)) continue;
    known.add(k);
    types.push(t);
    mappings.push({ id: "", sourceType: t, condition: "", targetType: "", parameters: "inherit" });
  }
  const copy: Record<string, unknown> = { ...rule, mappings };
  if (builtIn) {
    copy.id = "";
    copy.builtIn = false;
    copy.name = String(rule.name ?? "") + " 副本";
    delete copy.commonTypePolicies;
  }
  return { ruleSet: copy, sourceTypes: types };
}
