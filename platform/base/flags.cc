/*
 * Binds long command-line flags to variables and fills them from an argument list. Registering a
 * flag writes its default and stores a setter that keeps the target pointer, so targets must
 * outlive parsing. Parse walks the arguments, keeps the positional ones and passes the others to
 * ParseOne, which looks up the flag and runs its setter. A help request travels as a marked error,
 * which exit mode turns into status 0 instead of 2.
 */
#include "platform/base/flags.h"

#include <unistd.h>

#include <charconv>
#include <cstdlib>

#include <fmt/format.h>

#include "platform/base/status.h"

namespace base {
namespace {

// Attached to the help error so that IsHelpRequested can recognise it without comparing message
// text.
constexpr std::string_view kHelpMark = "flags/help";

void WriteStderr(std::string_view text) {
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    // A write may accept only part of the text, so the loop continues from where it stopped. A
    // failed write drops the rest.
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

std::string FormatFloat(double v) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), v);
  return std::string(buf, end);
}

}  // namespace

FlagSet::FlagSet(std::string name, ErrorHandling handling)
    : name_(std::move(name)), handling_(handling), output_(WriteStderr) {}

// Adding a name again replaces the earlier flag, whose variable then keeps its default.
void FlagSet::Add(std::string name, Flag flag) { flags_[std::move(name)] = std::move(flag); }

void FlagSet::DurationVar(Duration* target, std::string name, Duration default_value, std::string usage) {
  *target = default_value;
  // A zero default is stored as empty text, which makes Usage leave out the "(default ...)" part.
  Add(std::move(name), Flag{std::move(usage), "duration", default_value == Duration::zero() ? "" : FormatDuration(default_value), false,
                            [target](std::string_view v) -> absl::Status {
                              // Parsed into a local first, so a bad value leaves the target as it
                              // was.
                              auto d = ParseDuration(v);
                              if (!d.ok()) return d.status();
                              *target = *d;
                              return absl::OkStatus();
                            }});
}

void FlagSet::StringVar(std::string* target, std::string name, std::string default_value, std::string usage) {
  *target = default_value;
  Add(std::move(name), Flag{std::move(usage), "string", default_value.empty() ? "" : fmt::format("\"{}\"", default_value), false,
                            [target](std::string_view v) {
                              *target = std::string(v);
                              return absl::OkStatus();
                            }});
}

void FlagSet::BoolVar(bool* target, std::string name, bool default_value, std::string usage) {
  *target = default_value;
  // The empty type name leaves just the flag's name in the usage column. The true after the
  // default marks it as a flag that does not consume the next argument.
  Add(std::move(name), Flag{std::move(usage), "", default_value ? "true" : "", true, [target](std::string_view v) -> absl::Status {
                              if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") {
                                *target = true;
                              } else if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") {
                                *target = false;
                              } else {
                                return Errorf("strconv.ParseBool: parsing \"{}\": invalid syntax", v);
                              }
                              return absl::OkStatus();
                            }});
}

void FlagSet::Float64Var(double* target, std::string name, double default_value, std::string usage) {
  *target = default_value;
  Add(std::move(name), Flag{std::move(usage), "float", default_value == 0 ? "" : FormatFloat(default_value), false,
                            [target](std::string_view v) -> absl::Status {
                              double d = 0;
                              auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), d);
                              // from_chars skips no spaces and takes no leading plus, so "+1.5"
                              // fails here.
                              if (ec != std::errc() || end != v.data() + v.size() || v.empty()) {
                                return Errorf("strconv.ParseFloat: parsing \"{}\": invalid syntax", v);
                              }
                              *target = d;
                              return absl::OkStatus();
                            }});
}

void FlagSet::IntVar(int* target, std::string name, int default_value, std::string usage) {
  *target = default_value;
  Add(std::move(name), Flag{std::move(usage), "int", default_value == 0 ? "" : std::to_string(default_value), false,
                            [target](std::string_view v) -> absl::Status {
                              int i = 0;
                              auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), i);
                              // from_chars stops at the first character it cannot use, so "1x"
                              // yields 1 without an error code; comparing end with the end of the
                              // text rejects it.
                              if (ec != std::errc() || end != v.data() + v.size() || v.empty()) {
                                return Errorf("strconv.ParseInt: parsing \"{}\": invalid syntax", v);
                              }
                              *target = i;
                              return absl::OkStatus();
                            }});
}

