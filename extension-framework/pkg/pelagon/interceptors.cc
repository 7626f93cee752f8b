#include "extension-framework/pkg/pelagon/interceptors.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/message.h>
#include <google/protobuf/util/json_util.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/channel_arguments.h>
#include <grpcpp/support/interceptor.h>

#include <cstring>
#include <map>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/base/mutex.h"
#include "platform/base/status.h"
#include "service-framework/pkg/ctxlog/ctxlog.h"

namespace pelagon {
namespace {

using grpc::experimental::ClientInterceptorFactoryInterface;
using grpc::experimental::ClientRpcInfo;
using grpc::experimental::InterceptionHookPoints;
using grpc::experimental::Interceptor;
using grpc::experimental::InterceptorBatchMethods;

// A field map logged as its own pairs. The logger's pair list wants a key per value; this value
// brings its keys along, so the key it is given is not used.
struct fieldMap {
  const std::map<std::string, std::string>* fields;
};
void AppendLogValue(logging::Encoder& e, std::string_view, const fieldMap& m) {
  for (const auto& [k, v] : *m.fields) e.AddString(k, v);
}

std::string_view MethodType(ClientRpcInfo::Type t) {
  switch (t) {
    case ClientRpcInfo::Type::UNARY:
      return "unary";
    case ClientRpcInfo::Type::CLIENT_STREAMING:
      return "client_stream";
    case ClientRpcInfo::Type::SERVER_STREAMING:
      return "server_stream";
    case ClientRpcInfo::Type::BIDI_STREAMING:
      return "bidi_stream";
    default:
      return "unknown";
  }
}

// The gRPC names of codes as service configs spell them.
std::string_view UpperCodeName(grpc::StatusCode c) {
  switch (c) {
    case grpc::StatusCode::OK: return "OK";
    case grpc::StatusCode::CANCELLED: return "CANCELLED";
    case grpc::StatusCode::UNKNOWN: return "UNKNOWN";
    case grpc::StatusCode::INVALID_ARGUMENT: return "INVALID_ARGUMENT";
    case grpc::StatusCode::DEADLINE_EXCEEDED: return "DEADLINE_EXCEEDED";
    case grpc::StatusCode::NOT_FOUND: return "NOT_FOUND";
    case grpc::StatusCode::ALREADY_EXISTS: return "ALREADY_EXISTS";
    case grpc::StatusCode::PERMISSION_DENIED: return "PERMISSION_DENIED";
    case grpc::StatusCode::RESOURCE_EXHAUSTED: return "RESOURCE_EXHAUSTED";
    case grpc::StatusCode::FAILED_PRECONDITION: return "FAILED_PRECONDITION";
    case grpc::StatusCode::ABORTED: return "ABORTED";
    case grpc::StatusCode::OUT_OF_RANGE: return "OUT_OF_RANGE";
    case grpc::StatusCode::UNIMPLEMENTED: return "UNIMPLEMENTED";
    case grpc::StatusCode::INTERNAL: return "INTERNAL";
    case grpc::StatusCode::UNAVAILABLE: return "UNAVAILABLE";
    case grpc::StatusCode::DATA_LOSS: return "DATA_LOSS";
    case grpc::StatusCode::UNAUTHENTICATED: return "UNAUTHENTICATED";
    default: return "";
  }
}

std::string ServiceConfigDuration(std::chrono::milliseconds d) {
  return fmt::format("{}.{:03}s", d.count() / 1000, d.count() % 1000);
}

// ---- message decoding ------------------------------------------------------------------------

// The method behind a full method name ("/package.Service/Method") among the protobuf types
// linked into this program; null for anything else.
const google::protobuf::MethodDescriptor* FindMethod(std::string_view full) {
  if (full.size() < 4 || full[0] != '/') return nullptr;
  size_t slash = full.find('/', 1);
  if (slash == std::string_view::npos || slash == 1 || slash + 1 >= full.size()) return nullptr;
  std::string name = fmt::format("{}.{}", full.substr(1, slash - 1), full.substr(slash + 1));
  return google::protobuf::DescriptorPool::generated_pool()->FindMethodByName(name);
}

const google::protobuf::Message* Prototype(const google::protobuf::Descriptor* type) {
  if (type == nullptr) return nullptr;
  return google::protobuf::MessageFactory::generated_factory()->GetPrototype(type);
}

// The protobuf JSON of a message as a JSON value, so that a JSON log line nests it instead of
// quoting it.
std::optional<nlohmann::json> MessageJson(const google::protobuf::Message& msg) {
  std::string out;
  if (!google::protobuf::util::MessageToJsonString(msg, &out).ok()) return std::nullopt;
  nlohmann::json j = nlohmann::json::parse(out, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

std::optional<nlohmann::json> DecodeSerialized(const google::protobuf::Descriptor* type, grpc::ByteBuffer* bb) {
  const google::protobuf::Message* proto = Prototype(type);
  if (proto == nullptr || bb == nullptr) return std::nullopt;
  std::string bytes;
  grpc::Slice slice;
  if (bb->TrySingleSlice(&slice).ok()) {
    bytes.assign(reinterpret_cast<const char*>(slice.begin()), slice.size());
  } else if (std::vector<grpc::Slice> slices; bb->Dump(&slices).ok()) {
    for (const auto& s : slices) bytes.append(reinterpret_cast<const char*>(s.begin()), s.size());
  } else {
    return std::nullopt;
  }
  std::unique_ptr<google::protobuf::Message> msg(proto->New());
  if (!msg->ParseFromString(bytes)) return std::nullopt;
  return MessageJson(*msg);
}

// gRPC hands an interceptor the received reply only as an untyped pointer to the caller's reply
// object. Every stub made on our connections is protobuf-generated, so for a method found among
// the linked protobuf types that object is the generated class of the method's output type. A
// generic stub (whose reply is a grpc::ByteBuffer) could still call such a method, so before
// treating the object as that class we compare its vtable pointer with the prototype's: objects
// of one polymorphic class share it, and a ByteBuffer (not polymorphic, a single pointer to heap
// memory) cannot match. This relies on the vtable pointer being the first word of a polymorphic
// object, as it is in the Itanium C++ ABI that g++ and clang use on Linux.
std::optional<nlohmann::json> DecodeReceived(const google::protobuf::Descriptor* type, const void* obj) {
  const google::protobuf::Message* proto = Prototype(type);
  if (proto == nullptr || obj == nullptr) return std::nullopt;
  if (std::memcmp(obj, proto, sizeof(void*)) != 0) return std::nullopt;
  return MessageJson(*static_cast<const google::protobuf::Message*>(obj));
}

// ---- logging ---------------------------------------------------------------------------------

// Start and finish of one call.
class LoggingInterceptor : public Interceptor {
 public:
  LoggingInterceptor(std::shared_ptr<const InterceptorLogFunc> log, std::string method, std::string_view type)
      : log_(std::move(log)), method_(std::move(method)), type_(type) {}

  void Intercept(InterceptorBatchMethods* m) override {
    if (m->QueryInterceptionHookPoint(InterceptionHookPoints::PRE_SEND_INITIAL_METADATA)) {
      {
        base::MutexLock l(&mu_);
        start_ = std::chrono::steady_clock::now();
      }
      (*log_)(DefaultCodeToLevel(grpc::StatusCode::OK), "started call", Fields());
    }
    if (m->QueryInterceptionHookPoint(InterceptionHookPoints::POST_RECV_STATUS)) {
      std::chrono::steady_clock::time_point start;
      {
        base::MutexLock l(&mu_);
        start = start_;
      }
      const grpc::Status* st = m->GetRecvStatus();
      grpc::StatusCode code = st ? st->error_code() : grpc::StatusCode::UNKNOWN;
      auto elapsed = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start);
      std::vector<std::string> fields = Fields();
      fields.insert(fields.end(), {"grpc.code", std::string(base::GrpcCodeName(static_cast<absl::StatusCode>(code))),
                                   "grpc.time_ms", fmt::format("{:.3f}", elapsed.count())});
      if (code != grpc::StatusCode::OK) {
        std::string msg = st ? st->error_message() : "no status received";
        fields.insert(fields.end(), {"grpc.error", std::string(base::Message(base::StatusError(
                                                       static_cast<absl::StatusCode>(code), msg)))});
      }
      (*log_)(DefaultCodeToLevel(code), "finished call", fields);
    }
    m->Proceed();
  }

 private:
  std::vector<std::string> Fields() const {
    return {"grpc.component", "client", "grpc.method", method_, "grpc.method_type", std::string(type_)};
  }

  const std::shared_ptr<const InterceptorLogFunc> log_;
  const std::string method_;
  const std::string_view type_;
  base::Mutex mu_;
  std::chrono::steady_clock::time_point start_ ABSL_GUARDED_BY(mu_);
};

class LoggingFactory : public ClientInterceptorFactoryInterface {
 public:
  explicit LoggingFactory(logging::Logger log)
      : log_(std::make_shared<const InterceptorLogFunc>(interceptorLogger(std::move(log)))) {}
  Interceptor* CreateClientInterceptor(ClientRpcInfo* info) override {
    return new LoggingInterceptor(log_, info->method() ? info->method() : "", MethodType(info->type()));
  }

 private:
  std::shared_ptr<const InterceptorLogFunc> log_;
};

// ---- payload logging -------------------------------------------------------------------------

constexpr char kRequestPayload[] = "gRPC client request payload";
constexpr char kResponsePayload[] = "gRPC client response payload";
constexpr char kStreamOpened[] = "gRPC client stream opened";

// Unary: the request before the call, the reply after a successful one.
class UnaryPayloadInterceptor : public Interceptor {
 public:
  UnaryPayloadInterceptor(logging::Logger log, std::function<bool()> getLogPayload, std::string method)
      : log_(std::move(log)), getLogPayload_(std::move(getLogPayload)), method_(std::move(method)) {}

  void Intercept(InterceptorBatchMethods* m) override {
    if (m->QueryInterceptionHookPoint(InterceptionHookPoints::PRE_SEND_MESSAGE) && Wanted()) {
      std::optional<nlohmann::json> req;
      if (const auto* md = FindMethod(method_)) req = DecodeSerialized(md->input_type(), m->GetSerializedSendMessage());
      if (req) {
        log_.V(1).Info(kRequestPayload, "grpc.method", method_, "grpc.request", *req);
      } else {
        log_.V(1).Info(kRequestPayload, "grpc.method", method_);
      }
    }
    // The reply object is only valid while its hook runs: keep its JSON until the status says
    // whether the call succeeded.
    if (m->QueryInterceptionHookPoint(InterceptionHookPoints::POST_RECV_MESSAGE) && Wanted()) {
      std::optional<nlohmann::json> reply;
      if (const auto* md = FindMethod(method_)) reply = DecodeReceived(md->output_type(), m->GetRecvMessage());
      base::MutexLock l(&mu_);
      reply_ = std::move(reply);
    }
    if (m->QueryInterceptionHookPoint(InterceptionHookPoints::POST_RECV_STATUS)) {
      const grpc::Status* st = m->GetRecvStatus();
      if (st != nullptr && st->ok() && Wanted()) {
        std::optional<nlohmann::json> reply;
        {
          base::MutexLock l(&mu_);
          reply = std::move(reply_);
        }
        if (reply) {
          log_.V(1).Info(kResponsePayload, "grpc.method", method_, "grpc.response", *reply);
        } else {
          log_.V(1).Info(kResponsePayload, "grpc.method", method_);
        }
      }
    }
    m->Proceed();
  }

 private:
  // Decoding costs: skip it when the line would not be written anyway.
  bool Wanted() const { return log_.V(1).Enabled() && getLogPayload_(); }

  const logging::Logger log_;
  const std::function<bool()> getLogPayload_;
  const std::string method_;
  base::Mutex mu_;
  std::optional<nlohmann::json> reply_ ABSL_GUARDED_BY(mu_);
};

// Streams: one line once the stream is open. A C++ stream has no separate open step that can
// fail; it counts as open once the transport has taken its first message, or when it finishes
// cleanly without having sent one. A stream that never got going logs nothing.
class StreamPayloadInterceptor : public Interceptor {
 public:
  StreamPayloadInterceptor(logging::Logger log, std::function<bool()> getLogPayload, std::string method)
      : log_(std::move(log)), getLogPayload_(std::move(getLogPayload)), method_(std::move(method)) {}

  void Intercept(InterceptorBatchMethods* m) override {
    bool opened = false;
    if (m->QueryInterceptionHookPoint(InterceptionHookPoints::POST_SEND_MESSAGE) && m->GetSendMessageStatus()) {
      opened = true;
    }
    if (m->QueryInterceptionHookPoint(InterceptionHookPoints::POST_RECV_STATUS)) {
      const grpc::Status* st = m->GetRecvStatus();
      if (st != nullptr && st->ok()) opened = true;
    }
    if (opened) {
      bool first;
      {
        base::MutexLock l(&mu_);
        first = !opened_;
        opened_ = true;
      }
      if (first && getLogPayload_()) log_.V(1).Info(kStreamOpened, "grpc.method", method_);
    }
    m->Proceed();
  }

 private:
  const logging::Logger log_;
  const std::function<bool()> getLogPayload_;
  const std::string method_;
  base::Mutex mu_;
  bool opened_ ABSL_GUARDED_BY(mu_) = false;
};

class PayloadFactory : public ClientInterceptorFactoryInterface {
 public:
  PayloadFactory(logging::Logger log, std::function<bool()> getLogPayload)
      : log_(std::move(log)), getLogPayload_(std::move(getLogPayload)) {
    if (!getLogPayload_) getLogPayload_ = [] { return false; };
  }
  Interceptor* CreateClientInterceptor(ClientRpcInfo* info) override {
    std::string method = info->method() ? info->method() : "";
    if (info->type() == ClientRpcInfo::Type::UNARY) {
      return new UnaryPayloadInterceptor(log_, getLogPayload_, std::move(method));
    }
    return new StreamPayloadInterceptor(log_, getLogPayload_, std::move(method));
  }

 private:
  const logging::Logger log_;
  std::function<bool()> getLogPayload_;
};

// One link of a chain: passes calls of its own kind to its stage, and tells gRPC to leave the
// others alone (a factory returning null adds no interceptor to that call).
class ChainLink : public ClientInterceptorFactoryInterface {
 public:
  ChainLink(bool unary, std::unique_ptr<ClientInterceptorFactoryInterface> stage)
      : unary_(unary), stage_(std::move(stage)) {}
  Interceptor* CreateClientInterceptor(ClientRpcInfo* info) override {
    if ((info->type() == ClientRpcInfo::Type::UNARY) != unary_) return nullptr;
    return stage_->CreateClientInterceptor(info);
  }

 private:
  const bool unary_;
  const std::unique_ptr<ClientInterceptorFactoryInterface> stage_;
};

}  // namespace

InterceptorLogFunc interceptorLogger(logging::Logger log) {
  return [log = std::move(log)](InterceptorLevel level, std::string_view msg, const std::vector<std::string>& fields) {
    logging::Level to;
    switch (level) {
      case InterceptorLevel::kDebug:
        to = logging::Level::kDebug;
        break;
      case InterceptorLevel::kInfo:
        to = logging::Level::kInfo;
        break;
      case InterceptorLevel::kWarning:
        to = logging::Level::kWarn;
        break;
      case InterceptorLevel::kError:
        to = logging::Level::kError;
        break;
      default:
        return;
    }
    std::map<std::string, std::string> m = ctxlog::LoggingFieldsToMap(fields);
    log.Log(to, msg, nullptr, "fields", fieldMap{&m});
  };
}

InterceptorLevel DefaultCodeToLevel(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK:
    case grpc::StatusCode::CANCELLED:
    case grpc::StatusCode::INVALID_ARGUMENT:
    case grpc::StatusCode::NOT_FOUND:
    case grpc::StatusCode::ALREADY_EXISTS:
    case grpc::StatusCode::RESOURCE_EXHAUSTED:
    case grpc::StatusCode::FAILED_PRECONDITION:
    case grpc::StatusCode::ABORTED:
    case grpc::StatusCode::OUT_OF_RANGE:
      return InterceptorLevel::kDebug;
    case grpc::StatusCode::UNIMPLEMENTED:
    case grpc::StatusCode::INTERNAL:
    case grpc::StatusCode::UNAVAILABLE:
    case grpc::StatusCode::DATA_LOSS:
      return InterceptorLevel::kWarning;
    default:
      return InterceptorLevel::kInfo;
  }
}

std::string RetryServiceConfig(const RetrySettings& s) {
  if (s.maxRetries <= 0) return "";
  nlohmann::json codes = nlohmann::json::array();
  for (grpc::StatusCode c : s.retryableCodes) codes.push_back(std::string(UpperCodeName(c)));
  nlohmann::json policy = {
      {"maxAttempts", s.maxRetries + 1},
      {"initialBackoff", ServiceConfigDuration(s.initialBackoff)},
      {"maxBackoff", ServiceConfigDuration(s.maxBackoff)},
      {"backoffMultiplier", s.backoffMultiplier},
      {"retryableStatusCodes", codes},
  };
  // A name entry without a service matches every method of the channel.
  nlohmann::json config = {
      {"methodConfig", nlohmann::json::array({{{"name", nlohmann::json::array({nlohmann::json::object()})},
                                               {"retryPolicy", policy}}})}};
  return config.dump();
}

absl::Status ApplyRetrySettings(const RetrySettings& s, grpc::ChannelArguments* args) {
  if (s.maxRetries < 0) return base::Errorf("invalid retry settings: {} retries", s.maxRetries);
  if (s.maxRetries == 0) {
    // Not even gRPC's transparent retries: a call is exactly one attempt.
    args->SetInt(GRPC_ARG_ENABLE_RETRIES, 0);
    return absl::OkStatus();
  }
  if (s.initialBackoff.count() <= 0 || s.maxBackoff.count() <= 0 || s.backoffMultiplier <= 0) {
    return base::Error("invalid retry settings: back-off must be positive");
  }
  if (s.retryableCodes.empty()) return base::Error("invalid retry settings: no retryable codes");
  for (grpc::StatusCode c : s.retryableCodes) {
    if (c == grpc::StatusCode::OK || UpperCodeName(c).empty()) {
      return base::Errorf("invalid retry settings: code {} cannot be retried", static_cast<int>(c));
    }
  }
  args->SetInt(GRPC_ARG_ENABLE_RETRIES, 1);
  // Ours is the only service config: none taken from name resolution.
  args->SetInt(GRPC_ARG_SERVICE_CONFIG_DISABLE_RESOLUTION, 1);
  args->SetServiceConfigJSON(RetryServiceConfig(s));
  return absl::OkStatus();
}

InterceptorFactories NewInterceptorChains(const InterceptorOptions& options) {
  InterceptorFactories out;
  for (bool unary : {true, false}) {
    logging::Logger log = options.log.WithValues("orvex-interceptor", unary ? "unary" : "stream");
    out.push_back(std::make_unique<ChainLink>(unary, std::make_unique<LoggingFactory>(log)));
    out.push_back(
        std::make_unique<ChainLink>(unary, std::make_unique<PayloadFactory>(options.log, options.getLogPayload)));
  }
  return out;
}

}  // namespace pelagon
