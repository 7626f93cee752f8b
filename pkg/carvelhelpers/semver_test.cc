// Version reading, precedence and the pick among a repository's package versions.
#include "pkg/carvelhelpers/semver.h"

#include <gtest/gtest.h>

#include "pkg/carvelhelpers/package_manager.h"
#include "platform/base/status.h"

namespace carvelhelpers {
namespace {

// "error: <text>" expects that error; anything else is the canonical form expected.
struct ReadCase {
  // Handed to the reader exactly as written, so blanks, tabs and the "\xff" byte belong to the
  // case.
  std::string input;
  std::string want;
};

// Succeeds when the outcome matches want as a whole, never by prefix: an expected error must equal
// the text after the marker, and an expected version must equal what String() gives. "v01.02.03"
// with want "1.2.3" therefore checks the reader and the canonical text together.
void ExpectRead(const absl::StatusOr<semver::Version>& got, const std::string& want) {
  if (want.starts_with("error: ")) {
    // The streamed part is evaluated when the assertion fails, which here means got holds a
    // version, so dereferencing it is valid.
    ASSERT_FALSE(got.ok()) << "read as " << got->String();
    // The marker "error: " is seven characters long, so substr(7) leaves the bare message.
    EXPECT_EQ(base::Message(got.status()), want.substr(7));
  } else {
    // A failed ASSERT returns from this helper but not from the caller's loop, so the remaining
    // rows of the table still run.
    ASSERT_TRUE(got.ok()) << got.status();
    EXPECT_EQ(got->String(), want);
  }
}

TEST(SemverTest, TolerantReading) {
  const ReadCase cases[] = {
      {"1.2.3", "1.2.3"},
      {"v1.2.0", "1.2.0"},
      {"v01.02.03", "1.2.3"},
      {" 1.0 ", "1.0.0"},
      {"\t1.0\n", "1.0.0"},
      {"1", "1.0.0"},
      {"00", "0.0.0"},
      {"1.0.00", "1.0.0"},
      {"1.0.0-rc.1+b", "1.0.0-rc.1+b"},
      {"1.0.00-rc", "1.0.0-rc"},       // zeros go, a "0" comes back before the "-"
      {"1.0.0+build-7", "1.0.0+build-7"},
      {"1.0.0-x-y.z+b.01", "1.0.0-x-y.z+b.01"},  // leading zeros are allowed in build metadata
      {"99999999999999999999999.0.0", "99999999999999999999999.0.0"},
      {"1.2-beta", "error: Short version cannot contain PreRelease/Build meta data"},
      {"1+b", "error: Short version cannot contain PreRelease/Build meta data"},
      // Only one lower-case "v" goes; a part that would not start with a digit gets a "0".
      {"vv1.0.0", "error: Invalid character(s) found in Major number \"0v1\""},
      {"V1.0.0", "error: Invalid character(s) found in Major number \"0V1\""},
      {"", "error: Major number is empty"},
      {"   ", "error: Major number is empty"},
      {"1..0", "error: Minor number is empty"},
      {"1.0.0.0", "error: Invalid character(s) found in Patch number \"0.0\""},
      {"1.0.0-", "error: Prerelease is empty"},
      {"1.0.0-rc..1", "error: Prerelease is empty"},
      {"1.0.0-rc.01", "error: Numeric PreRelease version must not contain leading zeroes \"01\""},
      {"1.0.0+", "error: Build meta data is empty"},
      {"1.0.0-rc_1", "error: Invalid character(s) found in prerelease \"rc_1\""},
      {"1.0.0+b\xff", "error: Invalid character(s) found in build meta data \"b\\xff\""},
      {"banana", "error: Invalid character(s) found in Major number \"0banana\""},
  };
  for (const auto& c : cases) {
    // The assertions sit on the same lines in ExpectRead for all rows, so the trace is what tells
    // which input failed.
    SCOPED_TRACE("input: \"" + c.input + "\"");
    ExpectRead(semver::ParseTolerant(c.input), c.want);
  }
}

// Several inputs here are ones the tolerant table accepts, or near relatives of them. "v1.2.3"
// keeps its "v" in the major part, "1.2" is not filled up to three parts, and the empty text gets
// an error of its own instead of "Major number is empty".
TEST(SemverTest, StrictReadingRefusesWhatTheTolerantOneRepairs) {
  const ReadCase cases[] = {
      {"1.2.3-rc.1+b.2", "1.2.3-rc.1+b.2"},
      {"v1.2.3", "error: Invalid character(s) found in Major number \"v1\""},
      {"01.2.3", "error: Major number must not contain leading zeroes \"01\""},
      {"1.02.3", "error: Minor number must not contain leading zeroes \"02\""},
      {"1.2.03", "error: Patch number must not contain leading zeroes \"03\""},
      {"1.2", "error: No Major.Minor.Patch elements found"},
      {" 1.2.3", "error: Invalid character(s) found in Major number \" 1\""},
      {"", "error: Version string empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("input: \"" + c.input + "\"");
    ExpectRead(semver::Parse(c.input), c.want);
  }
}

TEST(SemverTest, PrecedenceFollowsTheStandard) {
  // The standard's own example chain, each strictly lower than the next.
  const std::vector<std::string> chain = {"1.0.0-alpha",  "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                                          "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",       "1.0.0",
                                          "1.0.1",        "1.9.0",         "1.10.0",           "2.0.0",
                                          "10.0.0",       "99999999999999999999.0.0"};
  // Runs all 14 x 14 ordered pairs, so each pair is compared in both directions and each version
  // with itself. A comparison that is right one way round but not the other fails here.
  for (size_t i = 0; i < chain.size(); ++i) {
    for (size_t j = 0; j < chain.size(); ++j) {
      SCOPED_TRACE(chain[i] + " vs " + chain[j]);
      // The position in the chain is the expected rank, so a new entry must go in its exact place.
      // For "1.0.0-beta.2" (i = 4) and "1.0.0-beta.11" (j = 5) want is -1, although plain text
      // order would put "11" first. The test asks for exactly -1, 0 or 1, while the header
      // promises no more than the sign.
      int want = i < j ? -1 : (i > j ? 1 : 0);
      EXPECT_EQ(semver::Compare(*semver::Parse(chain[i]), *semver::Parse(chain[j])), want);
    }
  }
  // Build metadata plays no part.
  EXPECT_EQ(semver::Compare(*semver::Parse("1.0.0-rc.1+b"), *semver::Parse("1.0.0-rc.1")), 0);
  EXPECT_EQ(semver::Compare(*semver::Parse("1.0.0+a"), *semver::Parse("1.0.0+b")), 0);
}

// Ties go to the candidate listed first: the two "+a" and "+b" rows hold the same pair in both
// orders and expect a different winner each time.
TEST(PickVersionTest, Table) {
  struct Case {
    std::vector<std::string> candidates;
    std::string want;  // or "error: <text>"
  };
  const Case cases[] = {
      {{}, "error: no candidate version"},
      // One candidate is taken as written, readable or not.
      {{"1.0"}, "1.0"},
      {{"not a version"}, "not a version"},
      {{"v1.2.0", "1.10.0", "1.9.9"}, "1.10.0"},
      {{"1.0.0+a", "1.0.0+b"}, "1.0.0+a"},
      {{"1.0.0+b", "1.0.0+a"}, "1.0.0+b"},
      {{"2.0.0-rc.1", "1.9.0"}, "2.0.0-rc.1"},
      {{"2.0.0-rc.1", "2.0.0"}, "2.0.0"},
      {{"1.2-beta", "1.0.0"}, "error: Short version cannot contain PreRelease/Build meta data"},
      {{"1.0.0", "1.2-beta"}, "error: Short version cannot contain PreRelease/Build meta data"},
      // The winner comes back as listed, not normalised.
      {{"v01.02.03", "1.2.2"}, "v01.02.03"},
      {{"1.2.2", " 1.3 "}, " 1.3 "},
      {{"1", "0.9.9"}, "1"},
      {{"1.0.0", "1", "v1.0"}, "1.0.0"},
      {{"1.0.0-rc.1+b", "1.0.0-rc.1"}, "1.0.0-rc.1+b"},
      {{"1.0.0-rc.1", "1.0.0-rc.1+b"}, "1.0.0-rc.1"},
      // An unreadable version among several fails the pick, wherever it stands.
      {{"1.0.0", "2.0.0", "latest"}, "error: Invalid character(s) found in Major number \"0latest\""},
      {{"", "1.0.0"}, "error: Major number is empty"},
  };
  for (const auto& c : cases) {
    std::string trace;
    // The brackets make blanks and empty candidates visible: "1.2.2" and " 1.3 " print as
    // "[1.2.2][ 1.3 ]".
    for (const auto& v : c.candidates) trace += "[" + v + "]";
    SCOPED_TRACE(trace);
    auto got = PickVersion(c.candidates);
    if (c.want.starts_with("error: ")) {
      ASSERT_FALSE(got.ok()) << *got;
      EXPECT_EQ(base::Message(got.status()), c.want.substr(7));
    } else {
      ASSERT_TRUE(got.ok()) << got.status();
      // Compares with the text as it was listed, so a pick that returned the canonical form would
      // fail on "v01.02.03".
      EXPECT_EQ(*got, c.want);
    }
  }
}

}  // namespace
}  // namespace carvelhelpers
