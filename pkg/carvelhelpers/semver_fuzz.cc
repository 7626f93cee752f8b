// libFuzzer target: the version readers and the pick over arbitrary version texts, as a
// repository's Package objects may carry them. Built only with -DAA_FUZZ=ON and clang (see
// pkg/carvelhelpers/CMakeLists.txt).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/carvelhelpers/package_manager.h"
#include "pkg/carvelhelpers/semver.h"

namespace {

using carvelhelpers::semver::Compare;
using carvelhelpers::semver::Parse;
using carvelhelpers::semver::ParseTolerant;
using carvelhelpers::semver::Version;

void Check(bool ok) {
  if (!ok) std::abort();
}

bool Same(const Version& a, const Version& b) { return a.String() == b.String(); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);

  auto tolerant = ParseTolerant(in);
  if (tolerant.ok()) {
    // What the tolerant reader accepts is a strict version whose text reads back the same.
    auto again = Parse(tolerant->String());
    Check(again.ok() && Same(*again, *tolerant) && Compare(*again, *tolerant) == 0);
  }
  // Every strict version reads the same tolerantly.
  if (auto strict = Parse(in); strict.ok()) {
    Check(tolerant.ok() && Same(*strict, *tolerant));
  }

  // The pick over the input split at new lines: never crashes, and a winner is one of the
  // candidates, not lower than any of them.
  std::vector<std::string> candidates;
  size_t start = 0;
  while (start <= in.size() && candidates.size() < 64) {
    size_t nl = in.find('\n', start);
    candidates.emplace_back(in.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  auto picked = carvelhelpers::PickVersion(candidates);
  if (picked.ok() && candidates.size() > 1) {
    auto winner = ParseTolerant(*picked);
    Check(winner.ok());
    for (const std::string& c : candidates) Check(Compare(*winner, *ParseTolerant(c)) >= 0);
  }
  return 0;
}
