/*
 * Fetches an organisation's feature list over HTTP and reduces it to AgentFeatureFlags. A Features
 * call builds the request, obtains an authorised client for it, sends it, and passes the reply
 * through decodeFeatures and then Condense; the first step that fails ends the call with an error.
 * Condense and GetChecksum are pure functions that need no client. The client itself holds only
 * the shared context, which supplies the host and tells whether Nembra is present.
 */
#include "pkg/clients/featureflagservice/featureflagservice.h"

#include <map>
#include <utility>

#include <nlohmann/json.hpp>

#include "pkg/utils/utils.h"
#include "platform/base/status.h"

namespace featureflagservice {

// The parts are joined without separators, yet stay unambiguous: each flag is one of two fixed
// words and the URL comes last. PackageBasedAgent alone with URL "u" hashes
// "falsetruefalsefalseu". Reordering the parts would change the checksum of unchanged flags.
std::string GetChecksum(const AgentFeatureFlags* flags) {
  if (flags == nullptr) return "";
  auto b = [](bool v) { return v ? "true" : "false"; };
  return utils::Sha256sum(std::string(b(flags->AgentConsolidation)) + b(flags->PackageBasedAgent) +
                          b(flags->PolicyWithAgent) + b(flags->DataProtectionWithAgent) + flags->PackageRepoUrl);
}

AgentFeatureFlags Condense(const std::vector<Feature>& features, bool nembra_present) {
  AgentFeatureFlags out;
  std::map<std::string, std::string> values;
  for (const Feature& f : features) {
    values[f.name] = f.value;
    bool enabled = f.value == "enabled";
    if (f.name == kAgentConsolidation) out.AgentConsolidation = enabled;
    if (f.name == kPackageBasedAgent) out.PackageBasedAgent = enabled;
    if (f.name == kPolicyWithAgent) out.PolicyWithAgent = enabled;
    if (f.name == kDataProtectionWithAgent) out.DataProtectionWithAgent = enabled;
  }
  if (auto it = values.find(kPackageRepo); it != values.end()) out.PackageRepoUrl = it->second;
  // An empty Nembra repo does not override: with "r1" and "" the URL stays "r1".
  if (nembra_present) {
    if (auto it = values.find(kPackageRepoForNembra); it != values.end() && !it->second.empty()) {
      out.PackageRepoUrl = it->second;
    }
  }
  return out;
}

namespace {

// Missing keys leave fields empty; a key of the wrong type is a decode error.
absl::StatusOr<std::vector<Feature>> decodeFeatures(const utils::JsonReply& reply) {
  const nlohmann::json& j = reply.value;
  std::vector<Feature> out;
  // Quotes reply.body rather than j, so the error shows the text as received.
  auto typeError = [&](std::string_view what) {
    return utils::BodyError(reply.body, base::Errorf("json: cannot unmarshal {} into {}", what, "FeatureResponse"));
  };
  if (j.is_null()) return out;
  if (!j.is_object()) return typeError(j.type_name());
  auto fs = j.find("features");
  if (fs == j.end() || fs->is_null()) return out;
  if (!fs->is_array()) return typeError(fs->type_name());
  for (const auto& f : *fs) {
    // A null element becomes a Feature with an empty name, which matches none of the keys in
    // Condense.
    if (f.is_null()) {
      out.emplace_back();
      continue;
    }
    if (!f.is_object()) return typeError(f.type_name());
    Feature feature;
    // Returns false only for a wrong type; a missing or null key returns true and leaves *dst as
    // it was.
    auto str = [&](const nlohmann::json& obj, const char* outer, const char* inner, std::string* dst) -> bool {
      auto o = obj.find(outer);
      if (o == obj.end() || o->is_null()) return true;
      if (!o->is_object()) return false;
      auto i = o->find(inner);
      if (i == o->end() || i->is_null()) return true;
      if (!i->is_string()) return false;
      *dst = i->get<std::string>();
      return true;
    };
    if (!str(f, "fullName", "name", &feature.name) || !str(f, "spec", "value", &feature.value)) {
      return typeError("a non-string");
    }
    out.push_back(std::move(feature));
  }
  return out;
}

class featureFlagService : public FeatureFlagServiceClient {
 public:
  explicit featureFlagService(std::shared_ptr<autoattachctx::AutoAttachCtx> ctx) : autoAttachCtx(std::move(ctx)) {}

  absl::StatusOr<AgentFeatureFlags> Features(const base::Context& ctx, const std::string& org_id) override {
    auto req = net::Request::New("GET", autoAttachCtx->GetKelmarHost() + "/v1alpha1/iam/currentuser/features");
    if (!req.ok()) return base::Wrap(req.status(), "failed to create request");
    // Must come before Do, which moves the request away.
    ASSIGN_OR_RETURN(auto client, autoattachctx::AuthorizedClient(*autoAttachCtx, ctx, org_id, *req));
    ASSIGN_OR_RETURN(net::ResponsePtr resp, client->Do(ctx, std::move(*req)));
    ASSIGN_OR_RETURN(utils::JsonReply reply, utils::ResponseJson(std::move(resp)));
    ASSIGN_OR_RETURN(std::vector<Feature> features, decodeFeatures(reply));
    return Condense(features, autoAttachCtx->GetNembraServicePresent());
  }

 private:
  std::shared_ptr<autoattachctx::AutoAttachCtx> autoAttachCtx;
};

}  // namespace

std::unique_ptr<FeatureFlagServiceClient> NewFeatureFlagServiceClient(
    std::shared_ptr<autoattachctx::AutoAttachCtx> ctx) {
  return std::make_unique<featureFlagService>(std::move(ctx));
}

}  // namespace featureflagservice
