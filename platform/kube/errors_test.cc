/*
 * Checks error classification and the accessors for Kubernetes objects. The error tests build
 * statuses from raw reply bodies, wrap or join them as callers would, and then ask the predicates,
 * so that parsing, payload and lookup are exercised together. The accessor test reads one
 * populated object, edits it, and then builds another from null. Negative checks matter as much as
 * positive ones here, because they pin down that message text alone never classifies an error.
 */
#include "platform/kube/errors.h"

#include <gtest/gtest.h>

#include "platform/kube/object.h"

namespace kube {
namespace {

TEST(ApiErrors, ClassifyThroughWrappingAndJoins) {
  // The message in the body is used as is, so the verb, resource and name passed here must not
  // show up in the text checked next.
  absl::Status not_found = ApiErrorFromResponse(
      404,
      R"({"kind":"Status","apiVersion":"v1","status":"Failure","message":"secrets \"x\" not found","reason":"NotFound","details":{"name":"x","kind":"secrets"},"code":404})",
      "get", "secrets", "x");
  EXPECT_EQ(base::Message(not_found), "secrets \"x\" not found");
  absl::Status wrapped = base::Wrap(base::Wrap(not_found, "get cluster kubeconfig secret"), "get cluster's rest config");
  EXPECT_TRUE(kube::IsNotFound(wrapped));
  EXPECT_FALSE(kube::IsAlreadyExists(wrapped));
  EXPECT_EQ(base::GrpcCode(wrapped), absl::StatusCode::kUnknown);  // never mistaken for a gRPC NotFound
  // The matching error is nested two wraps deep and second in the join, so looking at just the
  // outer status or the first member would fail.
  EXPECT_TRUE(kube::IsNotFound(base::Join({base::Error("other"), wrapped})));

