/*
 * Exchanges an organisation, a supervisor namespace and a cluster name for an agent token with one
 * authorised POST. GetToken sends the three as JSON and reads "token" from the JSON reply, so the
 * caller gets either a non-empty token or an error. The only state is the shared context, which
 * supplies the host and the authorisation.
 */
#include "pkg/clients/tokenservice/tokenservice.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "pkg/utils/utils.h"
#include "platform/base/status.h"

namespace tokenservice {
namespace {

class tokenService : public TokenServiceClient {
 public:
  explicit tokenService(std::shared_ptr<autoattachctx::AutoAttachCtx> ctx) : autoAttachCtx(std::move(ctx)) {}

  absl::StatusOr<std::string> GetToken(const base::Context& ctx, const std::string& org_id,
                                       const std::string& supervisor_namespace,
                                       const std::string& cluster_name) override {
    nlohmann::json payload = {
        {"org_id", org_id}, {"supervisor_namespace", supervisor_namespace}, {"cluster_name", cluster_name}};
    auto body = utils::ToIOReader(payload);
    if (!body.ok()) return base::Wrap(body.status(), "failed to convert payload to IOReader");
    auto req = net::Request::New("POST", autoAttachCtx->GetKelmarHost() + "/v1alpha1/auth/token", std::move(*body));
    if (!req.ok()) return base::Wrap(req.status(), "failed to create HTTP request");
    // Headers must be set before Do, which moves the request away.
    req->header.Set("Content-Type", "application/json");
    ASSIGN_OR_RETURN(auto client, autoattachctx::AuthorizedClient(*autoAttachCtx, ctx, org_id, *req));
    ASSIGN_OR_RETURN(net::ResponsePtr resp, client->Do(ctx, std::move(*req)));
    ASSIGN_OR_RETURN(utils::JsonReply reply, utils::ResponseJson(std::move(resp)));
    const nlohmann::json& j = reply.value;
    std::string agent_token;
    // A null reply and a missing or null "token" are let through with agent_token still empty; a
    // wrong type fails here and quotes the body as received.
    if (j.is_object()) {
      auto t = j.find("token");
      if (t != j.end() && !t->is_null()) {
        if (!t->is_string()) {
          return utils::BodyError(
              reply.body,
              base::Errorf("json: cannot unmarshal {} into Go struct field AgentTokenResponse.token of type string",
                           t->type_name()));
        }
        agent_token = t->get<std::string>();
      }
    } else if (!j.is_null()) {
      return utils::BodyError(reply.body,
                              base::Errorf("json: cannot unmarshal {} into AgentTokenResponse", j.type_name()));
    }
    // The replies null, {}, {"token":null} and {"token":""} all end here, so callers need not test
    // for an empty token.
    if (agent_token.empty()) return base::Error("got empty agent token");
    return agent_token;
  }

 private:
  std::shared_ptr<autoattachctx::AutoAttachCtx> autoAttachCtx;
};

}  // namespace

std::unique_ptr<TokenServiceClient> NewTokenServiceClient(std::shared_ptr<autoattachctx::AutoAttachCtx> ctx) {
  return std::make_unique<tokenService>(std::move(ctx));
}

}  // namespace tokenservice
