/*
 * Builds the form-encoded POST requests for two kinds of token and reads the JSON replies. Both
 * builders fill a form and pass it to one helper that sets the shared headers; the organisation
 * request then gets its tenant header on top. Decoding is strict about types but lets keys be
 * absent, so a caller that needs a token has to check for an empty one.
 */
#include "pkg/autoattachctx/token_exchange.h"

#include <nlohmann/json.hpp>

#include "pkg/utils/utils.h"
#include "platform/base/status.h"
#include "platform/net/url.h"

namespace autoattachctx {
namespace {

constexpr char kJwtBearerGrant[] = "urn:ietf:params:oauth:grant-type:jwt-bearer";

absl::StatusOr<net::Request> FormRequest(const std::string& endpoint, const net::Values& form) {
  auto req = net::Request::New("POST", endpoint, form.Encode());
  if (!req.ok()) return req.status();
  req->header.Set("Content-Type", "application/x-www-form-urlencoded");
  req->header.Set("Accept", "application/json");
  return req;
}

}  // namespace

absl::StatusOr<net::Request> NewProviderTokenRequest(const std::string& endpoint, const std::string& refresh_token) {
  net::Values form;
  form.Set("grant_type", "refresh_token");
  form.Set("refresh_token", refresh_token);
  return FormRequest(endpoint, form);
}

absl::StatusOr<net::Request> NewOrgTokenRequest(const std::string& endpoint, const std::string& org_id,
                                                const std::string& provider_token) {
  net::Values form;
  form.Set("grant_type", kJwtBearerGrant);
  form.Set("assertion", provider_token);
  auto req = FormRequest(endpoint, form);
  if (!req.ok()) return req.status();
  req->header.Set(kTenantContextHeader, org_id);
  return req;
}

absl::StatusOr<TokenResponse> DecodeTokenResponse(net::ResponsePtr resp) {
  nlohmann::json j;
  RETURN_IF_ERROR(utils::ResponseInto(std::move(resp), &j));
  // contains() is false on an array or a number, so without this check such a body would pass as a
  // reply with no keys.
  if (!j.is_object()) return base::Errorf("token response is not a JSON object");
  TokenResponse out;
  try {
    // A null counts as absent. Another type, such as a number, makes get throw, and the catch
    // below turns that into an error.
    if (j.contains("access_token") && !j["access_token"].is_null()) out.AccessToken = j["access_token"].get<std::string>();
    if (j.contains("refresh_token") && !j["refresh_token"].is_null()) out.RefreshToken = j["refresh_token"].get<std::string>();
    if (j.contains("expires_in") && !j["expires_in"].is_null()) {
      // Checked by hand because get<int64_t>() converts a float without complaint: 3599.9 would
      // become 3599.
      if (!j["expires_in"].is_number_integer()) return base::Errorf("token response: expires_in is not an integer");
      out.ExpiresIn = j["expires_in"].get<int64_t>();
    }
    if (j.contains("token_type") && !j["token_type"].is_null()) out.TokenType = j["token_type"].get<std::string>();
  } catch (const nlohmann::json::exception& e) {
    return base::Errorf("token response: {}", e.what());
  }
  return out;
}

}  // namespace autoattachctx
