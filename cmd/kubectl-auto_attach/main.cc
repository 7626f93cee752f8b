// kubectl-auto_attach: `kubectl auto-attach ...` by kubectl's plugin convention.
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "internal/plugin/cli.h"

int main(int argc, char** argv) {
  plugin::CliEnvironment env;
  // The message column is cut to the terminal, as kubectl does; never when piped.
  if (winsize ws{}; isatty(STDOUT_FILENO) && ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0) env.terminalWidth = ws.ws_col;
  return plugin::RunCli(std::vector<std::string>(argv + 1, argv + argc), std::cout, std::cerr, env);
}
