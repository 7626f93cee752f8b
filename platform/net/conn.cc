#include "platform/net/conn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/base/status.h"
#include "platform/net/url.h"
#include "platform/base/mutex.h"

namespace net {

namespace {

constexpr std::string_view kEofMark = "net/eof";

std::string Errno(int err) { return std::strerror(err); }

std::string SockAddrString(const sockaddr_storage& ss) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
    return JoinHostPort(buf, std::to_string(ntohs(a->sin_port)));
  }
  if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
    return JoinHostPort(buf, std::to_string(ntohs(a->sin6_port)));
  }
  return "?";
}

// A non-blocking socket plus an eventfd that cancellation and Close() signal, so that every wait
// is one poll() over both.
class FdConn : public Conn {
 public:
  explicit FdConn(int fd) : fd_(fd), wake_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC | EFD_SEMAPHORE)) {}
  ~FdConn() override {
    if (fd_ >= 0) ::close(fd_);
    if (wake_ >= 0) ::close(wake_);
  }

  // Waits until fd_ is ready for `events`, the context ends or the connection is closed.
  absl::Status Wait(const base::Context& ctx, short events) {
    for (;;) {
      if (closed_.load(std::memory_order_acquire)) return base::Error("use of closed network connection");
      if (ctx.Done()) return ctx.Err();
      base::CancelRegistration reg;
      if (ctx.StopToken().stop_possible()) reg = ctx.OnCancel([this] { Wake(); });
      int timeout = -1;
      if (ctx.Deadline()) {
        // On the context's own clock: a fake clock's deadline is not a time of the real one.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(ctx.Remaining({}));
        timeout = static_cast<int>(std::clamp<int64_t>(left.count() + 1, 0, 1 << 30));
      }
      pollfd fds[2] = {{fd_, events, 0}, {wake_, POLLIN, 0}};
      int n = ::poll(fds, 2, timeout);
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::Errorf("poll: {}", Errno(errno));
      }
      if (fds[1].revents != 0) {
        uint64_t v;
        // A stale wake-up from an earlier, cancelled context: drain it and look again.
        [[maybe_unused]] auto r = ::read(wake_, &v, sizeof v);
        continue;
      }
      if (n == 0) {
        if (ctx.Done()) return ctx.Err();
        continue;
      }
      return absl::OkStatus();
    }
  }

  absl::StatusOr<size_t> Read(const base::Context& ctx, char* buf, size_t n) override {
    for (;;) {
      ssize_t r = ::recv(fd_, buf, n, 0);
      if (r > 0) return static_cast<size_t>(r);
      if (r == 0) {
        if (closed_.load()) return base::Errorf("read tcp {}: use of closed network connection", remote_);
        return EofError();
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        if (closed_.load()) return base::Errorf("read tcp {}: use of closed network connection", remote_);
        return base::Errorf("read tcp {}: {}", remote_, Errno(errno));
      }
      absl::Status s = Wait(ctx, POLLIN);
      if (!s.ok()) return s;
    }
  }

  absl::Status Write(const base::Context& ctx, std::string_view data) override {
    while (!data.empty()) {
      ssize_t r = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (r > 0) {
        data.remove_prefix(static_cast<size_t>(r));
        continue;
      }
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        if (closed_.load()) return base::Errorf("write tcp {}: use of closed network connection", remote_);
        return base::Errorf("write tcp {}: {}", remote_, Errno(errno));
      }
      RETURN_IF_ERROR(Wait(ctx, POLLOUT));
    }
    return absl::OkStatus();
  }

  void Close() override {
    if (closed_.exchange(true)) return;
    ::shutdown(fd_, SHUT_RDWR);
    Wake();
  }

  absl::Status CloseWrite() override {
    if (::shutdown(fd_, SHUT_WR) != 0) return base::Errorf("close write tcp {}: {}", remote_, Errno(errno));
    return absl::OkStatus();
  }

  std::string RemoteAddress() const override { return remote_; }

  bool IdleBroken() override {
    if (closed_.load()) return true;
    pollfd p{fd_, POLLIN | POLLRDHUP, 0};
    return ::poll(&p, 1, 0) != 0;
  }

  void Wake() {
    uint64_t one = 1;
    [[maybe_unused]] auto r = ::write(wake_, &one, sizeof one);
  }

  int fd() const { return fd_; }
  void set_remote(std::string r) { remote_ = std::move(r); }

 private:
  int fd_;
  int wake_;
  std::atomic<bool> closed_{false};
  std::string remote_;
};

