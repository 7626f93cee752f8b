/*
 * Pins the YAML and JSON conversions in both directions. Reading is checked mostly through tables
 * of short documents, one pairing text with the exact JSON expected, the other pairing bad text
 * with a fragment of the error message. Writing is checked by exact output and by converting back,
 * so those tests also depend on the reader. The tests share no state and can run in any order.
 */
#include "platform/kube/yaml.h"

#include <string>

#include <gtest/gtest.h>

#include "platform/base/status.h"

namespace kube {
namespace {

using nlohmann::json;

// Several cases form contrasting pairs, such as `true` against `'true'`, to show what decides the
// type. 18446744073709551615 is the largest unsigned 64-bit value, so it must not pass through a
// signed integer or a double.
TEST(YamlToJson, ScalarTypesFollowTheCoreSchema) {
  struct Case {
    std::string yaml;
    json want;
  } cases[] = {
      {"a: null", {{"a", nullptr}}},
      {"a: ~", {{"a", nullptr}}},
      {"a:", {{"a", nullptr}}},
      {"a: \"null\"", {{"a", "null"}}},
      {"a: true", {{"a", true}}},
      {"a: False", {{"a", false}}},
      {"a: 'true'", {{"a", "true"}}},
      {"a: yes", {{"a", "yes"}}},  // 1.2: a YAML 1.1 boolean word is plain text
      {"a: on", {{"a", "on"}}},
      {"a: 42", {{"a", 42}}},
      {"a: -7", {{"a", -7}}},
      {"a: 0x1f", {{"a", 31}}},
      {"a: 0o17", {{"a", 15}}},
      {"a: 18446744073709551615", {{"a", 18446744073709551615ULL}}},
      {"a: 1.5", {{"a", 1.5}}},
      {"a: 1e3", {{"a", 1000.0}}},
      {"a: \"1.0\"", {{"a", "1.0"}}},
      {"a: !!str 12", {{"a", "12"}}},
      {"a: !!int \"12\"", {{"a", 12}}},  // an explicit tag wins over quoting
      {"a: 1.2.3", {{"a", "1.2.3"}}},
      {"a: 2001-12-14", {{"a", "2001-12-14"}}},
      {"a: !custom text", {{"a", "text"}}},
      {"a: |\n  line1\n  line2\n", {{"a", "line1\nline2\n"}}},
      {"1: x", {{"1", "x"}}},
      {"[1, 'two', {k: v}]", json::array({1, "two", {{"k", "v"}}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto got = YamlToJson(c.yaml);
    ASSERT_TRUE(got.ok()) << got.status();
    // nlohmann compares numbers by value across integer and float kinds, so this tells 12 from
    // "12", while 1000 and 1000.0 count as equal.
    EXPECT_EQ(*got, c.want);
  }
}

TEST(YamlToJson, AnchorsAndMergeKeys) {
  auto got = YamlToJson(
      "base: &b {x: 1, y: 2}\n"
      "extra: &e {z: 3}\n"
      "copy: *b\n"
      "merged:\n"
      "  <<: [*b, *e]\n"
      "  y: 20\n");
  ASSERT_TRUE(got.ok()) << got.status();
  // The outer parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ((*got)["copy"], (json{{"x", 1}, {"y", 2}}));
  // The mapping's own `y: 20` beats the merged `y: 2`, while x and z come from the two aliases in
  // the list.
  EXPECT_EQ((*got)["merged"], (json{{"x", 1}, {"y", 20}, {"z", 3}}));
}

TEST(YamlToJson, RejectsBadDocuments) {
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  char prev = 'a';
  // prev trails c by one letter, so each line holds ten aliases of the line before. With ten
  // scalars in a, b stands for 100 and j for 10^10, from well under a kilobyte of text.
  for (char c = 'b'; c <= 'j'; ++c, ++prev)
    bomb += fmt::format("{}: &{} [*{}, *{}, *{}, *{}, *{}, *{}, *{}, *{}, *{}, *{}]\n", c, c, prev, prev, prev, prev,
                        prev, prev, prev, prev, prev, prev);
  // Few nodes but much text: five aliases of a 100,000-character scalar add 500,000 characters, so
  // counting expanded nodes alone would not catch it.
  std::string big_scalar(100'000, 'x');
  std::string scalar_bomb = "a: &a " + big_scalar + "\nb: [" + std::string("*a, ") + "*a, *a, *a, *a]\n";
  struct Case {
    std::string name, yaml, want;
  } cases[] = {
      {"syntax", "a: [1, 2", "yaml: line"},
      {"tab indentation", "a:\n\tb: 1", "yaml: line"},
      {"duplicate key", "a: 1\na: 2", "key \"a\" already set in map"},
      {"collection key", "? [1]\n: x", "mapping key must be a scalar"},
      {"infinity", "a: .inf", "cannot be represented in JSON"},
      {"bad int tag", "a: !!int abc", "cannot decode abc as int"},
      {"alias bomb", bomb, "expands too much"},
      {"large scalar repeated by alias", scalar_bomb, "expands too much"},
      {"deep nesting", std::string(5000, '[') + std::string(5000, ']'), "yaml: line 1: document nested too deeply"},
      {"deep block nesting", [] {
         // Each key is indented one space more than the last, so 3,000 mappings nest without any
         // bracket, reaching the depth limit through block syntax as well.
         std::string y;
         for (int i = 0; i < 3000; ++i) y += std::string(i, ' ') + "k:\n";
         return y;
       }(), "document nested too deeply"},
      {"two documents", "a: 1\n---\nb: 2\n", "expected one document"},
      // Texts that JSON cannot carry: refused here rather than when the object is sent.
      {"invalid UTF-8 in a key", "kind\xd7: Job\n", "invalid UTF-8 in a mapping key"},
      {"invalid UTF-8 in a value", "a: x\xff\n", "invalid UTF-8 in a text"},
      {"UTF-8 surrogate in a quoted value", "a: \"\xed\xa0\x80\"\n", "invalid UTF-8 in a text"},
      {"invalid UTF-8 in a tagged value", "a: !!str \xff\nb: !custom \xff\n", "invalid UTF-8 in a text"},
      {"overlong UTF-8 in a nested value", "a: [b, {c: \xc0\xaf}]\n", "invalid UTF-8 in a text"},
      // Found by fuzzing: yaml-cpp alone never returns on these, allocating as it goes.
      {"a lone flow indicator", ",", "did not find expected node content"},
      {"a flow indicator after a document", "- 1\n- 2\n,", "line 3: did not find expected node content"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = YamlToJson(c.yaml);
    ASSERT_FALSE(got.ok());
    EXPECT_NE(base::Message(got.status()).find("error converting YAML to JSON"), std::string::npos) << got.status();
    // Each failure must carry the common prefix and its own fragment; matching a fragment leaves
    // the rest of the wording free.
    EXPECT_NE(base::Message(got.status()).find(c.want), std::string::npos) << got.status();
  }
}

TEST(YamlToJson, OrdinaryAliasUseIsAccepted) {
  std::string yaml = "defaults: &d {cpu: 100m, memory: 128Mi}\nitems:\n";
  // The counterpart of the alias bomb: 200 aliases of a two-entry map expand to only 400 small
  // entries, which the expansion limit must let through.
  for (int i = 0; i < 200; ++i) yaml += "  - *d\n";
  auto got = YamlToJson(yaml);
  ASSERT_TRUE(got.ok()) << got.status();
  EXPECT_EQ((*got)["items"].size(), 200u);
}

TEST(YamlToJsonDocuments, SplitsStreamsAndKeepsEmptyDocuments) {
  auto got = YamlToJsonDocuments("---\nkind: A\n---\n# only a comment\n---\nkind: B\n...\n");
  ASSERT_TRUE(got.ok()) << got.status();
  // The leading `---` and the closing `...` add no document, so the count is three. It is asserted
  // first because the indexing below needs it.
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[0], (json{{"kind", "A"}}));
  EXPECT_TRUE((*got)[1].is_null());
  EXPECT_EQ((*got)[2], (json{{"kind", "B"}}));

  // Empty text holds no documents at all, unlike the comment-only document above, which keeps its
  // place as null.
  auto empty = YamlToJsonDocuments("");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
  // An error in a later document fails the whole call, even though the first one is valid.
  EXPECT_FALSE(YamlToJsonDocuments("kind: A\n---\nkind: [\n").ok());
  // Found by fuzzing the manifest splitter: never returned before.
  EXPECT_FALSE(YamlToJsonDocuments("kinind: C\n---\n- 1d: 1\n- 2\n,").ok());
}

TEST(JsonToYaml, StringsThatLookLikeOtherTypesSurviveARoundTrip) {
  json doc = {
      {"labels",
       {{"bool", "true"},  {"float", "1.0"}, {"int", "42"},   {"null", "null"},    {"tilde", "~"},
        {"empty", ""},     {"yes", "yes"},   {"off", "off"},  {"hex", "0x1F"},     {"date", "2001-12-14"},
        {"colon", "a: b"}, {"hash", "# x"},  {"dash", "- x"}, {"lead", " padded "}, {"unicode", "héllo"},
        {"star", "*x"},    {"amp", "&x"},    {"brace", "{x}"}, {"quote", "\"q\" 'r'"}, {"ctrl", "a\tb\x01"}}},
      {"pem", "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n"},
      {"multi", "no final newline\nsecond"},
      {"indented", "  starts indented\nx\n"},
      {"numbers", json::array({1, -2, 1.5, 1e100, 18446744073709551615ULL})},
      {"bools", json::array({true, false, nullptr})},
      {"empties", {{"map", json::object()}, {"list", json::array()}}},
      {"true", "key that reads as a boolean"},
      {"multi\nline key", "v"},
  };
  std::string yaml = JsonToYaml(doc);
  auto back = YamlToJson(yaml);
  ASSERT_TRUE(back.ok()) << back.status() << "\n" << yaml;
  // Strings such as "true" or "42" would change type here if written bare; `yes` and `off` read
  // back as text either way, since the reader follows YAML 1.2.
  EXPECT_EQ(*back, doc) << yaml;
  // PEM text is written as a readable literal block.
  EXPECT_NE(yaml.find("pem: |\n  -----BEGIN CERTIFICATE-----\n"), std::string::npos) << yaml;
  EXPECT_NE(yaml.find("bool: \"true\""), std::string::npos) << yaml;
}

TEST(JsonToYaml, KeepsTheOrderOfOrderedJson) {
  nlohmann::ordered_json doc;
  doc["zeta"] = 1;
  doc["alpha"] = "1.0";
  // Insertion order must survive: plain json sorts its keys and would put alpha first.
  EXPECT_EQ(JsonToYaml(doc), "zeta: 1\nalpha: \"1.0\"\n");
  auto back = YamlToOrderedJson("zeta: 1\nalpha: x\n");
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->begin().key(), "zeta");
}

}  // namespace
}  // namespace kube
