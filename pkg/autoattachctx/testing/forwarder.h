// Test helpers: a TCP pass-through listener (a reverse proxy that forwards by address and never
// looks inside TLS) and a log capture.
#ifndef PKG_AUTOATTACHCTX_TESTING_FORWARDER_H_
#define PKG_AUTOATTACHCTX_TESTING_FORWARDER_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/log/logger.h"

namespace aatesting {

class Forwarder {
 public:
  // Starts listening and accepting before the constructor returns, so HostPort() is usable at
  // once.
  explicit Forwarder(uint16_t target_port) : target_port_(target_port) {
    lfd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(lfd_, 16);
    // The port was left at 0, so the kernel picks a free one at bind; reading the address back is
    // how port_ learns it.
    socklen_t len = sizeof a;
    ::getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }
  // Order matters: shutting down the listener wakes the blocked accept, and joining the acceptor
  // means fds_ and pumps_ can no longer grow. Shutting down the sockets then unblocks the pumps.
  // Descriptors are closed only after the pumps are joined, so no pump can touch a reused
  // descriptor number.
  ~Forwarder() {
    stopping_ = true;
    ::shutdown(lfd_, SHUT_RDWR);
    acceptor_.join();
    {
      std::lock_guard l(mu_);
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : pumps_) t.join();
    for (int fd : fds_) ::close(fd);
    ::close(lfd_);
  }
  std::string HostPort() const { return "127.0.0.1:" + std::to_string(port_); }
  // Counts a client before the target is dialled, so connections dropped because the target
  // refused are included.
  int accepted() const { return accepted_.load(); }

 private:
  void AcceptLoop() {
    while (!stopping_) {
      int c = ::accept(lfd_, nullptr, nullptr);
      if (c < 0) return;
      accepted_++;
      int u = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(target_port_);
      if (::connect(u, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(c);
        ::close(u);
        continue;
      }
      std::lock_guard l(mu_);
      fds_.push_back(c);
      fds_.push_back(u);
      // One thread per direction, with descriptors captured by value because c and u end with this
      // iteration.
      pumps_.emplace_back([c, u] { Pump(c, u); });
      pumps_.emplace_back([c, u] { Pump(u, c); });
    }
  }
  // Copies one direction until end of stream or a read error, then half-closes the destination so
  // the peer sees the end while the opposite direction can still carry data.
  static void Pump(int from, int to) {
    char buf[16384];
    for (;;) {
      ssize_t n = ::read(from, buf, sizeof buf);
      if (n <= 0) break;
      // A send may take only part of the buffer: with 10000 bytes read and 6000 sent, the next
      // pass sends 4000 from offset 6000.
      for (ssize_t off = 0; off < n;) {
        ssize_t w = ::send(to, buf + off, n - off, MSG_NOSIGNAL);
        if (w <= 0) return;
        off += w;
      }
    }
    ::shutdown(to, SHUT_WR);
  }

  uint16_t target_port_;
  int lfd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<int> fds_;
  std::vector<std::thread> pumps_;
};

class LogCapture {
 public:
  LogCapture() {
    logging::Options o;
    o.sampling = false;
    // The writer holds this, so the capture must outlive any use of its logger. Each line is
    // copied because the view need not outlast the call.
    o.writer = [this](std::string_view line) {
      std::lock_guard l(mu_);
      lines_.emplace_back(line);
    };
    logger_ = logging::Logger(logging::NewJsonCore(o));
  }
  const logging::Logger& logger() const { return logger_; }
  std::string All() const {
    std::lock_guard l(mu_);
    std::string out;
    for (const auto& s : lines_) out += s + "\n";
    return out;
  }
  // Counts matching lines, not occurrences: a line holding needle twice adds 1.
  int Count(const std::string& needle) const {
    std::lock_guard l(mu_);
    int n = 0;
    for (const auto& s : lines_) n += s.find(needle) != std::string::npos;
    return n;
  }

 private:
  logging::Logger logger_;
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace aatesting

#endif  // PKG_AUTOATTACHCTX_TESTING_FORWARDER_H_
