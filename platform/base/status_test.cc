/*
 * Checks that text, identity and codes survive wrapping and joining, and that the two macros
 * return early on failure. The tests build errors through the public functions and read them back
 * through the queries, so the payload format may change as long as writers and readers agree. Half
 * and Quarter exist to run the macros inside functions that return a status.
 */
#include "platform/base/status.h"

#include <gtest/gtest.h>

namespace base {
namespace {

// Each case is put to all three queries, so a query that answers for the wrong kind of error fails
// too: the API error carries 404 yet must stay gRPC Unknown.
TEST(StatusTest, WrapTwiceKeepsCodeIdentityAndKubeStatus) {
  struct Case {
    std::string name;
    absl::Status cause;
    std::string want_text;
    bool want_retry;
    absl::StatusCode want_grpc;
    std::optional<int> want_kube_code;
  };
  const Case cases[] = {
      {"retry", ErrRetry(), "outer: inner: need to retry", true, absl::StatusCode::kUnknown, std::nullopt},
      {"status error", StatusError(absl::StatusCode::kNotFound, "HTTP 404: gone"),
       "outer: inner: rpc error: code = NotFound desc = HTTP 404: gone", false, absl::StatusCode::kNotFound,
       std::nullopt},
      {"kube error", KubeError({"NotFound", 404, "configmaps \"x\" not found"}),
       "outer: inner: configmaps \"x\" not found", false, absl::StatusCode::kUnknown, 404},
      {"plain", Errorf("boom {}", 7), "outer: inner: boom 7", false, absl::StatusCode::kUnknown, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    absl::Status wrapped = Wrap(Wrapf(c.cause, "{}", "inner"), "outer");
    EXPECT_EQ(wrapped.message(), c.want_text);
    EXPECT_EQ(IsRetry(wrapped), c.want_retry);
    EXPECT_EQ(GrpcCode(wrapped), c.want_grpc);
    auto kube = GetKubeStatus(wrapped);
    // Presence is compared first, and the code just when both sides have one, so a mismatch fails
    // without reading an empty optional.
    EXPECT_EQ(kube.has_value(), c.want_kube_code.has_value());
    if (kube && c.want_kube_code) {
      EXPECT_EQ(kube->code, *c.want_kube_code);
    }
  }
}

TEST(StatusTest, StatusErrorTextAndMessage) {
  absl::Status s = StatusError(absl::StatusCode::kUnauthenticated, "HTTP 401: Unauthorized");
  EXPECT_EQ(s.message(), "rpc error: code = Unauthenticated desc = HTTP 401: Unauthorized");
  EXPECT_EQ(GrpcMessage(Wrap(s, "x")), "HTTP 401: Unauthorized");
  EXPECT_EQ(GrpcCodeName(absl::StatusCode::kCancelled), "Canceled");
  EXPECT_TRUE(StatusError(absl::StatusCode::kOk, "ignored").ok());
  // A cancelled context is not a status error even though its absl code is Cancelled.
  EXPECT_EQ(GrpcCode(absl::CancelledError("context canceled")), absl::StatusCode::kUnknown);
  EXPECT_EQ(GrpcCode(absl::OkStatus()), absl::StatusCode::kOk);
}

TEST(StatusTest, WrapOfOkStaysOk) {
  EXPECT_TRUE(Wrap(absl::OkStatus(), "ctx").ok());
  EXPECT_TRUE(WrapAround(absl::OkStatus(), "a", "b").ok());
}

TEST(StatusTest, WrapAroundPutsCauseInTheMiddle) {
  absl::Status s = WrapAround(ErrRetry(), "failed to detach cluster ", ", retrying");
  EXPECT_EQ(s.message(), "failed to detach cluster need to retry, retrying");
  EXPECT_TRUE(IsRetry(s));
}

// The status error comes last, so GrpcCode has to pass the API and retry causes to find NotFound.
TEST(StatusTest, JoinKeepsEveryCause) {
  absl::Status joined = Join({absl::OkStatus(), Wrap(KubeError({"Conflict", 409, "conflict"}), "apply"),
                              Wrap(ErrRetry(), "wait"), StatusError(absl::StatusCode::kNotFound, "nf")});
  EXPECT_EQ(joined.message(), "apply: conflict\nwait: need to retry\nrpc error: code = NotFound desc = nf");
  absl::Status wrapped = Wrap(joined, "cleanup");
  EXPECT_TRUE(IsRetry(wrapped));
  EXPECT_EQ(GrpcCode(wrapped), absl::StatusCode::kNotFound);
  ASSERT_TRUE(GetKubeStatus(wrapped).has_value());
  EXPECT_EQ(GetKubeStatus(wrapped)->reason, "Conflict");
  // Nested joins are searched too.
  absl::Status nested = Join({Error("a"), Join({Error("b"), Mark(Error("c"), "special")})});
  // The mark sits two joins deep: index 1 of the outer join holds a join whose index 1 is "c".
  EXPECT_TRUE(HasMark(nested, "special"));
  EXPECT_FALSE(HasMark(nested, "other"));
}

TEST(StatusTest, JoinEdgeCases) {
  EXPECT_TRUE(Join({}).ok());
  EXPECT_TRUE(Join({absl::OkStatus(), absl::OkStatus()}).ok());
  absl::Status only = StatusError(absl::StatusCode::kInternal, "x");
  // Status equality covers payloads as well as code and text, so this shows the error comes back
  // unwrapped.
  EXPECT_EQ(Join({absl::OkStatus(), only}), only);
}

absl::StatusOr<int> Half(int v) {
  if (v % 2 != 0) return Errorf("{} is odd", v);
  return v / 2;
}

absl::Status Quarter(int v, int& out) {
  // One use declares its target, the other assigns to an existing one; both temporaries share a
  // scope and need the different names __LINE__ gives.
  ASSIGN_OR_RETURN(int half, Half(v));
  ASSIGN_OR_RETURN(out, Half(half));
  RETURN_IF_ERROR(absl::OkStatus());
  return absl::OkStatus();
}

TEST(StatusTest, Macros) {
  int out = 0;
  EXPECT_TRUE(Quarter(8, out).ok());
  EXPECT_EQ(out, 2);
  // 6 halves to 3, whose half fails, so Quarter returns before it assigns out.
  EXPECT_EQ(Quarter(6, out).message(), "3 is odd");
}

}  // namespace
}  // namespace base
