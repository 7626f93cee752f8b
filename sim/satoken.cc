/*
 * Mints and checks bearer tokens made of three base64url parts, header.claims.signature. The key
 * comes from a small file of hex text, which is created on first use. Signing computes an HMAC
 * over the first two encoded parts, and verifying recomputes it before any claim is parsed.
 * Account names pass the same DNS checks whether they come from a token or from NAMESPACE/NAME
 * text.
 */
#include "sim/satoken.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "platform/base/status.h"
#include "platform/net/encoding.h"
#include "sim/util.h"

namespace sim {
namespace {

using json = nlohmann::json;

// JWT parts use the URL alphabet without padding: 32 bytes encode to 44 characters ending in one
// '=', so 43 remain.
std::string Base64Url(std::string_view data) {
  std::string s = net::Base64Encode(data);
  while (!s.empty() && s.back() == '=') s.pop_back();
  for (char& c : s) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return s;
}

// Refuses the standard alphabet's '+' and '/' and any padding, then restores the padding for the
// decoder: 43 characters become 44.
std::optional<std::string> FromBase64Url(std::string s) {
  for (char& c : s) {
    if (c == '-') c = '+';
    else if (c == '_') c = '/';
    else if (c == '+' || c == '/' || c == '=') return std::nullopt;
  }
  while (s.size() % 4 != 0) s += '=';
  auto decoded = net::Base64Decode(s);
  if (!decoded.ok()) return std::nullopt;
  return *decoded;
}

// Returns the raw 32-byte MAC. The key is used as its hex text, not decoded to bytes.
std::string Hmac(const std::string& key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &len);
  return std::string(reinterpret_cast<const char*>(out), len);
}

bool IsDnsLabel(const std::string& s, size_t max) {
  if (s.empty() || s.size() > max) return false;
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!alnum(s.front()) || !alnum(s.back())) return false;
  for (char c : s) {
    if (!alnum(c) && c != '-') return false;
  }
  return true;
}

bool IsDnsSubdomain(const std::string& s) {
  if (s.empty() || s.size() > 253) return false;
  // The bound includes s.size() so that a trailing dot leaves an empty label to check: for "a."
  // the second round starts at 2 and fails, while for "a" i jumps past the end and the loop stops.
  for (size_t i = 0; i <= s.size();) {
    size_t j = s.find('.', i);
    if (j == std::string::npos) j = s.size();
    if (!IsDnsLabel(s.substr(i, j - i), 63)) return false;
    i = j + 1;
  }
  return true;
}

constexpr size_t kKeyHexChars = 64;

bool ValidKey(const std::string& key) {
  return key.size() == kKeyHexChars &&
         key.find_first_not_of("0123456789abcdef") == std::string::npos;
}

}  // namespace

std::string SigningKeyPath(const std::string& dir) { return dir + "/sa-signing.key"; }

std::string NewSigningKey() { return RandomHex(kKeyHexChars / 2); }

absl::StatusOr<std::string> ReadSigningKey(const std::string& path) {
  std::ifstream in(path);
  if (!in) return base::Errorf("read {}: {}", path, std::strerror(errno));
  std::stringstream ss;
  ss << in.rdbuf();
  std::string key = ss.str();
  while (!key.empty() && (key.back() == '\n' || key.back() == '\r')) key.pop_back();
  // The key itself never goes into a message.
  if (!ValidKey(key)) return base::Errorf("read {}: not a signing key of attach-sim", path);
  return key;
}

absl::StatusOr<std::string> LoadOrCreateSigningKey(const std::string& path) {
  if (::access(path.c_str(), F_OK) == 0) return ReadSigningKey(path);
  std::string key = NewSigningKey();
  // O_EXCL makes the open fail if the file appeared after the access check, so a key another
  // process may already sign with is not overwritten.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (fd < 0) {
    // Another process made it meanwhile: theirs counts.
    if (errno == EEXIST) return ReadSigningKey(path);
    return base::Errorf("write {}: {}", path, std::strerror(errno));
  }
  std::string text = key + "\n";
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  if (!ok) return base::Errorf("write {}: short write", path);
  return key;
}

// The claims hold no times, so the same key and account give the same token again. Names are not
// checked here; one that is not in DNS form gets a token that verification refuses.
std::string SignServiceAccountToken(const std::string& key, const ServiceAccountRef& account) {
  json header = {{"alg", "HS256"}, {"typ", "JWT"}};
  json claims = {{"iss", "attach-sim"},
                 {"sub", "system:serviceaccount:" + account.ns + ":" + account.name},
                 {"kubernetes.io", {{"namespace", account.ns}, {"serviceaccount", {{"name", account.name}}}}}};
  std::string signed_part = Base64Url(header.dump()) + "." + Base64Url(claims.dump());
  return signed_part + "." + Base64Url(Hmac(key, signed_part));
}

std::optional<ServiceAccountRef> VerifyServiceAccountToken(const std::string& key, const std::string& token) {
  size_t dot1 = token.find('.');
  size_t dot2 = dot1 == std::string::npos ? std::string::npos : token.find('.', dot1 + 1);
  if (dot2 == std::string::npos || token.find('.', dot2 + 1) != std::string::npos) return std::nullopt;
  auto sig = FromBase64Url(token.substr(dot2 + 1));
  std::string want = Hmac(key, std::string_view(token).substr(0, dot2));
  // CRYPTO_memcmp takes equally long wherever the bytes differ, but reads want.size() bytes from
  // both sides, so the sizes are compared first.
  if (!sig || sig->size() != want.size() || CRYPTO_memcmp(sig->data(), want.data(), want.size()) != 0) {
    return std::nullopt;
  }
  auto payload = FromBase64Url(token.substr(dot1 + 1, dot2 - dot1 - 1));
  if (!payload) return std::nullopt;
  // With exceptions off, a syntax error yields a discarded value, which is_object() then refuses.
  json claims = json::parse(*payload, nullptr, false);
  if (!claims.is_object() || !claims.contains("kubernetes.io") || !claims["kubernetes.io"].is_object()) return std::nullopt;
  const json& k = claims["kubernetes.io"];
  // operator[] on a const object needs the key to exist, so contains() comes before each lookup.
  if (!k.contains("namespace") || !k["namespace"].is_string() || !k.contains("serviceaccount") ||
      !k["serviceaccount"].is_object() || !k["serviceaccount"].contains("name") || !k["serviceaccount"]["name"].is_string()) {
    return std::nullopt;
  }
  ServiceAccountRef ref{k["namespace"].get<std::string>(), k["serviceaccount"]["name"].get<std::string>()};
  if (!IsDnsLabel(ref.ns, 63) || !IsDnsSubdomain(ref.name)) return std::nullopt;
  return ref;
}

absl::StatusOr<ServiceAccountRef> ParseServiceAccountRef(const std::string& text) {
  size_t slash = text.find('/');
  if (slash == std::string::npos) return base::Errorf("service account {:?}: want NAMESPACE/NAME", text);
  // Splits at the first slash; a further one lands in the name and fails its check, as "b/c" does
  // for "a/b/c".
  ServiceAccountRef ref{text.substr(0, slash), text.substr(slash + 1)};
  if (!IsDnsLabel(ref.ns, 63)) return base::Errorf("service account {:?}: namespace is not a DNS label", text);
  if (!IsDnsSubdomain(ref.name)) return base::Errorf("service account {:?}: name is not a DNS subdomain", text);
  return ref;
}

}  // namespace sim
