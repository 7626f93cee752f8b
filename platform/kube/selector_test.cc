/*
 * Parses selectors from text or JSON, matches them against fixed objects and checks which inputs
 * are refused. In both matching tables an accepted selector is also rendered with String(), parsed
 * again and matched a second time, so the parser and the printer are held to each other. The tests
 * share no state; each builds its own objects.
 */
#include "platform/kube/selector.h"

#include <gtest/gtest.h>

namespace kube {
namespace {

using nlohmann::json;

TEST(LabelSelectorTest, Matching) {
  // The label with an empty value keeps "present but empty" apart from "absent": "empty" and
  // "empty=" match, while "missing" does not.
  const json labels = {{"app", "web"}, {"tier", "front"}, {"example.com/team", "a"}, {"empty", ""}};
  struct Case {
    const char* selector;
    bool want;
  } cases[] = {
      {"", true},
      {"app=web", true},
      {"app==web", true},
      {"app=db", false},
      {"app!=db", true},
      {"app!=web", false},
      {"missing!=x", true},  // absent keys satisfy !=
      {"app in (db, web)", true},
      {"app in (db)", false},
      {"missing in (x)", false},
      {"app notin (db,cache)", true},
      {"app notin (web)", false},
      {"missing notin (x)", true},
      {"app", true},
      {"missing", false},
      {"!missing", true},
      {"!app", false},
      {"example.com/team=a", true},
      {"empty=", true},
      {"empty", true},
      {"app=web,tier=front", true},
      {"app=web,tier=back", false},
      {"  app = web ,  !gone  ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.selector);
    auto sel = LabelSelector::Parse(c.selector);
    // ASSERT leaves the whole test, skipping later cases, because sel-> on a failed parse would
    // abort or throw.
    ASSERT_TRUE(sel.ok()) << sel.status();
    EXPECT_EQ(sel->Matches(labels), c.want);
    // The canonical text parses to a selector that decides the same way.
    auto again = LabelSelector::Parse(sel->String());
    ASSERT_TRUE(again.ok()) << sel->String();
    EXPECT_EQ(again->Matches(labels), c.want);
    // Matching alone would miss a text that changes on every round trip yet still decides the same
    // way.
    EXPECT_EQ(again->String(), sel->String());
  }
  EXPECT_TRUE(LabelSelector::Parse("x!=y").value().Matches(json()));  // an object without labels
  // Here metadata exists but has no labels, so the existence test must fail rather than report an
  // error.
  EXPECT_FALSE(LabelSelector::Parse("x").value().MatchesObject(json{{"metadata", {{"name", "a"}}}}));
  EXPECT_TRUE(LabelSelector::Parse("x=1").value().MatchesObject(json{{"metadata", {{"labels", {{"x", "1"}}}}}}));
}

TEST(LabelSelectorTest, SyntaxAndValidationErrors) {
  const char* bad[] = {
      "app=web,",          // dangling comma
      ",app",              // leading comma
      "app in db",         // set needs parentheses
      "app in ()",         // empty set
      "app in (a b)",      // missing comma
      "app = a b",         // two values
      "!app=x",            // negation takes a bare key
      "app=(x)",           // parenthesis as value
      "-app=x",            // key must start alphanumeric
      "a/b/c=x",           // two slashes
      "Example.com/x=y",   // prefix must be lower case
      "app=-bad",          // value must start alphanumeric
      "app=a@b",           // character outside the value set
      "=x",                // missing key
  };
  for (const char* s : bad) {
    SCOPED_TRACE(s);
    auto sel = LabelSelector::Parse(s);
    ASSERT_FALSE(sel.ok());
    EXPECT_NE(std::string(sel.status().message()).find("unable to parse requirement"), std::string::npos);
  }
  // The name part of a key is pinned from both sides, 64 characters refused and 63 accepted; for
  // values just the refusal at 64 is checked.
  EXPECT_FALSE(LabelSelector::Parse(std::string(64, 'a') + "=x").ok());
  EXPECT_TRUE(LabelSelector::Parse(std::string(63, 'a') + "=x").ok());
  EXPECT_FALSE(LabelSelector::Parse("x=" + std::string(64, 'v')).ok());
}

TEST(LabelSelectorTest, FromJsonSelector) {
  auto sel = LabelSelector::FromJson(json::parse(R"({
    "matchLabels": {"app": "web"},
    "matchExpressions": [{"key": "tier", "operator": "In", "values": ["front", "edge"]},
                         {"key": "legacy", "operator": "DoesNotExist"}]})"));
  ASSERT_TRUE(sel.ok()) << sel.status();
  // Sorting goes by key, not by rendered text: "!legacy" falls between app and tier although "!"
  // sorts before letters. The values are reordered too, from front, edge to edge, front.
  EXPECT_EQ(sel->String(), "app=web,!legacy,tier in (edge,front)");
  EXPECT_TRUE(sel->Matches({{"app", "web"}, {"tier", "edge"}}));
  // The added legacy label breaks DoesNotExist alone; the other two requirements still hold, so
  // this shows that all are combined with AND.
  EXPECT_FALSE(sel->Matches({{"app", "web"}, {"tier", "edge"}, {"legacy", "1"}}));
  EXPECT_TRUE(LabelSelector::FromJson(json()).value().Empty());
  EXPECT_FALSE(LabelSelector::FromJson(json::parse(R"({"matchExpressions":[{"key":"a","operator":"Near"}]})")).ok());
  // The operator fixes how many values are allowed: In needs at least one, and Exists below takes
  // none.
  EXPECT_FALSE(LabelSelector::FromJson(json::parse(R"({"matchExpressions":[{"key":"a","operator":"In","values":[]}]})")).ok());
  EXPECT_FALSE(LabelSelector::FromJson(json::parse(R"({"matchExpressions":[{"key":"a","operator":"Exists","values":["x"]}]})")).ok());
  // A numeric label value is refused, not converted to "1".
  EXPECT_FALSE(LabelSelector::FromJson(json::parse(R"({"matchLabels":{"a":1}})")).ok());
}

TEST(FieldSelectorTest, MatchingOverFieldPaths) {
  // refName contains both separators, so its selector must escape them: a\,b\=c reads back as
  // a,b=c. The number and the boolean are compared by their text, "3" and "false".
  const json obj = json::parse(R"({
    "metadata": {"name": "c1", "namespace": "ns"},
    "spec": {"refName": "a,b=c", "replicas": 3, "paused": false, "nested": {"x": "y"}}})");
  struct Case {
    const char* selector;
    bool want;
  } cases[] = {
      {"", true},
      {"metadata.name=c1", true},
      {"metadata.name==c1", true},
      {"metadata.name!=c1", false},
      {"metadata.name=c1,metadata.namespace=ns", true},
      {"metadata.name=c1,metadata.namespace=other", false},
      {"spec.refName=a\\,b\\=c", true},
      {"spec.replicas=3", true},
      {"spec.paused=false", true},
      {"spec.missing=", true},  // a missing field reads as empty
      {"spec.missing!=x", true},
      {"spec.nested=", true},   // objects have no text form
      {"spec.nested.x=y", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.selector);
    auto sel = FieldSelector::Parse(c.selector);
    ASSERT_TRUE(sel.ok()) << sel.status();
    EXPECT_EQ(sel->Matches(obj), c.want);
    // This proves that String() restores escapes. Without them, refName would come back as two
    // terms, spec.refName=a and b=c, and the match would turn false.
    auto again = FieldSelector::Parse(sel->String());
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->Matches(obj), c.want);
  }
  auto sel = FieldSelector::Parse("metadata.namespace!=x,metadata.name=c1");
  EXPECT_EQ(sel->RequiresExactMatch("metadata.name"), "c1");
  // A != term rules a value out but demands none, so there is nothing to narrow a lookup with.
  EXPECT_EQ(sel->RequiresExactMatch("metadata.namespace"), std::nullopt);
  // In order: no operator, an empty path, a second "=" left unescaped, and a backslash before a
  // character that has no escape.
  for (const char* bad : {"metadata.name", "=x", "a=b=c", "a=b\\x"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(FieldSelector::Parse(bad).ok());
  }
}

}  // namespace
}  // namespace kube
