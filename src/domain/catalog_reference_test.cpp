/*
 * Tests the catalog-reference codec in two ways: a table of named predicates for canonical JSON,
 * column kinds, validity, wire texts, arrays, aclitem texts and role proofs, and a separate test
 * that oversized texts are refused before anything is allocated. Small builders make references
 * that share one made-up digest, and many cases then change a single member so that a refusal
 * points to a single rule. Several refused wire texts are made from an accepted one by one
 * replacement. The cases share constants only and do not depend on their order.
 */
#include "domain/catalog_reference.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/crypto/hash.h"
// Counts allocations: the size limits must act before any decoding.
#include "../../bench/count_allocations.h"

namespace vorn::domain {
namespace {

// Has the right form but is the hash of nothing. That is enough here, because Valid ties the
// digest to content for aclitem references and the zero-OID role only; for other kinds it checks
// the form. It is defined first because the constants below read it while they are being
// initialised.
const std::string digest(64, 'a');

// The signature is empty by default, as only portable callables, aclitem references and the
// zero-OID role may carry one.
PGCatalogReference ref(std::string kind, std::string schema, std::string name,
                       std::string signature = "") {
  return {.Kind = std::move(kind),
          .Schema = std::move(schema),
          .Name = std::move(name),
          .Digest = digest,
          .Signature = std::move(signature)};
}

PGCatalogReference role(std::string name) { return ref("regrole", "pg_catalog", std::move(name)); }

// Works on a copy, so the shared constants and the caller's reference stay as they were.
PGCatalogReference withDigest(PGCatalogReference r, std::string d) {
  r.Digest = std::move(d);
  return r;
}

using Elements = std::vector<std::optional<PGCatalogReference>>;
using Dims = std::vector<PGReferenceArrayDimension>;

// Both lists are always present here, even when empty; the cases for missing lists build the
// record by hand.
PGCatalogReferenceArray array(Dims dims, Elements elements) {
  return {.Dimensions = std::move(dims), .Elements = std::move(elements)};
}

Elements regclasses(size_t n) { return Elements(n, ref("regclass", "app", "t")); }

// False both when the text is refused and when a part differs, so refusals are tested with
// ReadPGACLText directly.
bool aclIs(std::string_view text, std::string grantee, std::string grantor,
           std::string privileges) {
  auto acl = ReadPGACLText(text);
  return acl && acl->Grantee == grantee && acl->Grantor == grantor && acl->Privileges == privileges;
}

// Changes the first match only and returns the text unchanged when there is none. A case that
// expects a refusal therefore needs a pattern that really occurs, or it would test the accepted
// text.
std::string replaced(std::string s, std::string_view from, std::string_view to) {
  auto at = s.find(from);
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

const PGCatalogReference lessThan = ref("regoperator", "pg_catalog", "#<", "tinterval,reltime");
const std::string lessThanWire =
    R"(pg-catalog-reference:{"kind":"regoperator","schema":"pg_catalog","name":"#\u003c","digest":")" +
    digest + R"(","signature":"tinterval,reltime"})";

TEST(CatalogReference, Codec) {
  // The name is what a failure prints; the predicate gathers several related checks into one truth
  // value, so it says which rule broke but not which check.
  struct Case {
    const char* name;
    std::function<bool()> holds;
  };
  const std::vector<Case> cases = {
      // Canonical JSON and digests.
      {"canonical JSON: escapes and map key order",
       [] {
         // Inserted as z then y and expected as y then z: key order has to hold in nested objects,
         // not just at the top level.
         platform::json::Value object(platform::json::Value::Object{{"z", 1}, {"y", 2}});
         std::map<std::string, platform::json::Value> m{{"b", "<>&\u2028\u2029\b\f\x01\xff\n\"\\"},
                                                        {"a", object}};
         return CanonicalJSON(m) ==
                std::string(
                    R"({"a":{"y":2,"z":1},"b":"\u003c\u003e\u0026\u2028\u2029\u0008\u000c\u0001\ufffd\n\"\\"})");
       }},
      {"definition digest is SHA-256 of the canonical text",
       [] {
         // The text hashed is {"a":[1,2]}. A fixed digest catches a change of the canonical form
         // that writer and reader would otherwise agree on.
         return DefinitionDigest(std::map<std::string, std::vector<int>>{{"a", {1, 2}}}) ==
                std::string("01530d164d479cf08e26d3b1ad9bdba927120d97e2d057a6d792db778780d720");
       }},

      // Kinds of column types.
      {"kind: one prefix, any case, blanks",
       [] { return PGCatalogReferenceKind(" \tPG_CATALOG.RegClass \n") == "regclass"; }},
      {"kind: only one prefix is dropped",
       [] { return PGCatalogReferenceKind("pg_catalog.pg_catalog.regclass").empty(); }},
      {"kind: regnamespace is none", [] { return PGCatalogReferenceKind("regnamespace").empty(); }},
      {"column: two pairs with blanks",
       [] {
         // Blanks may surround the name and each pair of brackets, because the type is trimmed
         // after every pair is dropped.
         auto c = PGCatalogReferenceColumn(" regrole [] [] ");
         return c.Kind == "regrole" && c.Array;
       }},
      {"column: six pairs accepted",
       [] {
         auto c = PGCatalogReferenceColumn("regclass[][][][][][]");
         return c.Kind == "regclass" && c.Array;
       }},
      {"column: seven pairs refused",
       [] {
         // The seventh pair discards everything found so far, so even Array is false here, unlike
         // the case of int4[] below.
         auto c = PGCatalogReferenceColumn("regclass[][][][][][][]");
         return c.Kind.empty() && !c.Array;
       }},
      {"column: int4[] is an array of no kind",
       [] {
         // Array alone does not mean an array of references; a caller has to look at Kind too.
         auto c = PGCatalogReferenceColumn("int4[]");
         return c.Kind.empty() && c.Array;
       }},
      {"column: scalar",
       [] {
         auto c = PGCatalogReferenceColumn("pg_catalog.regtype");
         return c.Kind == "regtype" && !c.Array;
       }},

      // Validity of one reference.
      {"regtype int4 in pg_catalog is valid",
       [] { return ref("regtype", "pg_catalog", "int4").Valid(); }},
      {"regtype int4 in public is invalid",
       [] { return !ref("regtype", "public", "int4").Valid(); }},
      {"regtype float8 is invalid", [] { return !ref("regtype", "pg_catalog", "float8").Valid(); }},
      {"regtype with a signature is invalid",
       [] { return !ref("regtype", "pg_catalog", "int4", "x").Valid(); }},
      {"regclass in an application schema is valid",
       [] { return ref("regclass", "App", "t").Valid(); }},
      {"regclass in system schemas is invalid",
       [] {
         // The first two are caught by the "pg_" prefix, the other three by their full names. The
         // mixed case shows that the comparison ignores it.
         for (const char* s : {"Pg_Temp", "pg_toast", "SYS", "Sys_Catalog", "Information_Schema"}) {
           if (ref("regclass", s, "t").Valid()) return false;
         }
         return true;
       }},
      {"regconfig simple is valid, english not",
       [] {
         return ref("regconfig", "pg_catalog", "simple").Valid() &&
                ref("regdictionary", "pg_catalog", "simple").Valid() &&
                !ref("regconfig", "pg_catalog", "english").Valid();
       }},
      {"portable operator needs its signature and pg_catalog",
       [] {
         // Starts from a valid operator, then leaves out the signature and then moves the schema,
         // to show that each is required. The last line covers a function, which has its own list
         // of names.
         return lessThan.Valid() && !ref("regoperator", "pg_catalog", "#<").Valid() &&
                !ref("regoperator", "public", "#<", "tinterval,reltime").Valid() &&
                ref("regproc", "pg_catalog", "starts_with", "text,text").Valid();
       }},
      {"non-portable operator is invalid",
       [] { return !ref("regoper", "pg_catalog", "=").Valid(); }},
      {"regrole: plain valid, foreign schema invalid",
       [] { return role("app").Valid() && !ref("regrole", "public", "app").Valid(); }},
      {"regrole with a signature only as the zero-OID role",
       [] {
         // The second reference keeps the zero-OID signature and differs only in its name. That
         // alone makes it invalid, because a signed role must equal the fixed record in every
         // member.
         PGCatalogReference zero = EmptyPGRoleReference();
         PGCatalogReference other = zero;
         other.Name = "app";
         return zero.Valid() && zero.Digest == std::string(64, '0') && !other.Valid() &&
                !ref("regrole", "pg_catalog", "app", "zero-oid").Valid();
       }},
      {"upper-case kind is invalid", [] { return !ref("RegType", "pg_catalog", "int4").Valid(); }},
      {"digest with an upper-case letter or 63 characters is invalid",
       [] {
         // The changed character is still a hex digit, so only the lower-case rule refuses it. The
         // last check has the full 64 characters and fails on "g" alone.
         std::string upper = digest;
         upper[10] = 'A';
         return !withDigest(role("app"), upper).Valid() &&
                !withDigest(role("app"), std::string(63, 'a')).Valid() &&
                !withDigest(role("app"), std::string(63, 'a') + "g").Valid();
       }},
      {"identifiers: 63 bytes, no NUL, valid UTF-8",
       [] {
         // regclass is used because its names are otherwise free, which leaves the identifier rule
         // to decide. The NUL case passes its length, as the literal would otherwise end after
         // "a".
         return ref("regclass", "app", std::string(63, 'n')).Valid() &&
                !ref("regclass", "app", std::string(64, 'n')).Valid() &&
                !ref("regclass", "", "t").Valid() &&
                !ref("regclass", "app", std::string("a\0b", 3)).Valid() &&
                !ref("regclass", "app", "\xff").Valid() && ref("regclass", "模式", "表").Valid();
       }},

      // Wire text of one reference.
      {"wire escapes < and reads back",
       [] {
         // Checks both directions against the hand-written text, so an error shared by Wire and
         // the reader cannot hide.
         auto back = ReadPGCatalogReference(lessThanWire);
         return lessThan.Wire() == lessThanWire && back && *back == lessThan;
       }},
      {"literal < is refused as non-canonical",
       [] { return !ReadPGCatalogReference(replaced(lessThanWire, "\\u003c", "<")); }},
      {"other member order is refused",
       [] {
         std::string swapped =
             R"(pg-catalog-reference:{"schema":"pg_catalog","kind":"regtype","name":"int4","digest":")" +
             digest + R"("})";
         // Reading the usual order first shows that the reference itself is fine, so the second
         // refusal is due to member order alone.
         return ReadPGCatalogReference(ref("regtype", "pg_catalog", "int4").Wire()) &&
                !ReadPGCatalogReference(swapped);
       }},
      {"blank after a colon is refused",
       [] { return !ReadPGCatalogReference(replaced(lessThanWire, "\"kind\":", "\"kind\": ")); }},
      {"extra or duplicate member is refused",
       [] {
         // The first brace is the one that opens the object, as the prefix has none. Even if
         // decoding lets the added member pass, writing the record again leaves it out and the
         // texts differ.
         return !ReadPGCatalogReference(replaced(lessThanWire, "{", R"({"x":1,)")) &&
                !ReadPGCatalogReference(replaced(lessThanWire, "{", R"({"kind":"regoperator",)"));
       }},
      {"missing prefix, bad JSON or invalid reference are refused",
       [] {
         // One refusal for each stage: the prefix, the decoding, and Valid. The last text can be
         // made because Wire writes a reference without validating it.
         return !ReadPGCatalogReference(
                    lessThanWire.substr(std::string_view("pg-catalog-reference:").size())) &&
                !ReadPGCatalogReference("pg-catalog-reference:{") &&
                !ReadPGCatalogReference(ref("regtype", "pg_catalog", "float8").Wire());
       }},
      // Arrays.
      {"array: no dimensions, no elements is valid",
       [] { return array({}, {}).Valid("regclass"); }},
      {"array: no dimensions with an element is invalid",
       [] { return !array({}, regclasses(1)).Valid("regclass"); }},
      {"array: null lists are invalid",
       [] {
         // Naming only one member leaves the other list absent, which is not the same as an empty
         // list.
         PGCatalogReferenceArray noDims{.Elements = Elements{}};
         PGCatalogReferenceArray noElements{.Dimensions = Dims{}};
         return !noDims.Valid("regclass") && !noElements.Valid("regclass");
       }},
      {"array: 2x3 needs six elements, nulls allowed",
       [] {
         // Each pair is lower bound, then size, so this is 2 by 3. Null elements count towards the
         // six, and five or seven elements are both refused.
         Dims d{{1, 2}, {1, 3}};
         Elements six = regclasses(6);
         six[0] = std::nullopt;
         six[4] = std::nullopt;
         return array(d, six).Valid("regclass") && !array(d, regclasses(5)).Valid("regclass") &&
                !array(d, regclasses(7)).Valid("regclass");
       }},
      {"array: element of another kind or invalid element",
       [] {
         // The foreign element is valid in itself but of another kind; the bad one has the right
         // kind but lies in a system schema. One such element spoils the whole array.
         Elements e = regclasses(2);
         e[1] = ref("regtype", "pg_catalog", "int4");
         Elements bad = regclasses(2);
         bad[1] = ref("regclass", "pg_catalog", "t");
         return !array({{1, 2}}, e).Valid("regclass") && !array({{1, 2}}, bad).Valid("regclass");
       }},
      {"array: upper bound must fit 32 bits",
       [] {
         // The upper bound is lower + size - 1: 2147483647 for the first, one too many for the
         // second, and -4 for the third. Negative lower bounds are allowed.
         return array({{2147483647, 1}}, regclasses(1)).Valid("regclass") &&
                !array({{2147483647, 2}}, regclasses(2)).Valid("regclass") &&
                array({{-5, 2}}, regclasses(2)).Valid("regclass");
       }},
      {"array: sizes below 1, seven dimensions, overflowing products",
       [] {
         // Seven sizes of 1 multiply to 1 and match the single element, so only the number of
         // dimensions can refuse them.
         Dims seven(7, PGReferenceArrayDimension{1, 1});
         // Refused at the first dimension, since 1 / 2147483647 is 0 and thus below the product of
         // 1; nothing large is ever multiplied.
         Dims huge{{1, 2147483647}, {1, 2147483647}, {1, 2147483647}};
         Dims wraps(4,
                    PGReferenceArrayDimension{1, 65536});  // 2^64 elements: a product mod 2^64 is 0
         // A size of 0 would match the empty element list, so this case depends on the lower limit
         // for sizes.
         return !array({{1, 0}}, {}).Valid("regclass") &&
                !array(seven, regclasses(1)).Valid("regclass") &&
                !array(huge, regclasses(1)).Valid("regclass") &&
                !array(wraps, {}).Valid("regclass");
       }},
      {"array: kind must be normalised",
       [] {
         // The arrays are empty and otherwise valid, which leaves the kind text as the only reason
         // to refuse.
         return !array({}, {}).Valid("RegClass") && !array({}, {}).Valid("") &&
                !array({}, {}).Valid("pg_catalog.regclass");
       }},
      {"array: wire text and reading",
       [] {
         // Covers a lower bound of 0 and a null in first place, which has to be written as null
         // and not left out.
         PGCatalogReferenceArray a =
             array({{0, 2}}, Elements{std::nullopt, ref("regtype", "pg_catalog", "int4")});
         std::string want =
             R"(pg-catalog-reference-array:{"dimensions":[{"lower":0,"size":2}],"elements":[null,{"kind":"regtype","schema":"pg_catalog","name":"int4","digest":")" +
             digest + R"("}]})";
         auto back = ReadPGCatalogReferenceArray(want, "regtype");
         // The reading checks end with three refusals: the wrong kind, blanks after a comma, and a
         // prefix that has lost its first six characters.
         return a.Wire() == want && back && *back == a &&
                !ReadPGCatalogReferenceArray(want, "regclass") &&
                !ReadPGCatalogReferenceArray(replaced(want, ",", ", "), "regtype") &&
                !ReadPGCatalogReferenceArray(want.substr(6), "regtype");
       }},
      {"array: null dimensions refused when read",
       [] {
         // Both texts differ only in null against an empty list. The second reads as an array
         // without dimensions.
         return !ReadPGCatalogReferenceArray(
                    R"(pg-catalog-reference-array:{"dimensions":null,"elements":[]})", "regtype") &&
                ReadPGCatalogReferenceArray(
                    R"(pg-catalog-reference-array:{"dimensions":[],"elements":[]})", "regtype");
       }},

      // aclitem text.
      {"acl text: PUBLIC", [] { return aclIs("=r/owner", "", "owner", "r"); }},
      {"acl text: quoted grantor with a slash",
       [] { return aclIs(R"(app=arw*/"a/b")", "app", "a/b", "arw*"); }},
      {"acl text: quoted grantee with quote, = and /",
       [] { return aclIs(R"("a""=/b"=r/owner)", "a\"=/b", "owner", "r"); }},
      {"acl text: digits only need quotation marks",
       [] {
         // Unquoted digits could be an object identifier rather than a name, so both grantee and
         // grantor need quotation marks there.
         return !ReadPGACLText("123=r/owner") && aclIs(R"("123"=r/owner)", "123", "owner", "r") &&
                !ReadPGACLText("app=r/123");
       }},
      {"acl text: unquoted grantor with a separator or quotation mark",
       [] {
         // The first slash ends the privileges and the rest must be one role, so "a/b", "own=er"
         // and a stray quotation mark are all refused as unquoted names.
         return !ReadPGACLText("app=r/a/b") && !ReadPGACLText("app=r/own=er") &&
                !ReadPGACLText(R"(app=r/ow"ner)");
       }},
      {"acl text: missing / or grantor",
       [] { return !ReadPGACLText("app=r") && !ReadPGACLText("app=r/"); }},
      {"acl text: broken quoting",
       [] {
         // In order: a mark that is never closed, text after the closing mark, no "=" after the
         // quoted grantee, and a quoted empty name, which unlike a missing one does not mean
         // PUBLIC. The last text has no separator at all.
         return !ReadPGACLText(R"(app=r/"owner)") && !ReadPGACLText(R"(app=r/"own"er)") &&
                !ReadPGACLText(R"("app"r/owner)") && !ReadPGACLText(R"(""=r/owner)") &&
                !ReadPGACLText("app");
       }},
      {"acl text: bad privileges",
       [] { return !ReadPGACLText("app=r1/owner") && !ReadPGACLText("app=r**/owner"); }},

      // Privilege pattern.
      {"privileges: empty and 64 letters match",
       [] {
         // 64 times "a*" is 128 characters but 64 letters, and the limit counts letters only.
         std::string sixtyFour;
         for (int i = 0; i < 64; ++i) sixtyFour += "a*";
         return ValidPGACLPrivileges("") && ValidPGACLPrivileges(sixtyFour);
       }},
      {"privileges: 65 letters, ** or other characters do not",
       [] {
         // The trailing newline checks that the pattern must cover the text to its very end.
         return !ValidPGACLPrivileges(std::string(65, 'a')) && !ValidPGACLPrivileges("a**") &&
                !ValidPGACLPrivileges("*a") && !ValidPGACLPrivileges("r\n");
       }},

      // aclitem references and role proofs.
      {"aclitem reference: signature, digest and reading",
       [] {
         PGCatalogReference acl = NewPGACLReference(role("owner"), std::nullopt, "r");
         // PUBLIC is written as an explicit null, and the empty signature of the role is left out.
         // The digest below is taken over exactly this text.
         std::string sig =
             R"({"grantor":{"kind":"regrole","schema":"pg_catalog","name":"owner","digest":")" +
             digest + R"("},"grantee":null,"privileges":"r"})";
         auto back = ReadPGCatalogReference(acl.Wire());
         return acl.Kind == "aclitem" && acl.Schema == "pg_catalog" && acl.Name == "aclitem" &&
                acl.Signature == sig && acl.Digest == platform::crypto::SHA256Hex(sig) &&
                acl.Valid() && back && *back == acl;
       }},
      {"aclitem reference: grantee and zero-OID grantor",
       [] {
         // The grantor carries a signature of its own inside the proof, and the grantee's name
         // needs escaping, so the canonical form must hold at both levels.
         PGCatalogReference acl = NewPGACLReference(EmptyPGRoleReference(), role("app<1>"), "a*r");
         auto proof = ReadPGACLRoleProof(acl.Signature);
         return acl.Valid() && proof && proof->Grantee == role("app<1>") &&
                proof->Privileges == "a*r" &&
                acl.Signature.find("app\\u003c1\\u003e") != std::string::npos;
       }},
      {"aclitem reference: tampered digest or signature",
       [] {
         PGCatalogReference acl = NewPGACLReference(role("owner"), role("app"), "r");
         PGCatalogReference spaced = acl;
         spaced.Signature = replaced(spaced.Signature, ":", ": ");
         // The digest is computed again over the altered text, so it matches and only the
         // canonical comparison is left to refuse the added blank.
         spaced.Digest = platform::crypto::SHA256Hex(spaced.Signature);
         PGCatalogReference renamed = acl;
         renamed.Name = "acl";
         PGCatalogReference moved = acl;
         moved.Schema = "public";
         // The first digest is well formed but is not the hash of the signature, which is enough
         // to refuse an aclitem.
         return !withDigest(acl, digest).Valid() && !spaced.Valid() && !renamed.Valid() &&
                !moved.Valid();
       }},
      {"role proof: grantee or grantor of another kind",
       [] {
         // NewPGACLReference does not check its input, which is how these bad proofs can be made
         // at all. The third has a role of the right kind whose digest is too short.
         return !ReadPGACLRoleProof(
                    NewPGACLReference(role("owner"), ref("regtype", "pg_catalog", "int4"), "r")
                        .Signature) &&
                !ReadPGACLRoleProof(
                    NewPGACLReference(ref("regclass", "app", "t"), std::nullopt, "r").Signature) &&
                !ReadPGACLRoleProof(
                    NewPGACLReference(role("owner"), withDigest(role("app"), "0"), "r").Signature);
       }},
      {"role proof: bad privileges or a left-out grantee",
       [] {
         std::string good = NewPGACLReference(role("owner"), std::nullopt, "r").Signature;
         // The good proof is read first, so the later refusals come from the change alone. Leaving
         // out the grantee fails because writing the proof again puts "grantee":null back.
         return ReadPGACLRoleProof(good) &&
                !ReadPGACLRoleProof(
                    NewPGACLReference(role("owner"), std::nullopt, "r**").Signature) &&
                !ReadPGACLRoleProof(replaced(good, R"("grantee":null,)", ""));
       }},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(c.holds()) << c.name;
  }
}