std::string FlagSet::Usage() const {
  // Columns aligned as common Go flag libraries print them.
  std::vector<std::pair<std::string, const Flag*>> lines;
  // The first loop finds the widest left column and the second pads to it. The stored pointers
  // refer to entries of flags_, which does not change meanwhile.
  size_t width = 0;
  for (const auto& [name, flag] : flags_) {
    std::string left = "      --" + name;
    if (!flag.type_name.empty()) left += " " + flag.type_name;
    width = std::max(width, left.size());
    lines.emplace_back(std::move(left), &flag);
  }
  std::string out = fmt::format("Usage of {}:\n", name_);
  for (const auto& [left, flag] : lines) {
    out += left;
    out.append(width - left.size() + 3, ' ');
    out += flag->usage;
    if (!flag->default_text.empty()) out += fmt::format(" (default {})", flag->default_text);
    out += '\n';
  }
  return out;
}

// On entry i is the flag's own index. When the value is a separate argument, i moves onto it, so
// Parse's increment continues after both.
absl::Status FlagSet::ParseOne(const std::vector<std::string>& arguments, size_t& i) {
  const std::string& arg = arguments[i];
  if (arg == "-h" || arg == "--help") {
    output_(Usage());
    return Mark(Error("flag: help requested"), kHelpMark);
  }
  // Parse sends only arguments with a dash and at least one more character, so index 1 exists.
  // "-count=3" is reported as shorthand 'c'.
  if (arg.size() < 3 || arg[0] != '-' || arg[1] != '-') {
    // Single-dash forms: no flag here has a one-letter name.
    std::string_view shorthand = std::string_view(arg).substr(1, 1);
    return Errorf("unknown shorthand flag: '{}' in {}", shorthand, arg);
  }
  std::string_view body = std::string_view(arg).substr(2);
  std::string_view name = body;
  std::optional<std::string_view> value;
  // Only the first '=' splits, so "--server=a=b" gives "a=b". "--server=" gives an empty value,
  // which still counts as given.
  if (size_t eq = body.find('='); eq != std::string_view::npos) {
    name = body.substr(0, eq);
    value = body.substr(eq + 1);
  }
  if (name.empty() || name[0] == '-') return Errorf("bad flag syntax: {}", arg);
  auto it = flags_.find(std::string(name));
  if (it == flags_.end()) return Errorf("unknown flag: --{}", name);
  const Flag& flag = it->second;
  if (!value) {
    // A bare boolean flag means true; in "--verbose false" the second word becomes a positional
    // argument.
    if (flag.is_bool) {
      value = "true";
    } else if (i + 1 < arguments.size()) {
      // The next argument is taken whatever it looks like: "--server --help" sets the value to
      // "--help".
      value = arguments[++i];
    } else {
      return Errorf("flag needs an argument: --{}", name);
    }
  }
  absl::Status set = flag.set(*value);
  if (!set.ok()) {
    return WithMessage(set, fmt::format("invalid argument \"{}\" for \"--{}\" flag: {}", *value, name, Message(set)));
  }
  return absl::OkStatus();
}

absl::Status FlagSet::Parse(const std::vector<std::string>& arguments) {
  // Positional arguments start afresh on each call, but bound variables keep their values from
  // earlier calls.
  args_.clear();
  absl::Status result;
  for (size_t i = 0; i < arguments.size(); ++i) {
    const std::string& arg = arguments[i];
    if (arg == "--") {
      args_.insert(args_.end(), arguments.begin() + static_cast<long>(i) + 1, arguments.end());
      break;
    }
    // An empty argument and a lone "-" also count as positional.
    if (arg.size() < 2 || arg[0] != '-') {
      args_.push_back(arg);  // interspersed positional argument
      continue;
    }
    result = ParseOne(arguments, i);
    // The first error ends the loop; flags handled before it have already changed their variables.
    if (!result.ok()) break;
  }
  if (!result.ok() && handling_ == ErrorHandling::kExit) {
    // ParseOne has already written the usage by now, so help exits without printing the error.
    if (IsHelpRequested(result)) std::exit(0);
    output_(fmt::format("{}\n", result));
    std::exit(2);
  }
  return result;
}

bool IsHelpRequested(const absl::Status& s) { return HasMark(s, kHelpMark); }

}  // namespace base
