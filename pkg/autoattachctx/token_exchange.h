// The two exchanges of the service's identity endpoints, as the requests that ask and the reply
// they get: a refresh token for a provider access token, and a provider access token (as the
// assertion) for an organisation's access token. The context sends them and caches the tokens;
// a context without a cache (the tests' one) sends the very same requests.
//
// Thread safety: pure functions.
#ifndef PKG_AUTOATTACHCTX_TOKEN_EXCHANGE_H_
#define PKG_AUTOATTACHCTX_TOKEN_EXCHANGE_H_

#include <cstdint>
#include <string>

#include "absl/status/statusor.h"
#include "platform/net/http_client.h"

namespace autoattachctx {

inline constexpr char kProviderTokenPath[] = "/oauth/provider/token";
inline constexpr char kOrgTokenPath[] = "/oidc/oauth2/token";
// The header naming the organisation an organisation token is asked for.
inline constexpr char kTenantContextHeader[] = "x-zandor-ambrel-tenant-context";

// The reply of either identity endpoint; missing keys stay empty or 0, other keys are ignored.
struct TokenResponse {
  std::string AccessToken;
  std::string RefreshToken;
  int64_t ExpiresIn = 0;
  std::string TokenType;
};

// POST `endpoint` (the provider token URL), form grant_type=refresh_token.
absl::StatusOr<net::Request> NewProviderTokenRequest(const std::string& endpoint, const std::string& refresh_token);
// POST `endpoint` (the organisation token URL), the jwt-bearer grant asserting `provider_token`,
// for organisation `org_id` (the tenant-context header).
absl::StatusOr<net::Request> NewOrgTokenRequest(const std::string& endpoint, const std::string& org_id,
                                                const std::string& provider_token);
// The reply body read as a TokenResponse (a non-2xx reply is the body reader's error).
absl::StatusOr<TokenResponse> DecodeTokenResponse(net::ResponsePtr resp);

}  // namespace autoattachctx

#endif  // PKG_AUTOATTACHCTX_TOKEN_EXCHANGE_H_
