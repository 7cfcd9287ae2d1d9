/*
 * Builds, validates and reads the portable texts that stand for PostgreSQL object references,
 * singly, in arrays and as role proofs of aclitem values. The readers of these texts decode,
 * validate, then write the record again and compare it with the input, so only the exact text the
 * writers produce is accepted. Valid and ReadPGACLRoleProof call each other: an aclitem is checked
 * through its proof, whose roles are checked by Valid again. A separate parser splits the server's
 * own aclitem text into grantee, privileges and grantor. The functions keep no state between
 * calls.
 */
#include "domain/catalog_reference.h"

#include <array>
#include <climits>
#include <cstdint>

#include "platform/crypto/hash.h"
#include "platform/json/record.h"
#include "platform/text/unicode.h"

namespace vorn::domain {

namespace json = platform::json;
namespace text = platform::text;

namespace {

// Kept in lower case, because PGCatalogReferenceKind lower-cases its input before comparing.
constexpr std::array<std::string_view, 10> referenceKinds = {
    "aclitem",     "regclass", "regconfig",    "regdictionary", "regoper",
    "regoperator", "regproc",  "regprocedure", "regrole",       "regtype",
};

constexpr std::string_view catalogSchema = "pg_catalog";

// A single reference never needs more; the bound keeps a hostile value from costing much.
constexpr size_t maxReferenceJSON = 4096;
// A proof travels as a JSON string inside a reference, where its quotation marks are escaped, so
// it takes more room there than is counted here.
constexpr size_t maxRoleProofJSON = 2048;

// Bounds both the "[]" pairs of a type name and the dimensions of an array value.
constexpr int maxArrayDimensions = 6;

// Upper-case hex is refused, so a digest has one spelling and can be compared as text with the
// output of SHA256Hex.
bool validDigest(std::string_view d) {
  if (d.size() != 64) return false;
  for (char c : d) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Also true for an empty text; the caller has already refused that through the identifier rule.
bool allDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A role name that the server prints without quotation marks: anything that could be read as
// an object identifier or a separator is refused.
bool validUnquotedACLRole(std::string_view s) {
  return ValidPGReferenceIdentifier(s) && s.find_first_of("\"=/") == std::string_view::npos &&
         !allDigits(s);
}

// The name is a copy because doubled quotation marks are folded in it, while rest is a view into
// the caller's text and must not outlive it. A default value means failure, which is why the
// reader returns {} for malformed input.
struct RoleReading {
  std::string name;
  std::string_view rest;
  bool ok = false;
};

// Reads one role of an aclitem text. With a separator the role must be followed by it and the
// rest is what follows; without one the role must run to the end of the text.
RoleReading readPGACLRole(std::string_view s, std::optional<char> separator) {
  RoleReading r;
  // Example with separator '=': "a""=/b"=r/owner, quotation marks included, gives the name a"=/b
  // and the rest r/owner. Separators inside the quotation marks do not split the text.
  if (!s.empty() && s.front() == '"') {
    size_t i = 1;
    bool closed = false;
    while (i < s.size()) {
      if (s[i] == '"') {
        if (i + 1 < s.size() && s[i + 1] == '"') {
          r.name += '"';
          i += 2;
          continue;
        }
        // Leaves i on the closing quotation mark; the checks after the loop count from there.
        closed = true;
        break;
      }
      r.name += s[i];
      ++i;
    }
    if (!closed) return {};
    if (!separator) {
      // Nothing may follow the closing mark, so "own"er is refused.
      if (i != s.size() - 1) return {};
    } else {
      // The separator must come directly after the closing mark. If it is the last character, i +
      // 2 equals the size and rest is simply empty.
      if (i + 1 >= s.size() || s[i + 1] != *separator) return {};
      r.rest = s.substr(i + 2);
    }
    // Quotation marks lift the ban on digits and separators, but not the identifier rule, so an
    // empty quoted name is refused.
    r.ok = ValidPGReferenceIdentifier(r.name);
    return r;
  }
  if (!separator) {
    r.name = std::string(s);
    r.ok = validUnquotedACLRole(s);
    return r;
  }
  size_t cut = s.find(*separator);
  if (cut == std::string_view::npos) return {};
  std::string_view name = s.substr(0, cut);
  r.name = std::string(name);
  r.rest = s.substr(cut + 1);
  // An empty bare name before the separator is accepted: that is how "=r/owner" names PUBLIC.
  r.ok = name.empty() || validUnquotedACLRole(name);
  return r;
}

bool validRegclassSchema(std::string_view schema) {
  // Lower-casing first makes "Pg_Temp" fall under the "pg_" prefix, which also covers pg_catalog
  // itself.
  std::string lower = text::ToLower(schema);
  return lower != "information_schema" && lower != "sys" && lower != "sys_catalog" &&
         !std::string_view(lower).starts_with("pg_");
}

}  // namespace

std::string PGCatalogReferenceKind(std::string_view typeName) {
  std::string lower = text::ToLower(text::TrimSpace(typeName));
  // A view into lower, so lower must stay alive and unchanged until the comparison is done.
  std::string_view t = lower;
  if (t.starts_with("pg_catalog.")) t.remove_prefix(std::string_view("pg_catalog.").size());
  for (std::string_view kind : referenceKinds) {
    if (t == kind) return std::string(kind);
  }
  return "";
}

PGCatalogReferenceColumnKind PGCatalogReferenceColumn(std::string_view typeName) {
  std::string_view t = text::TrimSpace(typeName);
  int dims = 0;
  while (t.ends_with("[]")) {
    // Counting comes before stripping, so the seventh pair returns the empty answer, with Array
    // false as well.
    if (++dims > maxArrayDimensions) return {};
    // Trimming after each pair is what lets "regrole [] []" through.
    t = text::TrimSpace(t.substr(0, t.size() - 2));
  }
  // Kind may be empty while Array is true, as for "int4[]".
  return {PGCatalogReferenceKind(t), dims > 0};
}

bool ValidPGReferenceIdentifier(std::string_view s) {
  // The limit counts bytes, not characters: 21 three-byte characters make 63 bytes and pass, 22 do
  // not.
  return !s.empty() && s.size() < 64 && s.find('\0') == std::string_view::npos &&
         text::ValidUTF8(s);
}

bool PortablePGTypeReference(std::string_view name) {
  static constexpr std::array<std::string_view, 8> portable = {
      "bool", "int2", "int4", "int8", "text", "bytea", "numeric", "varchar"};
  for (std::string_view p : portable) {
    if (name == p) return true;
  }
  return false;
}

// The views returned point at string literals and stay valid for good. The name is looked up only
// within its kind, so "^@" as a regproc finds nothing.
std::optional<std::string_view> PortablePGCallable(std::string_view kind, std::string_view name) {
  if (kind == "regoper" || kind == "regoperator") {
    if (name == "#<") return "tinterval,reltime";
    if (name == "^@") return "text,text";
  } else if (kind == "regproc" || kind == "regprocedure") {
    if (name == "starts_with") return "text,text";
    if (name == "tintervallenlt") return "tinterval,reltime";
  }
  return std::nullopt;
}

PGCatalogReference EmptyPGRoleReference() {
  // Valid compares a signed regrole with this whole record, so changing a member here changes
  // which stored texts can still be read.
  return PGCatalogReference{
      .Kind = "regrole",
      .Schema = std::string(catalogSchema),
      .Name = "-",
      .Digest = std::string(64, '0'),
      .Signature = "zero-oid",
  };
}

bool ValidPGACLPrivileges(std::string_view privileges) {
  // ^(?:[a-zA-Z]\*?){0,64}$
  size_t letters = 0;
  size_t i = 0;
  while (i < privileges.size()) {
    char c = privileges[i];
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
    if (++letters > 64) return false;
    ++i;
    // Takes one star at most; a second one meets the letter test in the next round, which is how
    // "a**" fails.
    if (i < privileges.size() && privileges[i] == '*') ++i;
  }
  return true;
}

bool PGCatalogReference::Valid() const {
  if (!ValidPGReferenceIdentifier(Schema) || !ValidPGReferenceIdentifier(Name)) return false;
  if (!validDigest(Digest)) return false;
  // Must come before the general ban on signatures below, as these callables require one. A name
  // that is not portable falls through to the final refusal.
  if (auto signature = PortablePGCallable(Kind, Name)) {
    return Schema == catalogSchema && Signature == *signature;
  }
  if (Kind == "regrole") {
    if (Schema != catalogSchema) return false;
    return Signature.empty() || *this == EmptyPGRoleReference();
  }
  if (Kind == "aclitem") {
    // A proof that reads back is canonical: NewPGACLReference of it has this very signature,
    // so only the fixed names and the digest of the signature remain to compare.
    if (!ReadPGACLRoleProof(Signature)) return false;
    return Schema == catalogSchema && Name == "aclitem" &&
           Digest == platform::crypto::SHA256Hex(Signature);
  }
  if (!Signature.empty()) return false;
  if (Kind == "regtype") return Schema == catalogSchema && PortablePGTypeReference(Name);
  if (Kind == "regclass") return validRegclassSchema(Schema);
  if (Kind == "regconfig" || Kind == "regdictionary") {
    return Schema == catalogSchema && Name == "simple";
  }
  return false;
}

std::string PGCatalogReference::Wire() const {
  std::string out(PGCatalogReferencePrefix);
  // The writer cannot fail on these records; a failure would leave the bare prefix, which no
  // reader accepts.
  if (auto body = CanonicalJSON(*this)) out += *body;
  return out;
}

bool PGCatalogReferenceArray::Valid(std::string_view kind) const {
  // Comparing with the normalised form refuses "RegClass" and "pg_catalog.regclass". The empty
  // kind needs its own test, since it normalises to itself.
  if (kind.empty() || PGCatalogReferenceKind(kind) != kind) return false;
  if (!Dimensions || !Elements) return false;
  if (Dimensions->size() > maxArrayDimensions) return false;
  const auto count = static_cast<int64_t>(Elements->size());
  if (Dimensions->empty()) return count == 0;
  int64_t product = 1;
  for (const PGReferenceArrayDimension& d : *Dimensions) {
    if (d.Size < 1) return false;
    // Widened to 64 bits before adding: lower 2147483647 with size 1 just fits, while size 2 would
    // end at 2147483648.
    if (int64_t{d.Lower} + d.Size - 1 > INT32_MAX) return false;
    // Dividing first keeps the product at or below the count, so the multiplication cannot
    // overflow, and sizes below 1 are already gone. For 6 elements in 2 by 3: 6 / 2 = 3 covers 1,
    // then 6 / 3 = 2 covers 2, and the product is 6.
    if (count / d.Size < product) return false;
    product *= d.Size;
  }
  // Still needed because the division rounds down: 7 elements in 2 by 3 pass the loop with a
  // product of 6.
  if (count != product) return false;
  for (const auto& e : *Elements) {
    if (e && (e->Kind != kind || !e->Valid())) return false;
  }
  return true;
}

std::string PGCatalogReferenceArray::Wire() const {
  std::string out(PGCatalogReferenceArrayPrefix);
  if (auto body = CanonicalJSON(*this)) out += *body;
  return out;
}

std::optional<PGCatalogReference> ReadPGCatalogReference(std::string_view wire) {
  if (!wire.starts_with(PGCatalogReferencePrefix)) return std::nullopt;
  std::string_view body = wire.substr(PGCatalogReferencePrefix.size());
  if (body.size() > maxReferenceJSON) return std::nullopt;
  auto ref = json::Unmarshal<PGCatalogReference>(body);
  if (!ref || !ref->Valid()) return std::nullopt;
  // Only the canonical text: member order, spacing, escapes and extra members all show here.
  if (ref->Wire() != wire) return std::nullopt;
  return std::move(*ref);
}

std::optional<PGCatalogReferenceArray> ReadPGCatalogReferenceArray(std::string_view wire,
                                                                   std::string_view kind) {
  if (!wire.starts_with(PGCatalogReferenceArrayPrefix)) return std::nullopt;
  auto array =
      json::Unmarshal<PGCatalogReferenceArray>(wire.substr(PGCatalogReferenceArrayPrefix.size()));
  // The kind comes from the caller, not the text, so a sound regtype array is refused where
  // regclass is asked for.
  if (!array || !array->Valid(kind)) return std::nullopt;
  if (array->Wire() != wire) return std::nullopt;
  return std::move(*array);
}

PGCatalogReference NewPGACLReference(const PGCatalogReference& grantor,
                                     const std::optional<PGCatalogReference>& grantee,
                                     std::string_view privileges) {
  // Nothing is checked here: bad roles or privileges still give a reference, and Valid refuses it
  // later when the proof is read back.
  PGACLRoleProof proof{
      .Grantor = grantor, .Grantee = grantee, .Privileges = std::string(privileges)};
  std::string signature;
  if (auto text = CanonicalJSON(proof)) signature = std::move(*text);
  // Braced initialisers run in order, so the digest is taken before the signature is moved away.
  // Swapping the two members would hash a moved-from string.
  return PGCatalogReference{
      .Kind = "aclitem",
      .Schema = std::string(catalogSchema),
      .Name = "aclitem",
      .Digest = platform::crypto::SHA256Hex(signature),
      .Signature = std::move(signature),
  };
}

std::optional<PGACLRoleProof> ReadPGACLRoleProof(std::string_view signature) {
  if (signature.size() > maxRoleProofJSON) return std::nullopt;
  auto proof = json::Unmarshal<PGACLRoleProof>(signature);
  if (!proof) return std::nullopt;
  if (!ValidPGACLPrivileges(proof->Privileges)) return std::nullopt;
  // The kind is tested before Valid is called, so an aclitem posing as a role is refused without
  // descending into its own proof, and the mutual recursion ends at the roles.
  if (proof->Grantor.Kind != "regrole" || !proof->Grantor.Valid()) return std::nullopt;
  if (proof->Grantee && (proof->Grantee->Kind != "regrole" || !proof->Grantee->Valid())) {
    return std::nullopt;
  }
  if (NewPGACLReference(proof->Grantor, proof->Grantee, proof->Privileges).Signature != signature) {
    return std::nullopt;
  }
  return std::move(*proof);
}

std::optional<PGACLText> ReadPGACLText(std::string_view aclitem) {
  RoleReading grantee = readPGACLRole(aclitem, '=');
  if (!grantee.ok) return std::nullopt;
  size_t slash = grantee.rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view privileges = grantee.rest.substr(0, slash);
  if (!ValidPGACLPrivileges(privileges)) return std::nullopt;
  RoleReading grantor = readPGACLRole(grantee.rest.substr(slash + 1), std::nullopt);
  if (!grantor.ok || grantor.name.empty()) return std::nullopt;
  return PGACLText{
      .Grantee = std::move(grantee.name),
      .Grantor = std::move(grantor.name),
      .Privileges = std::string(privileges),
  };
}

}  // namespace vorn::domain
