// "host:port" bind addresses as the framework's servers take them.
#ifndef PLATFORM_RUNTIME_BIND_ADDRESS_H_
#define PLATFORM_RUNTIME_BIND_ADDRESS_H_

#include <cstdint>
#include <string>

#include "absl/status/status.h"

namespace runtime {

// Splits "host:port" ("[v6]:port" for IPv6; an empty host is every address). `server` names the
// server in the error: "invalid <server> bind address \"...\"".
absl::Status ParseBindAddress(const std::string& server, const std::string& address, std::string* host,
                              uint16_t* port);

}  // namespace runtime

#endif  // PLATFORM_RUNTIME_BIND_ADDRESS_H_
