/*
 * Tunes the allocator first, then runs the shared entry with the real setup.
 */
#include "cmd/manager/entry.h"
#include "internal/manager/setup.h"

int main(int argc, char** argv) {
  manager::TuneAllocator();
  std::vector<std::string> arguments(argv + 1, argv + argc);
  return entry::Run(arguments, manager::SetupManager);
}
