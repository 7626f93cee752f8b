/*
 * Sends cluster record calls to the management service over HTTP and turns the replies into
 * records, JSON objects or errors. A read or a delete names the record in the path and its
 * organisation and namespace in the query, while creating and re-attaching validate the record
 * first and share one POST path. In each case the request is built, an authorized client is
 * obtained for it, and the request is then moved into the send. When a tracker was supplied,
 * replies that show a record update it, and replies that show the record is gone remove its entry.
 */
#include "pkg/clients/clusterservice/client.h"

#include <utility>

#include "pkg/domainmetrics/domainmetrics.h"
#include "pkg/utils/utils.h"
#include "platform/base/status.h"
#include "platform/net/url.h"

namespace clusterservice {
namespace {

// The context is dereferenced by each request and must not be null. The tracker may be null, so
// its uses are guarded.
class clusterServiceClient : public ClusterServiceClient {
 public:
  clusterServiceClient(std::shared_ptr<autoattachctx::AutoAttachCtx> ctx,
                       std::shared_ptr<domainmetrics::RecordTracker> records)
      : autoAttachCtx(std::move(ctx)), records_(std::move(records)) {}

  // A NotFound clears the tracker entry and still reaches the caller as an error. A successful
  // reply without a record gives nullopt and leaves the tracker as it was.
  absl::StatusOr<std::optional<Cluster>> GetCluster(const base::Context& ctx, const std::string& name,
                                                    const std::string& supervisor_namespace,
                                                    const std::string& org_id) override {
    // Names are escaped as one path segment: Kubernetes names are unchanged by it, and a name
    // from elsewhere cannot add a query or climb out of the collection.
    auto req = net::Request::New("GET", autoAttachCtx->GetKelmarHost() + "/v1alpha1/clusters/" + net::PathEscape(name));
    if (!req.ok()) return base::Wrap(req.status(), "failed to create request");
    net::Values q;
    q.Set("fullName.orgId", org_id);
    q.Set("fullName.supervisorNamespace", supervisor_namespace);
    req->url.raw_query = q.Encode();
    // Needs the finished request, which it takes as an argument, so the URL and query are set
    // before this. After Do the request has been moved from and must not be read.
    ASSIGN_OR_RETURN(auto client, autoattachctx::AuthorizedClient(*autoAttachCtx, ctx, org_id, *req));
    ASSIGN_OR_RETURN(net::ResponsePtr resp, client->Do(ctx, std::move(*req)));
    auto got = decodeResponse(std::move(resp));
    if (got.ok()) {
      // The tracker is keyed by the namespace and name that were asked for, not by those in the
      // reply, so Forget below hits the same entry.
      observe(supervisor_namespace, name, *got);
    } else if (got.status().code() == absl::StatusCode::kNotFound) {
      if (records_) records_->Forget(supervisor_namespace, name);
    }
    return got;
  }

  absl::StatusOr<std::optional<Cluster>> CreateCluster(const base::Context& ctx, const Cluster* cluster,
                                                       const std::string& org_id) override {
    // The null check comes first because the validation is a member call. Both run before a token
    // or connection is asked for.
    if (cluster == nullptr) return base::Error("invalid payload");
    RETURN_IF_ERROR(cluster->ValidatePayload());
    // Creation wraps the record under a "cluster" key, whereas Reattach sends the record itself as
    // the top-level object.
    auto out = post(ctx, "/v1alpha1/clusters", ToJson(ClusterRequest{*cluster}), org_id);
    if (out.ok()) observe(cluster->full_name->supervisor_namespace, cluster->full_name->name, *out);
    return out;
  }

  absl::StatusOr<std::optional<Cluster>> Reattach(const base::Context& ctx, const Cluster* cluster,
                                                  const std::string& org_id) override {
    if (cluster == nullptr) return base::Error("invalid payload");
    RETURN_IF_ERROR(cluster->ValidatePayload());
    // Copies just the full name, so the other fields go out as null even when the caller filled
    // them in. The caller's whole record is still validated, spec included.
    Cluster body;
    body.full_name = cluster->full_name;
    auto out =
        post(ctx, "/v1alpha1/clusters:reattach/" + net::PathEscape(cluster->full_name->name), ToJson(body), org_id);
    if (out.ok()) observe(cluster->full_name->supervisor_namespace, cluster->full_name->name, *out);
    return out;
  }

