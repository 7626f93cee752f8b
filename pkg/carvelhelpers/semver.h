// Semantic Versioning 2.0.0 (https://semver.org): strict reading, a tolerant reading for the
// loosely written versions package repositories carry, and precedence.
//
// Numeric parts are kept as digit texts and compared by length then by digits, so any size the
// standard allows is read and compared exactly (no 64-bit overflow).
//
// Thread safety: plain values and pure functions.
#ifndef PKG_CARVELHELPERS_SEMVER_H_
#define PKG_CARVELHELPERS_SEMVER_H_

#include <string>
#include <string_view>
#include <vector>

#include "absl/status/statusor.h"

namespace carvelhelpers::semver {

struct Version {
  // Digit texts without leading zeros ("0" for zero).
  std::string major;
  std::string minor;
  std::string patch;
  // Dot-separated identifiers after "-" and after "+"; empty when absent.
  std::vector<std::string> pre_release;
  std::vector<std::string> build;

  // The canonical text ("1.2.3-rc.1+b.5").
  std::string String() const;
};

// Reads "MAJOR.MINOR.PATCH[-PRERELEASE][+BUILD]" exactly as the standard writes it: no leading
// zeros in numbers or numeric pre-release identifiers, identifiers non-empty and made of
// [0-9A-Za-z-]. Errors say which part is wrong and quote it.
absl::StatusOr<Version> Parse(std::string_view text);

// Reads versions as package authors tend to write them, then strictly:
//   - surrounding white space is removed and one leading "v" dropped;
//   - the text is split into at most three dot-separated parts; in every part longer than one
//     character the leading zeros go (a "0" is put back when nothing, or no digit, would start
//     the part);
//   - fewer than three parts are filled up with "0", unless the last one holds "+" or "-":
//     then the error is "Short version cannot contain PreRelease/Build meta data".
// So "v01.02.03" reads as 1.2.3, " 1.0 " as 1.0.0 and "1" as 1.0.0.
absl::StatusOr<Version> ParseTolerant(std::string_view text);

// Precedence: negative, zero or positive as a is lower than, equal to or greater than b. Major,
// minor and patch compare numerically; a pre-release is lower than its release; pre-release
// identifiers compare one by one (numeric ones numerically and below alphanumeric ones, those
// in ASCII order), a longer list winning when all shared ones are equal. Build metadata is ignored.
int Compare(const Version& a, const Version& b);

}  // namespace carvelhelpers::semver

#endif  // PKG_CARVELHELPERS_SEMVER_H_