  // Each row gives an HTTP code and a body, the predicate that must accept the result, and a
  // fragment its message must contain.
  struct Case {
    int code;
    std::string body;
    // A plain function pointer; naming the predicates without a call also keeps argument-dependent
    // lookup out of it.
    bool (*test)(const absl::Status&);
    std::string want_text;
  } cases[] = {
      {409, R"({"kind":"Status","apiVersion":"v1","reason":"AlreadyExists","message":"exists","code":409})",
       IsAlreadyExists, "exists"},
      {409, R"({"kind":"Status","apiVersion":"v1","reason":"Conflict","message":"stale","code":409})", IsConflict,
       "stale"},
      {410, R"({"kind":"Status","apiVersion":"v1","reason":"Expired","message":"too old resource version","code":410})",
       IsGone, "too old resource version"},
      // Bodies that are not a Status: the HTTP code decides.
      {404, "<html>404</html>", IsNotFound, "the server could not find the requested resource (get widgets w)"},
      {409, "", IsConflict, "the server reported a conflict (get widgets w)"},
      {503, "{\"truncated", IsServiceUnavailable, "the server is currently unable to handle the request"},
      {401, "Unauthorized", IsUnauthorized, "credentials"},
      {403, R"({"kind":"Status","apiVersion":"v1","reason":"Forbidden","message":"denied","code":403})", IsForbidden,
       "denied"},
      // An unknown reason falls back to the code.
      {404, R"({"kind":"Status","apiVersion":"v1","reason":"Weird","message":"m","code":404})", IsNotFound, "m"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // The same request words go to every row, but they appear as "(get widgets w)" just where the
    // body is not a Status.
    absl::Status s = ApiErrorFromResponse(c.code, c.body, "get", "widgets", "w");
    // The predicate sees a wrapped error, while the message and code below are read from the
    // unwrapped one.
    EXPECT_TRUE(c.test(base::Wrap(s, "ctx")));
    // A substring search, so a row may give part of the message, as the 401 row does with
    // "credentials".
    EXPECT_NE(base::Message(s).find(c.want_text), std::string::npos) << s;
    EXPECT_EQ(CodeForError(s), c.code);
  }
  // The known reason AlreadyExists must block the fallback to code 409. The body has no message
  // and the request words are empty, so those defaults are covered as well.
  EXPECT_FALSE(kube::IsConflict(ApiErrorFromResponse(409, R"({"kind":"Status","apiVersion":"v1","reason":"AlreadyExists","code":409})", "", "", "")));
  // Same text as a real NotFound but no Kubernetes payload, so it must not match.
  EXPECT_FALSE(kube::IsNotFound(base::Error("secrets \"x\" not found")));
}

TEST(ApiErrors, NoMatchIsItsOwnKind) {
  absl::Status s = NoKindMatchError("containerregistry.zandor.com", "ClusterDomainResolutionEntry", {"v1alpha1"});
  EXPECT_EQ(base::Message(s),
            "no matches for kind \"ClusterDomainResolutionEntry\" in version \"containerregistry.zandor.com/v1alpha1\"");
  EXPECT_TRUE(IsNoMatchError(base::Wrap(s, "failed to list")));
  // A kind the server does not serve is different from an object that does not exist; callers must
  // be able to tell them apart.
  EXPECT_FALSE(kube::IsNotFound(s));
  EXPECT_TRUE(IsNoMatchError(NoResourceMatchError("x.io", "v1", "widgets")));
  // The wording without the mark is not enough.
  EXPECT_FALSE(IsNoMatchError(base::Error("no matches for kind")));
}

TEST(ObjectAccessors, ReadLenientlyAndWriteSections) {
  // The label "bad" holds a number on purpose, to separate the lenient reader from the strict one
  // below.
  Object o = Object::parse(R"({
    "apiVersion": "cluster.x-k8s.io/v1beta2", "kind": "Cluster",
    "metadata": {"name": "web", "namespace": "ns", "uid": "u-1", "resourceVersion": "42", "generation": 3,
                 "labels": {"a": "1", "bad": 5}, "deletionTimestamp": "2024-01-01T00:00:00Z",
                 "finalizers": ["f1"], "managedFields": [{}]},
    "status": {"conditions": [{"type": "Ready", "status": "True"}, {"type": "Available", "status": "False"}]}})");
  // The apiVersion is split at the slash into group and version.
  EXPECT_EQ(GetGroupVersionKind(o), (GroupVersionKind{"cluster.x-k8s.io", "v1beta2", "Cluster"}));
  EXPECT_EQ(GetName(o), "web");
  EXPECT_EQ(GetNamespace(o), "ns");
  EXPECT_EQ(GetUid(o), "u-1");
  EXPECT_EQ(GetResourceVersion(o), "42");
  EXPECT_EQ(GetGeneration(o), 3);
  // The lenient reader drops the label whose value is not a string and keeps the rest.
  EXPECT_EQ(GetLabels(o), (std::map<std::string, std::string>{{"a", "1"}}));
  EXPECT_TRUE(IsBeingDeleted(o));
  EXPECT_TRUE(IsConditionTrue(o, "Ready"));
  // This condition exists with status "False", whereas "Missing" below is not there at all.
  EXPECT_FALSE(IsConditionTrue(o, "Available"));
  EXPECT_FALSE(FindCondition(o, "Missing").has_value());
  // The strict reader fails on the same map because of the single bad value.
  EXPECT_FALSE(NestedStringMap(o, {"metadata", "labels"}).ok());
  ClearManagedFields(o);
  EXPECT_FALSE(o["metadata"].contains("managedFields"));

  // The return value tells whether the list changed: adding "f2" twice gives true and then false,
  // and no duplicate is stored.
  EXPECT_TRUE(AddFinalizer(o, "f2"));
  EXPECT_FALSE(AddFinalizer(o, "f2"));
  EXPECT_TRUE(RemoveFinalizer(o, "f1"));
  EXPECT_EQ(GetFinalizers(o), (std::vector<std::string>{"f2"}));

  Object fresh;  // null: writers build the sections
  // An empty group must give the apiVersion "v1" with no slash.
  SetGroupVersionKind(fresh, {"", "v1", "Secret"});
  SetName(fresh, "s");
  SetAnnotation(fresh, "k", "v");
  SetNestedField(fresh, "img", {"spec", "fetch", "imgpkgBundle", "image"});
  EXPECT_EQ(GetApiVersion(fresh), "v1");
  EXPECT_EQ(GetAnnotation(fresh, "k"), "v");
  EXPECT_EQ(NestedString(fresh, {"spec", "fetch", "imgpkgBundle", "image"}), "img");
  // Removes just the last element of the path; its parent "spec" stays behind as an empty object.
  RemoveNestedField(fresh, {"spec", "fetch"});
  EXPECT_EQ(fresh["spec"], Object::object());
  // Reading from a value that is not an object gives the empty default instead of throwing.
  EXPECT_EQ(GetName(Object("not an object")), "");
}

}  // namespace
}  // namespace kube
