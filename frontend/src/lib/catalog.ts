// The catalog tree of each connection, grown from partial reads.
import { ApiError, Request } from "./request";

export interface DbColumn {
  name: string;
  type?: string;
  [key: string]: unknown;
}
export interface DbTable {
  name: string;
  kind: string;
  comment?: string;
  columns?: DbColumn[];
  [key: string]: unknown;
}
export interface DbSchema {
  name: string;
  tables: DbTable[];
}
export interface DbDatabase {
  name: string;
  schemas: DbSchema[];
}

const loaded = (t: DbTable | undefined) => !!t && Array.isArray(t.columns) && t.columns.length > 0;

function mergeSchema(known: DbSchema, reply: DbSchema): DbSchema {
  // By name, so a schema of many tables merges in linear time.
  const byName = new Map<string, DbTable>();
  for (const o of known.tables) if (!byName.has(o.name)) byName.set(o.name, o);
  const tables = (reply.tables ?? []).map((t) => {
    const found = byName.get(t.name);
    const old = found && found.kind === t.kind ? found : undefined;
    return old && loaded(old) && !loaded(t) ? { ...old, comment: t.comment } : t;
  });
  return { name: reply.name, tables };
}

// Merges a catalog reply into a tree: new databases and schemas are added; a schema that comes
// with tables, or is the one asked for, replaces the known one but keeps loaded columns.
export function mergeCatalog(tree: DbDatabase[], reply: DbDatabase[], askedSchema?: string): DbDatabase[] {
  const out = tree.map((d) => ({ name: d.name, schemas: d.schemas.slice() }));
  for (const rd of reply) {
    const replySchemas = (rd.schemas ?? []).map((s) => ({ name: s.name, tables: s.tables ?? [] }));
    const db = out.find((d) => d.name === rd.name);
    if (!db) {
      out.push({ name: rd.name, schemas: replySchemas });
      continue;
    }
    for (const rs of replySchemas) {
      const at = db.schemas.findIndex((s) => s.name === rs.name);
      if (at < 0) db.schemas.push(rs);
      else if (rs.tables.length > 0 || rs.name === askedSchema) db.schemas[at] = mergeSchema(db.schemas[at], rs);
    }
  }
  return out;
}

export function replaceTable(tree: DbDatabase[], database: string, schema: string, table: DbTable): DbDatabase[] {
  return tree.map((d) =>
    d.name !== database
      ? d
      : {
          name: d.name,
          schemas: d.schemas.map((s) =>
            s.name !== schema ? s : { name: s.name, tables: s.tables.some((t) => t.name === table.name) ? s.tables.map((t) => (t.name === table.name ? table : t)) : s.tables.concat([table]) },
          ),
        },
  );
}

export function findTable(tree: DbDatabase[], database: string, schema: string, name: string): DbTable | undefined {
  return tree.find((d) => d.name === database)?.schemas.find((s) => s.name === schema)?.tables.find((t) => t.name === name);
}

// Connection as far as the catalog cares: its identity and the object that holds its settings;
// a save replaces the object, which makes replies for the old one stale.
export interface CatalogOwner {
  id: string;
}

const query = (params: Record<string, string | undefined>) => {
  const parts = Object.keys(params)
    .filter((k) => params[k])
    .map((k) => k + "=" + encodeURIComponent(params[k] as string));
  return parts.length ? "?" + parts.join("&") : "";
};

export class Catalogs {
  private readonly request: Request;
  private readonly trees = new Map<string, { owner: CatalogOwner; tree: DbDatabase[] }>();
  private readonly pending = new Map<string, Promise<DbDatabase[]>>();
  onChange: () => void = () => undefined;

  constructor(request: Request) {
    this.request = request;
  }

  tree(id: string): DbDatabase[] {
    return this.trees.get(id)?.tree ?? [];
  }

  // The connection was saved (`replacement`) or deleted: its tree is dropped and replies for its
  // old settings are ignored.
  forget(id: string, replacement?: CatalogOwner): void {
    if (replacement) this.trees.set(id, { owner: replacement, tree: [] });
    else this.trees.delete(id);
    this.onChange();
  }

  private current(owner: CatalogOwner) {
    let entry = this.trees.get(owner.id);
    if (!entry) {
      entry = { owner, tree: [] };
      this.trees.set(owner.id, entry);
    }
    return entry.owner === owner ? entry : null;
  }

  read(owner: CatalogOwner, database?: string, schema?: string): Promise<DbDatabase[]> {
    const path = "/connections/" + encodeURIComponent(owner.id) + "/catalog" + query({ database, schema });
    const key = owner.id + " " + path;
    const shared = this.pending.get(key);
    if (shared) return shared;
    this.current(owner);
    const p = this.request<DbDatabase[]>("GET", path)
      .then((reply) => {
        const entry = this.trees.get(owner.id);
        if (!entry || entry.owner !== owner) return this.tree(owner.id);
        entry.tree = mergeCatalog(entry.tree, Array.isArray(reply) ? reply : [], schema);
        this.onChange();
        return entry.tree;
      })
      .finally(() => this.pending.delete(key));
    this.pending.set(key, p);
    return p;
  }

  async table(owner: CatalogOwner, database: string, schema: string, name: string): Promise<DbTable> {
    const known = findTable(this.tree(owner.id), database, schema, name);
    if (known && loaded(known)) return known;
    this.current(owner);
    const t = await this.request<DbTable>(
      "GET",
      "/connections/" + encodeURIComponent(owner.id) + "/table" + query({ database, schema, table: name }),
    );
    const entry = this.trees.get(owner.id);
    if (!entry) throw new ApiError(0, "", "连接已删除，请重新选择。");
    if (entry.owner !== owner) throw new ApiError(0, "", "连接配置已更新，请重新读取。");
    entry.tree = replaceTable(entry.tree, database, schema, t);
    this.onChange();
    return t;
  }
}