  absl::StatusOr<nlohmann::json> DeleteCluster(const base::Context& ctx, const std::string& name,
                                               const std::string& supervisor_namespace, bool force,
                                               const std::string& org_id) override {
    auto req =
        net::Request::New("DELETE", autoAttachCtx->GetKelmarHost() + "/v1alpha1/clusters/" + net::PathEscape(name));
    if (!req.ok()) return base::Wrap(req.status(), "failed to create HTTP request");
    net::Values q;
    q.Set("fullName.orgId", org_id);
    q.Set("fullName.supervisorNamespace", supervisor_namespace);
    // Encode orders the parameters by key, so this one leads the query although it is set last:
    // "force=true&fullName.orgId=o1&...".
    q.Set("force", force ? "true" : "false");
    req->url.raw_query = q.Encode();
    ASSIGN_OR_RETURN(auto client, autoattachctx::AuthorizedClient(*autoAttachCtx, ctx, org_id, *req));
    auto resp = client->Do(ctx, std::move(*req));
    if (!resp.ok()) return base::Wrap(resp.status(), "failed to make DELETE request");
    // The result is kept, not returned at once on failure, because a NotFound must first clear the
    // tracker entry below.
    auto replied = utils::ResponseJson(std::move(*resp));
    // A forced delete removes the record at once; a graceful one leaves it DETACHING until the
    // agent is gone, and the next read that finds nothing forgets it.
    if ((replied.ok() && force) || replied.status().code() == absl::StatusCode::kNotFound) {
      if (records_) records_->Forget(supervisor_namespace, name);
    }
    // Returns early on an error and moves the reply out of replied, so it has to follow the check
    // above.
    ASSIGN_OR_RETURN(utils::JsonReply reply, std::move(replied));
    // A null reply decodes as an empty object; any other non-object is a decode error.
    if (reply.value.is_null()) return nlohmann::json::object();
    // A reply of "[1]" ends here. BodyError puts the body as received in front of the message,
    // which shows the caller what the service sent.
    if (!reply.value.is_object()) {
      return utils::BodyError(reply.body,
                              base::Errorf("json: cannot unmarshal {} into Go value of type map[string]interface {{}}",
                                           reply.value.type_name()));
    }
    // A member of a local variable is not moved implicitly on return, so without std::move the
    // whole JSON tree would be copied.
    return std::move(reply.value);
  }

 private:
  absl::StatusOr<std::optional<Cluster>> post(const base::Context& ctx, const std::string& path,
                                              const nlohmann::ordered_json& payload, const std::string& org_id) {
    // Encoded from the ordered form so that the keys keep the record's field order.
    std::string body;
    // dump() throws when a string is not valid UTF-8. The catch turns that into a status, so
    // callers do not meet an exception.
    try {
      body = payload.dump();
    } catch (const nlohmann::json::exception& e) {
      return base::Wrap(base::Wrap(base::Error(e.what()), "failed to marshal struct to JSON"),
                        "failed to convert payload to IOReader");
    }
    auto req = net::Request::New("POST", autoAttachCtx->GetKelmarHost() + path, std::move(body));
    if (!req.ok()) return base::Wrap(req.status(), "failed to create HTTP request");
    req->header.Set("Content-Type", "application/json");
    ASSIGN_OR_RETURN(auto client, autoattachctx::AuthorizedClient(*autoAttachCtx, ctx, org_id, *req));
    auto resp = client->Do(ctx, std::move(*req));
    if (!resp.ok()) return base::Wrap(resp.status(), "failed to make HTTP request");
    auto out = decodeResponse(std::move(*resp));
    // The prefix is added around the service's error without hiding its code: a 409 reads "failed
    // to process response rpc error: code = AlreadyExists ..." and can still be told apart by
    // code.
    if (!out.ok()) return base::WrapAround(out.status(), "failed to process response ", "");
    return out;
  }

  // The record as the service just showed it, for the clusters-by-phase gauge.
  void observe(const std::string& supervisor_namespace, const std::string& name,
                      const std::optional<Cluster>& record) {
    if (!record || !records_) return;
    // A record without a status is reported with an empty health text, so the tracker still learns
    // its phase.
    std::string health = record->status ? record->status->health : "";
    records_->Observe(supervisor_namespace, name, record->GetPhase(), health);
  }

  // A null reply, like one without "cluster", is an absent record (as for a delete).
  static absl::StatusOr<std::optional<Cluster>> decodeResponse(net::ResponsePtr resp) {
    // A refusal such as HTTP 503 already fails here with its own code, so the decoding below sees
    // successful replies.
    ASSIGN_OR_RETURN(utils::JsonReply reply, utils::ResponseJson(std::move(resp)));
    absl::StatusOr<ClusterResponse> r = ClusterResponseFromJson(reply.value);
    if (!r.ok()) return utils::BodyError(reply.body, r.status());
    return r->cluster;
  }

  std::shared_ptr<autoattachctx::AutoAttachCtx> autoAttachCtx;
  // Null when the factory is called without a tracker. The pointer is set once at construction and
  // never reseated.
  const std::shared_ptr<domainmetrics::RecordTracker> records_;
};

}  // namespace

std::unique_ptr<ClusterServiceClient> NewClusterServiceClient(std::shared_ptr<autoattachctx::AutoAttachCtx> ctx,
                                                              std::shared_ptr<domainmetrics::RecordTracker> records) {
  return std::make_unique<clusterServiceClient>(std::move(ctx), std::move(records));
}

}  // namespace clusterservice
