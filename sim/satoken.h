// Service-account bearer tokens of the emulated supervisor: a JWT (HS256) naming the account,
// signed with a key the emulator keeps in its directory, so that `attach-sim token` can mint a
// token for a running emulator without talking to it. Like a legacy service-account token it does
// not expire; it authenticates only while the account exists.
//
// Thread safety: pure functions (the key file functions touch only their file).
#ifndef SIM_SATOKEN_H_
#define SIM_SATOKEN_H_

#include <optional>
#include <string>

#include "absl/status/statusor.h"

namespace sim {

struct ServiceAccountRef {
  std::string ns;
  std::string name;
};

// The key file beside the kubeconfigs ("DIR/sa-signing.key", mode 0600).
std::string SigningKeyPath(const std::string& dir);
// Reads the key at `path`, or writes a fresh random one there when the file does not exist.
absl::StatusOr<std::string> LoadOrCreateSigningKey(const std::string& path);
absl::StatusOr<std::string> ReadSigningKey(const std::string& path);
std::string NewSigningKey();

std::string SignServiceAccountToken(const std::string& key, const ServiceAccountRef& account);
// The account a token names, when its signature is the key's; nullopt for anything else.
std::optional<ServiceAccountRef> VerifyServiceAccountToken(const std::string& key, const std::string& token);

// "NAMESPACE/NAME" with a DNS-label namespace and a DNS-subdomain name.
absl::StatusOr<ServiceAccountRef> ParseServiceAccountRef(const std::string& text);

}  // namespace sim

#endif  // SIM_SATOKEN_H_