class PrefixConn : public Conn {
 public:
  PrefixConn(std::string prefix, ConnPtr inner) : prefix_(std::move(prefix)), inner_(std::move(inner)) {}
  absl::StatusOr<size_t> Read(const base::Context& ctx, char* buf, size_t n) override {
    if (pos_ < prefix_.size()) {
      size_t k = std::min(n, prefix_.size() - pos_);
      std::memcpy(buf, prefix_.data() + pos_, k);
      pos_ += k;
      if (pos_ == prefix_.size()) {
        prefix_.clear();
        pos_ = 0;
      }
      return k;
    }
    return inner_->Read(ctx, buf, n);
  }
  absl::Status Write(const base::Context& ctx, std::string_view data) override { return inner_->Write(ctx, data); }
  void Close() override { inner_->Close(); }
  absl::Status CloseWrite() override { return inner_->CloseWrite(); }
  std::string RemoteAddress() const override { return inner_->RemoteAddress(); }
  bool IdleBroken() override { return pos_ < prefix_.size() || inner_->IdleBroken(); }

 private:
  std::string prefix_;
  size_t pos_ = 0;
  ConnPtr inner_;
};

// getaddrinfo cannot be interrupted: it runs on its own thread and the caller waits for it or
// for the context, whichever ends first. The thread finishes on its own.
absl::StatusOr<std::vector<sockaddr_storage>> Resolve(const base::Context& ctx, const std::string& host,
                                                      const std::string& port) {
  std::vector<sockaddr_storage> out;
  sockaddr_storage ss{};
  auto* a4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* a6 = reinterpret_cast<sockaddr_in6*>(&ss);
  char* end = nullptr;
  unsigned long p = std::strtoul(port.c_str(), &end, 10);
  bool numeric_port = !port.empty() && end && *end == '\0' && p <= 65535;
  if (numeric_port && inet_pton(AF_INET, host.c_str(), &a4->sin_addr) == 1) {
    a4->sin_family = AF_INET;
    a4->sin_port = htons(static_cast<uint16_t>(p));
    out.push_back(ss);
    return out;
  }
  if (numeric_port && inet_pton(AF_INET6, host.c_str(), &a6->sin6_addr) == 1) {
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(static_cast<uint16_t>(p));
    out.push_back(ss);
    return out;
  }
  struct Shared {
    base::Mutex mu;
    base::CondVar cv;
    bool done = false;
    int rc = 0;
    std::vector<sockaddr_storage> addrs;
  };
  auto shared = std::make_shared<Shared>();
  std::thread([shared, host, port] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
    std::vector<sockaddr_storage> addrs;
    for (addrinfo* ai = res; rc == 0 && ai; ai = ai->ai_next) {
      sockaddr_storage s{};
      std::memcpy(&s, ai->ai_addr, ai->ai_addrlen);
      addrs.push_back(s);
    }
    if (res) ::freeaddrinfo(res);
    base::MutexLock lock(&shared->mu);
    shared->rc = rc;
    shared->addrs = std::move(addrs);
    shared->done = true;
    shared->cv.SignalAll();
  }).detach();
  // Registered before the lock is taken: on an already-cancelled context the callback runs at
  // once on this thread and takes the same lock. Declared first, so the lock is released before
  // the registration goes (whose destructor waits for a callback running elsewhere).
  auto reg = ctx.OnCancel([shared] {
    base::MutexLock l(&shared->mu);
    shared->cv.SignalAll();
  });
  base::MutexLock lock(&shared->mu);
  while (!(shared->done || ctx.Done())) shared->cv.Wait(&shared->mu);
  if (!shared->done) return ctx.Err();
  if (shared->rc != 0) return base::Errorf("lookup {}: {}", host, ::gai_strerror(shared->rc));
  if (shared->addrs.empty()) return base::Errorf("lookup {}: no such host", host);
  return shared->addrs;
}

}  // namespace

absl::Status EofError() { return base::Mark(base::Error("EOF"), kEofMark); }
bool IsEof(const absl::Status& s) { return base::HasMark(s, kEofMark); }

ConnPtr WithPrefix(std::string prefix, ConnPtr inner) {
  if (prefix.empty()) return inner;
  return std::make_unique<PrefixConn>(std::move(prefix), std::move(inner));
}

