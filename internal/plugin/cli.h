// The command line of `kubectl auto-attach` (the binary kubectl-auto_attach on the PATH).
#ifndef INTERNAL_PLUGIN_CLI_H_
#define INTERNAL_PLUGIN_CLI_H_

#include <chrono>
#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

namespace plugin {

struct CliEnvironment {
  std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
  size_t terminalWidth = 0;  // 0: never cut the message column
};

// Runs one command; returns the process's exit status (plan: 0 nothing would change, 2 something
// would, 1 an error; every other command: 0 or 1).
int RunCli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, const CliEnvironment& env = {});

}  // namespace plugin

#endif  // INTERNAL_PLUGIN_CLI_H_
