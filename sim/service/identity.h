// The service's credentials: the refresh token it accepts, the provider and organisation access
// tokens its identity endpoints grant (and revoke), and the agent tokens it issues, each bound to
// the organisation it was issued for.
//
// Thread safety: none of its own; the service's lock guards it (Service::Impl::identity).
#ifndef SIM_SERVICE_IDENTITY_H_
#define SIM_SERVICE_IDENTITY_H_

#include <chrono>
#include <map>
#include <optional>
#include <string>

#include "sim/service/wire.h"

namespace simservice {

class Identity {
 public:
  Identity(std::string refresh_token, std::chrono::seconds token_lifetime)
      : refresh_token_(std::move(refresh_token)), token_lifetime_(token_lifetime) {}

  const std::string& RefreshToken() const { return refresh_token_; }
  std::chrono::seconds TokenLifetime() const { return token_lifetime_; }

  // A new provider token for a refresh-token grant, or nullopt when the grant is refused.
  std::optional<std::string> GrantProviderToken(const std::string& grant_type, const std::string& refresh_token);
  // A new organisation token for a jwt-bearer grant asserting a live provider token, bound to
  // `org` (the tenant context); nullopt when refused.
  std::optional<std::string> GrantOrgToken(const std::string& grant_type, const std::string& assertion,
                                           const std::string& org);
  // The organisation of a live organisation token (the bare "Authorization" value), or nullopt.
  std::optional<std::string> OrgOf(const std::string& authorization) const;
  // Every provider and organisation token issued so far stops working.
  void Revoke();

  // A new agent token for the record "org/ns/name", replacing its earlier one in AgentTokens.
  std::string IssueAgentToken(const std::string& org, const std::string& ns, const std::string& name);
  bool ValidAgentToken(const std::string& token) const;
  std::optional<std::string> AgentTokenOrg(const std::string& token) const;
  const std::map<std::string, std::string>& AgentTokens() const { return agent_tokens_; }

 private:
  struct OrgToken {
    std::string org;
    Clock::time_point expires;
  };

  const std::string refresh_token_;
  const std::chrono::seconds token_lifetime_;
  std::map<std::string, Clock::time_point> provider_tokens_;  // token -> expiry
  std::map<std::string, OrgToken> org_tokens_;
  std::map<std::string, std::string> agent_tokens_;      // "org/ns/name" -> token
  std::map<std::string, std::string> agent_token_orgs_;  // token -> organisation
};

}  // namespace simservice

#endif  // SIM_SERVICE_IDENTITY_H_
