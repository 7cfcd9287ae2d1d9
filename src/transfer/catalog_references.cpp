/*
 * Converts catalog references (the reg* types and aclitem) between their canonical wire text and
 * the text a PostgreSQL-style server parses, and checks them before a transfer. A declaration is
 * first reduced to a reference kind, where an empty string means it is none; the domain readers
 * then parse the value against that kind. PGCatalogReferences collects the distinct references of
 * a snapshot, and validatePGCatalogReference requires each one to have an entry in
 * config.PGReferenceOIDs. Wire text is the key on both sides, so its form must stay identical. The
 * functions keep no state between calls.
 */
#include "transfer/catalog_references.h"

#include <map>
#include <string>

#include "domain/catalog_reference.h"
#include "platform/text/format.h"
#include "platform/text/string_map.h"
#include "platform/text/unicode.h"
#include "transfer/compatibility.h"
#include "transfer/helpers.h"

namespace vorn::transfer {

namespace {

using domain::PGCatalogReference;
using elementList = std::vector<std::optional<PGCatalogReference>>;

// "(" q(pg_catalog).q(type), ... ")" of a callable's argument-list signature.
void appendArgumentTypes(std::string& out, std::string_view signature, std::string_view engine) {
  // The schema prefix is the same for each argument, so it is quoted once. "int4,text" becomes a
  // list of two names, each quoted and prefixed with pg_catalog.
  const std::string catalog = quoteIdentifier("pg_catalog", engine);
  out.push_back('(');
  size_t start = 0;
  for (bool first = true;; first = false) {
    const size_t comma = signature.find(',', start);
    // For the last type `comma` is npos, and substr clamps the oversized count to the end of the
    // signature.
    const std::string_view type = signature.substr(start, comma - start);
    if (!first) out.push_back(',');
    out += catalog;
    out.push_back('.');
    out += quoteIdentifier(type, engine);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  out.push_back(')');
}

// An array element inside quotation marks, with backslashes and quotation marks escaped.
void appendArrayElement(std::string& out, std::string_view text) {
  out.push_back('"');
  for (char c : text) {
    // Qualified names bring their own quotation marks and may contain commas, so an element has to
    // be quoted and escaped or the array parser would split it. For example "a"."b" is written as
    // "\"a\".\"b\"".
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
}

// The nested lists of dimension `at` onwards, taking elements from `next`.
void appendDimension(std::string& out, const std::vector<domain::PGReferenceArrayDimension>& dims,
                     size_t at, const elementList& elements, size_t& next,
                     std::string_view engine) {
  // Elements are taken in row-major order. `next` is shared by the whole recursion, so sizes 2 and
  // 3 with six elements give {{1,2,3},{4,5,6}}.
  out.push_back('{');
  for (int32_t i = 0; i < dims[at].Size; ++i) {
    if (i > 0) out.push_back(',');
    if (at + 1 < dims.size()) {
      appendDimension(out, dims, at + 1, elements, next, engine);
      continue;
    }
    // Valid arrays hold exactly the sizes' product of elements; a short list reads as NULLs
    // rather than past its end.
    const std::optional<PGCatalogReference>* element =
        next < elements.size() ? &elements[next] : nullptr;
    ++next;
    // NULL stays outside quotation marks, because a quoted "NULL" would be read as a name.
    if (element == nullptr || !*element)
      out += "NULL";
    else
      appendArrayElement(out, pgReferenceQualified(**element, engine));
  }
  out.push_back('}');
}

}  // namespace

// Reference types take no parameters, suffix or length unit, so a declaration with one is not
// treated as a reference. Six is PostgreSQL's limit on array dimensions.
std::string pgCatalogReferenceType(std::string_view name, std::string_view parameters,
                                   std::string_view suffix, std::string_view lengthUnit,
                                   int32_t dimensions) {
  if (!parameters.empty() || !suffix.empty() || !lengthUnit.empty() || dimensions < 0 ||
      dimensions > 6)
    return "";
  return domain::PGCatalogReferenceKind(name);
}

// Text that can't be read, or has another kind, returns the result as it was initialised; `ok` is
// set only after `write` and `key` are both filled.
valueResult pgCatalogReferenceValue(std::string_view text, const fieldType& field) {
  valueResult r;
  const typeParts& p = field.parts;
  const std::string kind =
      pgCatalogReferenceType(p.name, p.parameters, p.suffix, p.lengthUnit, p.dimensions);
  if (kind.empty()) return r;
  if (p.dimensions == 0) {
    auto ref = domain::ReadPGCatalogReference(text);
    // The wire text names its own kind, which must equal the column's: a regclass text in a
    // regproc column is refused.
    if (!ref || ref->Kind != kind) return r;
    r.write = pgReferenceQualified(*ref, field.engine);
  } else {
    auto array = domain::ReadPGCatalogReferenceArray(text, kind);
    if (!array || !array->Dimensions || !array->Elements) return r;
    r.write = pgCatalogReferenceArrayParameter(*array->Dimensions, *array->Elements, field.engine);
  }
  // The key keeps the wire text rather than the written form, whose quoting depends on the engine.
  r.key = std::string(text);
  r.ok = true;
  return r;
}

// Most kinds are written as schema.name. Roles have no schema, operators can't be quoted, and
// aclitem has a layout of its own, so those are handled apart.
std::string pgReferenceQualified(const PGCatalogReference& ref, std::string_view engine) {
  auto q = [engine](std::string_view s) { return quoteIdentifier(s, engine); };
  const std::string& kind = ref.Kind;
  if (kind == "aclitem") {
    // A valid aclitem reference always carries a readable proof; without one there is no
    // grantor to name, and the server refuses the text.
    auto proof = domain::ReadPGACLRoleProof(ref.Signature);
    if (!proof) return "";
    // A missing grantee leaves the part before "=" empty, which is how PostgreSQL writes a grant
    // to PUBLIC: privileges r granted by app read =r/"app" once the name is quoted.
    std::string out = proof->Grantee ? q(proof->Grantee->Name) : std::string();
    out.push_back('=');
    out += proof->Privileges;
    out.push_back('/');
    out += q(proof->Grantor.Name);
    return out;
  }
  // "-" is the server's spelling for no role. Quoted, it would name a role called "-".
  if (kind == "regrole") return ref == domain::EmptyPGRoleReference() ? "-" : q(ref.Name);
  std::string out = q(ref.Schema);
  out.push_back('.');
  if (kind == "regoper" || kind == "regoperator") {
    out += ref.Name;  // an operator name is written bare
    if (kind == "regoperator") appendArgumentTypes(out, ref.Signature, engine);
    return out;
  }
  out += q(ref.Name);
  // Only regprocedure adds argument types, which tell overloaded functions apart.
  if (kind == "regprocedure") appendArgumentTypes(out, ref.Signature, engine);
  return out;
}

std::string pgCatalogReferenceArrayParameter(
    const std::vector<domain::PGReferenceArrayDimension>& dimensions,
    const elementList& elements, std::string_view engine) {
  // Must come first: appendDimension reads dims[0] without checking that a dimension exists.
  if (dimensions.empty()) return "{}";
  std::string out;
  bool bounds = false;
  for (const auto& d : dimensions) bounds = bounds || d.Lower != 1;
  // One lower bound other than 1 requires the prefix for all dimensions. Lower 0 with size 3 gives
  // [0:2]= before the braces; when every dimension starts at 1 the prefix is left out.
  if (bounds) {
    for (const auto& d : dimensions) {
      // 64-bit: the upper bound of a valid dimension fits 32 bits, its sum on the way may not.
      const int64_t upper = int64_t{d.Lower} + int64_t{d.Size} - 1;
      out += platform::Sprintf("[%d:%d]", int64_t{d.Lower}, upper);
    }
    out.push_back('=');
  }
  size_t next = 0;
  appendDimension(out, dimensions, 0, elements, next, engine);
  return out;
}

// nullopt means the text is unreadable or of another kind. An empty optional inside the list is a
// NULL array element, which is valid.
std::optional<elementList> pgCatalogReferencesInValue(std::string_view value,
                                                      std::string_view kind, bool array) {
  if (array) {
    auto read = domain::ReadPGCatalogReferenceArray(value, kind);
    if (!read || !read->Elements) return std::nullopt;
    return std::move(*read->Elements);
  }
  auto read = domain::ReadPGCatalogReference(value);
  if (!read || read->Kind != kind) return std::nullopt;
  return elementList{std::move(*read)};
}

// Success is an empty Status. Compatibility is checked before null, so a null value still fails
// between incompatible fields, while a pair with no reference field passes at once.
platform::Status validatePGCatalogReference(std::string_view column,
                                            const platform::json::Value& value,
                                            const fieldType& source, const fieldType& target,
                                            const PlanConfig& config) {
  // 1.
  if (source.kind != FieldKind::PGCatalogReference && target.kind != FieldKind::PGCatalogReference)
    return {};
  // 2.
  if (!compatibleFields(source, target))
    return platform::Fail(
        platform::Sprintf("字段 %s 的数据库目录引用需要在同引擎目标中核对", column));
  // 3.
  if (value.isNull()) return {};
  // 4.
  const typeParts& p = source.parts;
  const std::string kind =
      pgCatalogReferenceType(p.name, p.parameters, p.suffix, p.lengthUnit, p.dimensions);
  // Stays empty for a value that isn't a string, a declaration that isn't a reference, or text
  // that can't be read; all three lead to the same error.
  std::optional<elementList> refs;
  if (value.isString() && !kind.empty())
    refs = pgCatalogReferencesInValue(value.asString(), kind, p.dimensions > 0);
  // 6.
  if (!refs)
    return platform::Fail(platform::Sprintf(
        "字段 %s 缺少可核验的目录引用及定义，请确认引用对象或重新采集离线数据包", column));
  // 5. A scalar is read only from its canonical wire text, so the value is its own key.
  for (const auto& ref : *refs) {
    if (!ref) continue;
    // The OID map is keyed by single references, so an array element has to be turned back into
    // its own wire text before the lookup.
    const std::string wire = p.dimensions > 0 ? ref->Wire() : std::string(value.asString());
    const auto found = config.PGReferenceOIDs.find(wire);
    // An entry with an empty value counts as missing.
    if (found == config.PGReferenceOIDs.end() || found->second.empty())
      return platform::Fail(platform::Sprintf("字段 %s 的目标目录引用 %s.%s 缺失或定义不一致",
                                              column, ref->Schema, ref->Name));
  }
  return {};
}

std::vector<PGCatalogReference> PGCatalogReferences(const domain::SnapshotTable& table) {
  struct columnShape {
    std::string kind;
    bool array = false;
  };
  struct referenceColumn {
    // Points into table.Columns, which outlives this call.
    const std::string* name;
    columnShape shape;
    platform::text::StringSet seen{};  // array texts already read
  };
  std::vector<referenceColumn> columns;
  for (const domain::Column& c : table.Columns) {
    // Columns that carry a PGType are left out, whatever their Type says.
    if (c.PGType) continue;
    auto shape = domain::PGCatalogReferenceColumn(c.Type);
    if (!shape.Kind.empty())
      columns.push_back({&c.Name, columnShape{std::move(shape.Kind), shape.Array}});
  }
  // The ordered map returns references by ascending wire text, independent of row order.
  // std::less<> allows lookups by string_view without building a string for every row.
  std::map<std::string, PGCatalogReference, std::less<>> found;  // by wire text
  if (!columns.empty() && table.Rows) {
    for (const domain::Row& row : *table.Rows) {
      for (referenceColumn& column : columns) {
        auto value = row.find(*column.name);
        if (value == row.end() || !value->second.isString()) continue;
        const std::string_view text = value->second.asString();
        // Rows repeat their references: a text met before adds nothing. A scalar is read only
        // from its canonical wire text, so the text is the key it was collected under.
        if (column.shape.array ? column.seen.contains(text) : found.contains(text)) continue;
        auto refs = pgCatalogReferencesInValue(text, column.shape.kind, column.shape.array);
        // Unreadable text is passed over here; validatePGCatalogReference rejects it when the
        // value is checked.
        if (!refs) continue;
        if (!column.shape.array) {
          // front() holds a value, since a scalar read returns a list of exactly one filled
          // element.
          found.emplace(std::string(text), std::move(*refs->front()));
          continue;
        }
        column.seen.emplace(text);
        for (auto& ref : *refs) {
          if (!ref) continue;
          std::string wire = ref->Wire();
          // When another array or a scalar column already supplied the reference, try_emplace
          // keeps the first and leaves the new one unused.
          found.try_emplace(std::move(wire), std::move(*ref));
        }
      }
    }
  }
  std::vector<PGCatalogReference> out;
  out.reserve(found.size());
  for (auto& [wire, ref] : found) out.push_back(std::move(ref));
  return out;
}

// An empty mode is treated as unknown and matches nothing, not even another empty one. Case and
// outer spaces are ignored, so "MySQL " matches "mysql".
bool pgCatalogReferenceModesMatch(std::string_view sourceMode, std::string_view targetMode) {
  const std::string_view a = platform::text::TrimSpace(sourceMode);
  const std::string_view b = platform::text::TrimSpace(targetMode);
  return !a.empty() && !b.empty() && platform::text::EqualFold(a, b);
}

}  // namespace vorn::transfer
