/*
 * Checks the cluster model from outside through its public functions: exact encoded text, decoding
 * and round trips, time limits, type errors and required fields. Most tests feed literal JSON or
 * time text in and compare the formatted result, so they fix the wire format as well as the
 * values. The time and validation tests run over tables, with a trace naming the row that failed.
 */
#include "pkg/clients/clusterservice/model.h"

#include <gtest/gtest.h>

#include "platform/base/status.h"

namespace clusterservice {
namespace {

using json = nlohmann::json;

// Compares whole strings, so key order counts as much as content. A change in the order of
// assignments in ToJson fails here.
TEST(ModelTest, EncodingWritesEveryFieldAndNullForAbsentRecords) {
  Cluster c;
  c.full_name = FullName{"c1", "o1", "ns1"};
  c.spec = Spec{"p1", ""};
  // The empty uid and the empty labels must vanish from the output, while the empty description
  // must stay, because it is not Kubernetes metadata.
  c.meta = Meta{"", json{{"name", "c1"}, {"uid", ""}, {"labels", json::object()}}, Time{}};
  EXPECT_EQ(ToJson(ClusterRequest{c}).dump(),
            R"({"cluster":{"type":null,"fullName":{"name":"c1","orgId":"o1","supervisorNamespace":"ns1"},)"
            R"("meta":{"description":"","name":"c1","updateTime":"0001-01-01T00:00:00Z"},)"
            R"("spec":{"projectId":"p1","proxyName":""},"status":null}})");
  // Re-attach body: only the full name.
  Cluster only;
  // The absent records must appear as null and not be left out.
  only.full_name = c.full_name;
  EXPECT_EQ(ToJson(only).dump(),
            R"({"type":null,"fullName":{"name":"c1","orgId":"o1","supervisorNamespace":"ns1"},"meta":null,"spec":null,"status":null})");
}

// The reply carries unknown keys at two levels, "extra" and "somethingNew", and lacks apiVersion,
// supervisorNamespace and proxyName. The former must be ignored and the latter read as empty.
TEST(ModelTest, DecodeRoundTripAndUnknownKeys) {
  json reply = json::parse(R"({"cluster":{
    "type":{"kind":"Cluster","package":"p","extra":1},
    "fullName":{"name":"c1","orgId":"o1"},
    "meta":{"description":"d","uid":"u-1","labels":{"a":"b"},"updateTime":"2026-03-05T14:03:07.52+01:00"},
    "spec":{"projectId":"p1"},
    "status":{"phase":"READY","health":"DISCONNECTED","installerLink":"https://x/y",
              "conditions":{"Ready":{"type":"Ready","status":"True","lastTransitionTime":"2026-01-01T00:00:00Z","reason":"r","message":"m"}},
              "healthDetails":{"message":"late","timestamp":"2026-03-05T13:00:00Z"}},
    "somethingNew":{"x":1}}})");
  auto r = ClusterResponseFromJson(reply);
  ASSERT_TRUE(r.ok()) << r.status();
  ASSERT_TRUE(r->cluster.has_value());
  const Cluster& c = *r->cluster;
  EXPECT_EQ(c.GetPhase(), "READY");
  EXPECT_EQ(c.meta->Uid(), "u-1");
  // 14:03:07.52 at +01:00 is 13:03:07.52 in UTC, with the fraction still in its shortest form.
  EXPECT_EQ(FormatTime(c.meta->update_time), "2026-03-05T13:03:07.52Z");
  EXPECT_EQ(FormatTime(c.status->health_details->timestamp), "2026-03-05T13:00:00Z");
  EXPECT_EQ(c.status->conditions.at("Ready").status, "True");
  // ToJson returns ordered JSON and the decoder takes the plain kind, so the record goes through
  // text. Equality holds because the condition's time has no fraction; one would be cut on
  // writing.
  auto again = ClusterFromJson(json::parse(ToJson(c).dump()));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, c);
  EXPECT_EQ(Cluster{}.GetPhase(), "");
  // An object without a cluster key is a valid, empty response.
  auto empty = ClusterResponseFromJson(json::object());
  ASSERT_TRUE(empty.ok());
  EXPECT_FALSE(empty->cluster.has_value());
}

