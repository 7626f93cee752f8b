// Byte-stream connections with Context-bounded I/O.
//
// Every blocking operation takes a base::Context: its deadline bounds the operation and its
// cancellation interrupts it within milliseconds (the wait is a poll() that also watches a wake-up
// descriptor signalled by the context). A connection whose operation was interrupted is closed:
// a half-written request or half-read reply leaves it in an unknown state.
//
// Thread safety: one reader and one writer may run at once; Close() may be called from any
// thread and wakes both. Ownership: ConnPtr owns the connection; destruction closes it.
#ifndef PLATFORM_NET_CONN_H_
#define PLATFORM_NET_CONN_H_

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "absl/status/statusor.h"
#include "platform/base/context.h"

namespace net {

class Conn {
 public:
  virtual ~Conn() = default;
  // Reads between 1 and n bytes. The end of the stream is an error for which IsEof() is true.
  virtual absl::StatusOr<size_t> Read(const base::Context& ctx, char* buf, size_t n) = 0;
  // Writes all of data.
  virtual absl::Status Write(const base::Context& ctx, std::string_view data) = 0;
  // Idempotent. Wakes operations blocked in other threads.
  virtual void Close() = 0;
  // Closes the sending direction only (TCP FIN); reading goes on.
  virtual absl::Status CloseWrite() = 0;
  // "ip:port" of the peer (of the innermost TCP connection).
  virtual std::string RemoteAddress() const = 0;
  // True when an idle connection is no longer usable: the peer closed it or sent unasked bytes.
  virtual bool IdleBroken() = 0;
};
using ConnPtr = std::unique_ptr<Conn>;

// Given the context and the "host:port" to reach.
using DialFunc = std::function<absl::StatusOr<ConnPtr>(const base::Context& ctx, std::string_view address)>;

// How a TCP connection notices a peer that stopped answering: a partition that drops packets, a
// host gone without a reset. Left to the kernel's defaults, a request sent on such a connection
// waits on retransmissions that back off to minutes, even after the network is back, and an idle
// stream (a watch) waits for ever. Deadlines cannot tell a dead peer from a slow one; these can:
// a live peer's kernel acknowledges data and probes however slow its application is.
struct TcpOptions {
  // An idle connection sends a keep-alive probe after `keepalive_idle`, then every
  // `keepalive_interval` while unanswered. Zero: no keep-alive probes.
  std::chrono::milliseconds keepalive_idle{10000};
  std::chrono::milliseconds keepalive_interval{5000};
  // Longest time sent data (a request, a probe) may stay unacknowledged before the connection
  // fails ("connection timed out"); it also ends the keep-alive probing. Zero: the kernel's own
  // (about a quarter of an hour).
  std::chrono::milliseconds user_timeout{15000};
};

// TCP connection with TCP_NODELAY set and the dead-peer detection of TcpOptions{}. Host names
// are resolved (getaddrinfo, run on a helper thread so that the context bounds it); each address
// is tried in turn. Errors read like "dial tcp 127.0.0.1:1: connect: connection refused".
absl::StatusOr<ConnPtr> DialTcp(const base::Context& ctx, std::string_view address);
// The same with other dead-peer settings.
absl::StatusOr<ConnPtr> DialTcpWith(const base::Context& ctx, std::string_view address, const TcpOptions& options);

// A connection whose first reads return `prefix` (bytes already taken off `inner`).
ConnPtr WithPrefix(std::string prefix, ConnPtr inner);

// The end-of-stream error ("EOF") and its test, through wrapping.
absl::Status EofError();
bool IsEof(const absl::Status& s);

// Accepts TCP connections on 127.0.0.1 (tests and loopback relays). Close() wakes Accept().
class Listener {
 public:
  // Port 0 picks a free port.
  static absl::StatusOr<std::unique_ptr<Listener>> Listen(std::string_view address);
  virtual ~Listener() = default;
  virtual absl::StatusOr<ConnPtr> Accept(const base::Context& ctx) = 0;
  virtual std::string Address() const = 0;
  virtual int Port() const = 0;
  virtual void Close() = 0;
};

}  // namespace net

#endif  // PLATFORM_NET_CONN_H_
