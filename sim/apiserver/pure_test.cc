// The emulator's pure pieces: strategic merge, tables for kubectl, version priority.
#include <gtest/gtest.h>

#include <algorithm>

#include "sim/apiserver/resources.h"
#include "sim/apiserver/strategic_merge.h"
#include "sim/apiserver/table.h"

namespace sim::apiserver {
namespace {

// Each case applies one patch to the same pod and compares only the part it is about, so a failure
// points at one merge rule. The pod is parsed once and StrategicMerge returns its result, so no
// case sees the effect of an earlier one.
TEST(StrategicMerge, WhatKubectlApplySends) {
  const json pod = json::parse(R"({"metadata": {"finalizers": ["a", "b", "c"], "labels": {"x": "1", "y": "2"}},
    "spec": {"containers": [{"name": "a", "image": "1", "ports": [{"containerPort": 80}]}, {"name": "b", "image": "1"}],
             "volumes": [{"name": "v"}]}})");
  struct Case {
    const char* name;
    const char* patch;
    // A JSON pointer such as /spec/containers, which keeps untouched parts of the pod out of the
    // expected text.
    const char* at;  // where the result is compared
    // JSON text; "null" stands for a path that should be gone from the result.
    const char* want;
  } cases[] = {
      {"merge patch rules for maps; null removes", R"({"metadata": {"labels": {"x": null, "z": "3"}}})", "/metadata",
       R"({"finalizers": ["a", "b", "c"], "labels": {"y": "2", "z": "3"}})"},
      {"a list without $setElementOrder is replaced", R"({"spec": {"volumes": [{"name": "w"}]}})", "/spec/volumes",
       R"([{"name": "w"}])"},
      {"$setElementOrder merges by key and orders", R"({"spec": {"$setElementOrder/containers": [{"name": "b"}, {"name": "a"}],
        "containers": [{"name": "a", "image": "2"}]}})", "/spec/containers",
       R"([{"name": "b", "image": "1"}, {"name": "a", "image": "2", "ports": [{"containerPort": 80}]}])"},
      {"order alone", R"({"spec": {"$setElementOrder/containers": [{"name": "b"}, {"name": "a"}]}})", "/spec/containers",
       R"([{"name": "b", "image": "1"}, {"name": "a", "image": "1", "ports": [{"containerPort": 80}]}])"},
      {"$patch delete of an element", R"({"spec": {"$setElementOrder/containers": [{"name": "b"}],
        "containers": [{"name": "a", "$patch": "delete"}]}})", "/spec/containers", R"([{"name": "b", "image": "1"}])"},
      {"new elements lose directives", R"({"spec": {"$setElementOrder/containers": [{"name": "a"}, {"name": "b"}, {"name": "c"}],
        "containers": [{"name": "c", "$retainKeys": ["name"]}]}})", "/spec/containers",
       R"([{"name": "a", "image": "1", "ports": [{"containerPort": 80}]}, {"name": "b", "image": "1"}, {"name": "c"}])"},
      {"$deleteFromPrimitiveList", R"({"metadata": {"$deleteFromPrimitiveList/finalizers": ["b"]}})", "/metadata",
       R"({"finalizers": ["a", "c"], "labels": {"x": "1", "y": "2"}})"},
      {"$patch replace of a map", R"({"metadata": {"$patch": "replace", "name": "n"}})", "/metadata", R"({"name": "n"})"},
      {"$patch delete of a map", R"({"metadata": {"$patch": "delete"}})", "/metadata", "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json out = StrategicMerge(pod, json::parse(c.patch));
    json::json_pointer at(c.at);
    // A missing path is compared as null, because reading it through the pointer could fail
    // instead of giving a clean mismatch. The delete of the whole metadata map relies on this.
    EXPECT_EQ(out.contains(at) ? out[at] : json(nullptr), json::parse(c.want));
  }
}

TEST(Tables, ColumnsRowsAndAges) {
  ResourcePtr ns, cm;
  for (const auto& r : BuiltinResources()) {
    // The core group is the empty string, so its keys start with the slash.
    if (r->Key() == "/namespaces") ns = r;
    if (r->Key() == "/configmaps") cm = r;
  }
  // An assertion that stops the test, since both pointers are dereferenced below.
  ASSERT_TRUE(ns && cm);
  auto names = [](const json& cols) {
    std::vector<std::string> out;
    for (const auto& c : cols) out.push_back(c["name"]);
    return out;
  };
  EXPECT_EQ(names(TableColumns(*ns)), (std::vector<std::string>{"Name", "Status", "Age"}));
  EXPECT_EQ(names(TableColumns(*cm)), (std::vector<std::string>{"Name", "Age"}));

  // The creation time cannot be parsed on purpose: the age cell must then read <unknown> and the
  // row must still be produced.
  json obj = {{"kind", "Namespace"}, {"metadata", {{"name", "n"}, {"creationTimestamp", "bad"}}}, {"status", {{"phase", "Active"}}}};
  // With "None" the row holds cells alone; the equality would fail if an object key were present.
  EXPECT_EQ(TableRow(*ns, obj, "None"), json({{"cells", {"n", "Active", "<unknown>"}}}));
  EXPECT_EQ(TableRow(*ns, obj, "Object")["object"], obj);
  EXPECT_EQ(TableRow(*ns, obj, "Metadata")["object"],
            json({{"kind", "PartialObjectMetadata"}, {"apiVersion", "meta.k8s.io/v1"}, {"metadata", obj["metadata"]}}));

  const std::time_t created = 1700000000;  // 2023-11-14T22:13:20Z
  // The values sit around the changes of unit: 119 stays in seconds while 125 is 2 * 60 + 5 and
  // gives 2m5s, 900 drops the zero seconds, 30 hours is not yet turned into days, and 72 hours and
  // 5 seconds gives 3d. A creation time 5 seconds ahead of the clock shows as 0s.
  struct Age {
    long seconds;
    const char* want;
  } ages[] = {{-5, "0s"}, {0, "0s"}, {119, "119s"}, {125, "2m5s"}, {15 * 60, "15m"}, {5 * 3600 + 30 * 60, "5h30m"},
              {30 * 3600, "30h"}, {72 * 3600 + 5, "3d"}};
  for (const auto& a : ages) {
    EXPECT_EQ(HumanAge("2023-11-14T22:13:20Z", created + a.seconds), a.want) << a.seconds;
  }
}

TEST(VersionPriority, AsKubernetesSortsVersions) {
  // The input holds the pairs that a plain string sort gets wrong: v12 against v2, and v1beta10
  // against v1beta2. v11alpha2 must stay behind both betas despite its higher major, and v1beta,
  // having no number after the word, belongs with bar and foo.
  std::vector<std::string> versions = {"v1alpha1", "foo", "v1beta2", "v11alpha2", "v2", "v1", "v1beta10", "bar", "v1beta", "v12"};
  std::sort(versions.begin(), versions.end(), HigherPriority);
  EXPECT_EQ(versions, (std::vector<std::string>{"v12", "v2", "v1", "v1beta10", "v1beta2", "v11alpha2", "v1alpha1", "bar", "foo",
                                                 "v1beta"}));
}

}  // namespace
}  // namespace sim::apiserver
