/*
 * Parses semantic version texts and orders them, keeping each number as digit text so that its
 * size can't overflow an integer. ParseTolerant only tidies loose input into three parts and hands
 * it to Parse, which does the validating. Compare relies on what Parse guarantees: digit-only
 * numbers without leading zeros and no empty identifiers. A Version filled in by other means has
 * to keep the same rules.
 */
#include "pkg/carvelhelpers/semver.h"

#include <algorithm>

#include <fmt/format.h>

#include "platform/base/status.h"

namespace carvelhelpers::semver {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsIdentChar(char c) { return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-'; }
// True for an empty text as well, so callers that need content test for empty first.
bool AllDigits(std::string_view s) { return std::all_of(s.begin(), s.end(), IsDigit); }
bool AllIdentChars(std::string_view s) { return std::all_of(s.begin(), s.end(), IsIdentChar); }

// Quotes a piece of the input for an error text: the input comes from objects on a workload
// cluster, so control bytes and non-ASCII bytes are escaped rather than copied into logs.
std::string Quote(std::string_view s) {
  std::string out = "\"";
  // Reading bytes as unsigned keeps those from 0x80 up positive, so 0xc3 prints as \xc3.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c >= 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out += "\"";
  return out;
}

// Keeps empty pieces: "a..b" gives "a", "", "b", and an empty text gives one empty piece. Parse
// depends on this to reject "1.0.0-" and "1.0.0-a..b".
std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t at = s.find(sep, start);
    out.emplace_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

absl::Status CheckNumber(std::string_view s, std::string_view what) {
  if (s.empty()) return base::Errorf("{} number is empty", what);
  if (!AllDigits(s)) return base::Errorf("Invalid character(s) found in {} number {}", what, Quote(s));
  // A lone "0" passes and "01" doesn't. CompareNumbers needs this, because it takes the longer
  // text as the larger number.
  if (s.size() > 1 && s[0] == '0') return base::Errorf("{} number must not contain leading zeroes {}", what, Quote(s));
  return absl::OkStatus();
}

// Compares two digit texts without leading zeros.
int CompareNumbers(std::string_view a, std::string_view b) {
  // Without leading zeros, more digits means a larger number: "10" beats "9", though plain text
  // order would say otherwise. Equal lengths compare correctly as text.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// Numeric identifiers rank below those with a letter or hyphen, and the latter compare byte by
// byte. So 2 < 11 < "alpha", but "rc10" < "rc9".
int CompareIdentifiers(std::string_view a, std::string_view b) {
  bool an = AllDigits(a), bn = AllDigits(b);
  if (an && bn) return CompareNumbers(a, b);
  if (an != bn) return an ? -1 : 1;
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

std::string Version::String() const {
  std::string s = major + "." + minor + "." + patch;
  for (size_t i = 0; i < pre_release.size(); ++i) s += (i ? "." : "-") + pre_release[i];
  for (size_t i = 0; i < build.size(); ++i) s += (i ? "." : "+") + build[i];
  return s;
}

absl::StatusOr<Version> Parse(std::string_view text) {
  if (text.empty()) return base::Error("Version string empty");
  size_t dot1 = text.find('.');
  size_t dot2 = dot1 == std::string_view::npos ? dot1 : text.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos) return base::Error("No Major.Minor.Patch elements found");

  Version v;
  std::string_view major = text.substr(0, dot1);
  std::string_view minor = text.substr(dot1 + 1, dot2 - dot1 - 1);
  std::string_view rest = text.substr(dot2 + 1);
  RETURN_IF_ERROR(CheckNumber(major, "Major"));
  RETURN_IF_ERROR(CheckNumber(minor, "Minor"));

  // Build metadata starts at the first "+"; a pre-release at the first "-" before it (both
  // may themselves contain "-").
  if (size_t plus = rest.find('+'); plus != std::string_view::npos) {
    // Build data is cut off before the hyphen search, or "1.2.3+a-b" would seem to have a
    // pre-release. Leading zeros are allowed here, as in "+001".
    for (std::string& id : Split(rest.substr(plus + 1), '.')) {
      if (id.empty()) return base::Error("Build meta data is empty");
      if (!AllIdentChars(id)) return base::Errorf("Invalid character(s) found in build meta data {}", Quote(id));
      v.build.push_back(std::move(id));
    }
    rest = rest.substr(0, plus);
  }
  if (size_t dash = rest.find('-'); dash != std::string_view::npos) {
    for (std::string& id : Split(rest.substr(dash + 1), '.')) {
      if (id.empty()) return base::Error("Prerelease is empty");
      // Only all-digit identifiers are barred from leading zeros, so "01" fails and "0a" passes.
      if (AllDigits(id)) {
        if (id.size() > 1 && id[0] == '0') {
          return base::Errorf("Numeric PreRelease version must not contain leading zeroes {}", Quote(id));
        }
      } else if (!AllIdentChars(id)) {
        return base::Errorf("Invalid character(s) found in prerelease {}", Quote(id));
      }
      v.pre_release.push_back(std::move(id));
    }
    rest = rest.substr(0, dash);
  }
  RETURN_IF_ERROR(CheckNumber(rest, "Patch"));
  v.major = major;
  v.minor = minor;
  v.patch = rest;
  return v;
}

// Accepts surrounding whitespace, one lowercase "v", leading zeros and missing parts: " v1.02 "
// becomes "1.2.0".
absl::StatusOr<Version> ParseTolerant(std::string_view text) {
  while (!text.empty() && IsSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsSpace(text.back())) text.remove_suffix(1);
  if (!text.empty() && text.front() == 'v') text.remove_prefix(1);

  std::vector<std::string> parts;
  // Stops after two dots so that dots in a pre-release or build stay in the third part.
  for (int i = 0; i < 2; ++i) {
    size_t dot = text.find('.');
    if (dot == std::string_view::npos) break;
    parts.emplace_back(text.substr(0, dot));
    text.remove_prefix(dot + 1);
  }
  parts.emplace_back(text);

  for (std::string& p : parts) {
    if (p.size() <= 1) continue;
    size_t first = p.find_first_not_of('0');
    p.erase(0, first == std::string::npos ? p.size() : first);
    // Puts one zero back when stripping removed them all: "00" becomes "0", and "0-rc" is cut to
    // "-rc" and then restored. Empty parts were skipped above, so Parse still rejects them.
    if (p.empty() || !IsDigit(p[0])) p.insert(0, "0");
  }
  if (parts.size() < 3) {
    // Padding "1.2-rc" would put the suffix in the middle, as "1.2-rc.0", so it is refused here
    // with a clearer error.
    if (parts.back().find_first_of("+-") != std::string::npos) {
      return base::Error("Short version cannot contain PreRelease/Build meta data");
    }
    parts.resize(3, "0");
  }
  return Parse(parts[0] + "." + parts[1] + "." + parts[2]);
}

// Returns -1, 0 or 1. Build data is ignored, so 1.0.0+a and 1.0.0+b are equal.
int Compare(const Version& a, const Version& b) {
  if (int c = CompareNumbers(a.major, b.major)) return c;
  if (int c = CompareNumbers(a.minor, b.minor)) return c;
  if (int c = CompareNumbers(a.patch, b.patch)) return c;
  // A release ranks above its own pre-releases: 1.0.0 > 1.0.0-rc.1.
  if (a.pre_release.empty() != b.pre_release.empty()) return a.pre_release.empty() ? 1 : -1;
  size_t n = std::min(a.pre_release.size(), b.pre_release.size());
  for (size_t i = 0; i < n; ++i) {
    if (int c = CompareIdentifiers(a.pre_release[i], b.pre_release[i])) return c;
  }
  // When all shared identifiers match, the shorter list is lower: 1.0.0-alpha < 1.0.0-alpha.1.
  if (a.pre_release.size() != b.pre_release.size()) return a.pre_release.size() < b.pre_release.size() ? -1 : 1;
  return 0;
}

}  // namespace carvelhelpers::semver
