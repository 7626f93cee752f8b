// A command-line flag set with long flags only ("--name=value" or "--name value"), flags and
// other arguments in any order, "--" ending the flags, and help on "-h"/"--help".
//
// Thread safety: not thread-safe; build and parse on one thread, then read the bound values.
#ifndef PLATFORM_BASE_FLAGS_H_
#define PLATFORM_BASE_FLAGS_H_

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "platform/base/duration.h"

namespace base {

class FlagSet {
 public:
  enum class ErrorHandling { kContinue, kExit };

  explicit FlagSet(std::string name, ErrorHandling handling = ErrorHandling::kContinue);

  // Each binds a flag to a variable, writing the default into it now.
  void DurationVar(Duration* target, std::string name, Duration default_value, std::string usage);
  void StringVar(std::string* target, std::string name, std::string default_value, std::string usage);
  void BoolVar(bool* target, std::string name, bool default_value, std::string usage);
  void Float64Var(double* target, std::string name, double default_value, std::string usage);
  void IntVar(int* target, std::string name, int default_value, std::string usage);

  // Parses the arguments that follow the program name. A help request writes the usage to the
  // output and returns an error for which IsHelpRequested is true; no other error writes usage.
  // With ErrorHandling::kExit an error is written to the output and the process exits with 2
  // (0 for help).
  absl::Status Parse(const std::vector<std::string>& arguments);

  // The usage text: "Usage of <name>:" and one line per flag, sorted by name.
  std::string Usage() const;
  // Arguments that were not flags, in order.
  const std::vector<std::string>& Args() const { return args_; }
  const std::string& name() const { return name_; }
  // Where usage and errors go; standard error by default.
  void SetOutput(std::function<void(std::string_view)> out) { output_ = std::move(out); }

 private:
  struct Flag {
    std::string usage;
    std::string type_name;      // shown in usage ("duration", "string", ...)
    std::string default_text;   // shown as "(default ...)" unless it is the zero value
    bool is_bool = false;
    std::function<absl::Status(std::string_view)> set;
  };
  void Add(std::string name, Flag flag);
  absl::Status ParseOne(const std::vector<std::string>& arguments, size_t& i);

  std::string name_;
  ErrorHandling handling_;
  std::map<std::string, Flag> flags_;  // sorted by name for the usage text
  std::vector<std::string> args_;
  std::function<void(std::string_view)> output_;
};

bool IsHelpRequested(const absl::Status& s);

}  // namespace base

#endif  // PLATFORM_BASE_FLAGS_H_