// The readers refuse a text over their limit before decoding it, so a hostile value costs
// nothing; a text at the limit is decoded (and then refused: no valid reference or role proof
// is that long). Each text is an object padded with an extra member to the exact size.
TEST(CatalogReference, SizeLimitsActBeforeDecoding) {
  auto padded = [](size_t size) {
    std::string head = R"({"kind":"regclass","schema":"app","name":"t","digest":")" + digest +
                       R"(","x":")";
    // Subtracting 2 leaves room for the closing quotation mark and brace. The size must be at
    // least that of the head plus 2, or the unsigned subtraction would wrap.
    return head + std::string(size - head.size() - 2, 'p') + "\"}";
  };
  struct Case {
    const char* name;
    std::string prefix;
    size_t limit;
    std::function<bool(std::string_view)> read;
  };
  // The limits repeat constants private to the codec's source and must change together with them.
  // They count the JSON without the prefix.
  const Case cases[] = {
      {"reference", std::string(PGCatalogReferencePrefix), 4096,
       [](std::string_view t) { return ReadPGCatalogReference(t).has_value(); }},
      {"role proof", "", 2048,
       [](std::string_view t) { return ReadPGACLRoleProof(t).has_value(); }},
  };
  for (const Case& c : cases) {
    for (size_t size : {c.limit, c.limit + 1}) {
      SCOPED_TRACE(std::string(c.name) + " of " + std::to_string(size) + " bytes");
      std::string text = c.prefix + padded(size);
      // Stops the test if the padding is off by even one byte, since both sizes sit right at the
      // limit.
      ASSERT_EQ(text.size() - c.prefix.size(), size);
      // Taken after the text and the trace are built, so their allocations do not count. Nothing
      // but the call may stand between the two readings.
      long long before = bench::allocations.load();
      bool read = c.read(text);
      long long used = bench::allocations.load() - before;
      EXPECT_FALSE(read);
      if (size > c.limit) {
        // No allocation at all shows that the length was checked before decoding began.
        EXPECT_EQ(used, 0);
      } else {
        // At the limit the text has to reach the decoder. This also shows that the counter works,
        // without which the zero above would prove nothing.
        EXPECT_GT(used, 0);
      }
    }
  }
}

}  // namespace
}  // namespace vorn::domain