// Covers the zero instant in several spellings, offsets, fractions, both limits of the clock and
// malformed text.
TEST(ModelTest, AnyRfc3339TimeReads) {
  using std::chrono::sys_days;
  using Nanos = std::chrono::sys_time<std::chrono::nanoseconds>;
  struct Case {
    std::string text;
    std::string want;  // FormatTime of the result
  };
  // The zero rows include one where only the offset brings the time to year 1: 01:30 at +01:30.
  // The row at 00:12:43.5 lies inside the clock's range but before its first whole second, so it
  // too moves up to 00:12:44.
  const Case cases[] = {
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
      {"0001-01-01T00:00:00.000Z", "0001-01-01T00:00:00Z"},
      {"0001-01-01T00:00:00+00:00", "0001-01-01T00:00:00Z"},
      {"0001-01-01T01:30:00+01:30", "0001-01-01T00:00:00Z"},
      {"2026-03-05T14:03:07.123456789-02:00", "2026-03-05T16:03:07.123456789Z"},
      {"1970-01-01T00:00:00.5Z", "1970-01-01T00:00:00.5Z"},
      {"1678-01-01T00:00:00Z", "1678-01-01T00:00:00Z"},
      {"2262-01-01T00:00:00Z", "2262-01-01T00:00:00Z"},
      // Beyond a nanosecond clock: held at its ends, the low one in whole seconds.
      {"0001-01-01T00:00:01Z", "1677-09-21T00:12:44Z"},
      {"1000-06-15T12:00:00Z", "1677-09-21T00:12:44Z"},
      {"1677-09-21T00:12:43.5Z", "1677-09-21T00:12:44Z"},
      {"9999-12-31T23:59:59.999999999Z", "2262-04-11T23:47:16.854775807Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = ParseTime(c.text);
    ASSERT_TRUE(t.ok()) << t.status();
    EXPECT_EQ(FormatTime(*t), c.want);
    // The text written reads back as the same time.
    auto again = ParseTime(c.want);
    ASSERT_TRUE(again.ok()) << again.status();
    // Compares the instants themselves, so a time held at a limit must be reproduced exactly from
    // its own text.
    EXPECT_EQ(*again, *t);
  }
  // The clock's very ends write without overflowing (the whole second below its first instant is
  // not a nanosecond time), and a condition rounds them to a second it can hold.
  EXPECT_EQ(FormatTime(Time{Nanos::min()}), "1677-09-21T00:12:43.145224192Z");
  EXPECT_EQ(FormatTime(Time{Nanos::max()}), "2262-04-11T23:47:16.854775807Z");
  Cluster early;
  early.status = Status{};
  // Set directly, because ParseTime never returns a time this early; only a hand-made value
  // reaches the lower guard in the rounding.
  early.status->conditions["Ready"] = Condition{.type = "Ready", .last_transition_time = Time{Nanos::min()}};
  EXPECT_EQ(ToJson(early)["status"]["conditions"]["Ready"]["lastTransitionTime"], "1677-09-21T00:12:44Z");
  EXPECT_TRUE(ParseTime("0001-01-01T00:00:00.000Z")->IsZero());
  // A time moved to the lower limit must still sort before one that lies within the range.
  EXPECT_LT(*ParseTime("1000-06-15T12:00:00Z")->value, *ParseTime("1678-01-01T00:00:00Z")->value);
  // Each entry breaks one rule, among them a missing time, a space for the "T", month 13, February
  // 30, a sign or space in the year, no zone, a point without digits, a one-digit offset hour,
  // offset minute 60 and trailing characters.
  for (const char* bad : {"", "2026-03-05", "2026-03-05 14:03:07Z", "2026-13-05T14:03:07Z", "2026-02-30T00:00:00Z",
                          "-001-01-01T00:00:00Z", " 026-03-05T14:03:07Z", "2026-03-05T14:03:07", "2026-03-05T14:03:07.Z",
                          "2026-03-05T14:03:07+1:00", "2026-03-05T14:03:07+01:60", "2026-03-05T14:03:07Zjunk"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseTime(bad).ok());
  }
  // A record carrying such times reads whole.
  auto r = ClusterResponseFromJson(json::parse(
      R"({"cluster":{"meta":{"updateTime":"0001-01-01T00:00:00.000Z"},"status":{"healthDetails":{"timestamp":"0001-01-01T00:00:00+00:00"}}}})"));
  ASSERT_TRUE(r.ok()) << r.status();
  EXPECT_TRUE(r->cluster->meta->update_time.IsZero());
  EXPECT_TRUE(r->cluster->status->health_details->timestamp.IsZero());
  // A null document is a response without a cluster.
  auto none = ClusterResponseFromJson(json(nullptr));
  ASSERT_TRUE(none.ok()) << none.status();
  EXPECT_FALSE(none->cluster.has_value());
}

// An error deep inside a record must fail the whole response, not yield a partly filled cluster.
TEST(ModelTest, WrongTypesAreErrors) {
  // In turn: a number for a string, an array for the cluster, a string that is not a time, and a
  // string for a record.
  for (const char* text : {R"({"cluster":{"fullName":{"name":7}}})", R"({"cluster":[]})",
                           R"({"cluster":{"meta":{"updateTime":"yesterday"}}})", R"({"cluster":{"status":"x"}})"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(ClusterResponseFromJson(json::parse(text)).ok());
  }
}

TEST(ModelTest, ValidatePayload) {
  struct Case {
    std::string name;
    Cluster cluster;
    std::string want;
  };
  Cluster ok;
  ok.full_name = FullName{"c1", "", ""};
  ok.spec = Spec{"p1", ""};
  // The failing variants start from the valid record and change one thing, so the expected text
  // can come only from that change.
  Cluster no_spec = ok;
  no_spec.spec.reset();
  Cluster empty_project = ok;
  empty_project.spec->project_id = "";
  // With both records missing, the full name's line comes first and neither inner field is
  // reported.
  Cluster nothing;
  const Case cases[] = {
      {"valid", ok, ""},
      {"no spec", no_spec, "Key: 'Cluster.Spec' Error:Field validation for 'Spec' failed on the 'required' tag"},
      {"empty project", empty_project,
       "Key: 'Cluster.Spec.ProjectID' Error:Field validation for 'ProjectID' failed on the 'required' tag"},
      {"nothing", nothing,
       "Key: 'Cluster.FullName' Error:Field validation for 'FullName' failed on the 'required' tag\n"
       "Key: 'Cluster.Spec' Error:Field validation for 'Spec' failed on the 'required' tag"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    absl::Status s = c.cluster.ValidatePayload();
    // The valid case expects an empty message, so this one comparison covers success and failure.
    EXPECT_EQ(std::string(base::Message(s)), c.want);
  }
}

}  // namespace
}  // namespace clusterservice
