#include "platform/runtime/bind_address.h"

#include "platform/base/status.h"

namespace runtime {

absl::Status ParseBindAddress(const std::string& server, const std::string& address, std::string* host,
                              uint16_t* port) {
  auto invalid = [&] { return base::Errorf("invalid {} bind address {:?}", server, address); };
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) return invalid();
  *host = address.substr(0, colon);
  if (host->size() >= 2 && host->front() == '[' && host->back() == ']') *host = host->substr(1, host->size() - 2);
  std::string digits = address.substr(colon + 1);
  if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos) {
    return invalid();
  }
  int value = std::stoi(digits);
  if (value > 65535) return invalid();
  *port = static_cast<uint16_t>(value);
  return absl::OkStatus();
}

}  // namespace runtime
