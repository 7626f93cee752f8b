/*
 * Grants tokens in a chain and checks them by lookup. A refresh token buys a provider token, which
 * buys an organisation token, which OrgOf turns back into its organisation. Expired entries are
 * refused when looked up but stay in their maps until Revoke. Agent tokens stand apart: they have
 * no expiry and Revoke leaves them alone.
 */
#include "sim/service/identity.h"

namespace simservice {

std::optional<std::string> Identity::GrantProviderToken(const std::string& grant_type,
                                                        const std::string& refresh_token) {
  if (grant_type != "refresh_token" || refresh_token != refresh_token_) return std::nullopt;
  std::string token = "prv-" + RandomHex(24);
  provider_tokens_[token] = Clock::now() + token_lifetime_;
  return token;
}

std::optional<std::string> Identity::GrantOrgToken(const std::string& grant_type, const std::string& assertion,
                                                   const std::string& org) {
  auto it = provider_tokens_.find(assertion);
  // The provider token is not used up, so it can be asserted again until it expires. The new
  // token's lifetime starts now and may run past the provider token's.
  if (grant_type != "urn:ietf:params:oauth:grant-type:jwt-bearer" || it == provider_tokens_.end() ||
      it->second <= Clock::now() || org.empty()) {
    return std::nullopt;
  }
  std::string token = "org-" + RandomHex(24);
  org_tokens_[token] = OrgToken{org, Clock::now() + token_lifetime_};
  return token;
}

std::optional<std::string> Identity::OrgOf(const std::string& authorization) const {
  auto it = org_tokens_.find(authorization);
  if (it == org_tokens_.end() || it->second.expires <= Clock::now()) return std::nullopt;
  return it->second.org;
}

void Identity::Revoke() {
  provider_tokens_.clear();
  org_tokens_.clear();
}

std::string Identity::IssueAgentToken(const std::string& org, const std::string& ns, const std::string& name) {
  std::string token = "agt-" + RandomHex(24);
  agent_tokens_[Key(org, ns, name)] = token;
  agent_token_orgs_[token] = org;
  return token;
}

bool Identity::ValidAgentToken(const std::string& token) const {
  // The map is keyed by record, so the token is searched for among the values; one replaced by a
  // later issue no longer matches.
  for (const auto& [k, t] : agent_tokens_) {
    if (t == token) return true;
  }
  return false;
}

std::optional<std::string> Identity::AgentTokenOrg(const std::string& token) const {
  // Reissuing removes nothing from this map, so a replaced token still yields its organisation
  // here.
  auto it = agent_token_orgs_.find(token);
  if (it == agent_token_orgs_.end()) return std::nullopt;
  return it->second;
}

}  // namespace simservice