namespace {

void SetDeadPeerOptions(int fd, const TcpOptions& o) {
  auto secs = [](std::chrono::milliseconds d) {
    return static_cast<int>(std::max<int64_t>(1, std::chrono::ceil<std::chrono::seconds>(d).count()));
  };
  if (o.keepalive_idle.count() > 0 && o.keepalive_interval.count() > 0) {
    int one = 1, idle = secs(o.keepalive_idle), interval = secs(o.keepalive_interval);
    // Probes before the connection is given up when no user timeout decides it first.
    int count = 3;
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
  }
  if (o.user_timeout.count() > 0) {
    unsigned int ms = static_cast<unsigned int>(std::min<int64_t>(o.user_timeout.count(), INT32_MAX));
    ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &ms, sizeof ms);
  }
}

}  // namespace

absl::StatusOr<ConnPtr> DialTcp(const base::Context& ctx, std::string_view address) {
  return DialTcpWith(ctx, address, TcpOptions{});
}

absl::StatusOr<ConnPtr> DialTcpWith(const base::Context& ctx, std::string_view address, const TcpOptions& options) {
  auto hp = SplitHostPort(address);
  if (!hp.ok()) return base::Wrapf(hp.status(), "dial tcp");
  if (ctx.Done()) return ctx.Err();
  auto addrs = Resolve(ctx, hp->first, hp->second);
  if (!addrs.ok()) {
    if (ctx.Done()) return addrs.status();
    return base::Wrapf(addrs.status(), "dial tcp");
  }
  absl::Status last;
  for (const auto& ss : *addrs) {
    std::string remote = SockAddrString(ss);
    int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return base::Errorf("dial tcp {}: socket: {}", remote, Errno(errno));
    auto conn = std::make_unique<FdConn>(fd);
    conn->set_remote(remote);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Before connecting: the user timeout then also bounds a handshake whose SYNs go unanswered.
    SetDeadPeerOptions(fd, options);
    socklen_t len = ss.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&ss), len);
    if (rc != 0 && errno == EINPROGRESS) {
      absl::Status w = conn->Wait(ctx, POLLOUT);
      if (!w.ok()) return w;
      int err = 0;
      socklen_t elen = sizeof err;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen);
      rc = err == 0 ? 0 : -1;
      errno = err;
    }
    if (rc == 0) return ConnPtr(std::move(conn));
    last = base::Errorf("dial tcp {}: connect: {}", remote, Errno(errno));
  }
  return last;
}

namespace {

class TcpListener : public Listener {
 public:
  TcpListener(int fd, std::string address, int port) : conn_(fd), address_(std::move(address)), port_(port) {}
  absl::StatusOr<ConnPtr> Accept(const base::Context& ctx) override {
    for (;;) {
      int fd = ::accept4(conn_.fd(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd >= 0) {
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockaddr_storage ss{};
        socklen_t len = sizeof ss;
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len);
        auto c = std::make_unique<FdConn>(fd);
        c->set_remote(SockAddrString(ss));
        return ConnPtr(std::move(c));
      }
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return base::Errorf("accept tcp {}: {}", address_, Errno(errno));
      RETURN_IF_ERROR(conn_.Wait(ctx, POLLIN));
    }
  }
  std::string Address() const override { return address_; }
  int Port() const override { return port_; }
  void Close() override { conn_.Close(); }

 private:
  FdConn conn_;
  std::string address_;
  int port_;
};

}  // namespace

absl::StatusOr<std::unique_ptr<Listener>> Listener::Listen(std::string_view address) {
  ASSIGN_OR_RETURN(auto hp, SplitHostPort(address));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  if (inet_pton(AF_INET, hp.first.c_str(), &sa.sin_addr) != 1) return base::Errorf("listen tcp {}: not an IPv4 address", address);
  sa.sin_port = htons(static_cast<uint16_t>(std::atoi(hp.second.c_str())));
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Errorf("listen tcp {}: {}", address, Errno(errno));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 512) != 0) {
    int err = errno;
    ::close(fd);
    return base::Errorf("listen tcp {}: {}", address, Errno(err));
  }
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  int port = ntohs(sa.sin_port);
  return std::unique_ptr<Listener>(new TcpListener(fd, JoinHostPort(hp.first, std::to_string(port)), port));
}

}  // namespace net
