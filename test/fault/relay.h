// The world's end of fault-netns-relay: a Unix socket in the filesystem whose connections are
// passed on to a TCP address of the world's namespace. It notes when its clients send bytes, so a
// test can tell which of several managers (each behind its own relay) was talking, and when.
//
// Thread safety: every method is thread-safe. Ownership: the relay owns its listener and
// connections; the destructor shuts them down and joins every thread.
#ifndef TEST_FAULT_RELAY_H_
#define TEST_FAULT_RELAY_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fault {

class UnixRelay {
 public:
  UnixRelay(std::string socket_path, std::string ip, uint16_t port)
      : path_(std::move(socket_path)), ip_(std::move(ip)), port_(port) {
    unlink(path_.c_str());
    listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path_.c_str(), sizeof a.sun_path - 1);
    ok_ = listener_ >= 0 && bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(listener_, 128) == 0;
    if (ok_) accept_ = std::thread([this] { Accept(); });
  }
  ~UnixRelay() {
    shutdown(listener_, SHUT_RDWR);
    if (accept_.joinable()) accept_.join();
    std::vector<std::thread> threads;
    {
      std::lock_guard<std::mutex> l(mu_);
      closed_ = true;
      for (int fd : fds_) shutdown(fd, SHUT_RDWR);
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
    close(listener_);
    unlink(path_.c_str());
  }
  bool ok() const { return ok_; }

  // Wall-clock milliseconds at which a client sent bytes, oldest first.
  std::vector<int64_t> SendTimes() const {
    std::lock_guard<std::mutex> l(mu_);
    return sends_;
  }

 private:
  static int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
  void Accept() {
    for (;;) {
      int c = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      int t = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port_);
      inet_pton(AF_INET, ip_.c_str(), &a.sin_addr);
      int one = 1;
      if (t >= 0) setsockopt(t, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      if (t < 0 || connect(t, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        if (t >= 0) close(t);
        close(c);
        continue;
      }
      std::lock_guard<std::mutex> l(mu_);
      if (closed_) {
        close(c);
        close(t);
        return;
      }
      fds_.insert(fds_.end(), {c, t});
      threads_.emplace_back([this, c, t] {
        std::thread back([this, c, t] { Copy(t, c, false); });
        Copy(c, t, true);
        back.join();
        std::lock_guard<std::mutex> l(mu_);
        std::erase(fds_, c);
        std::erase(fds_, t);
        close(c);
        close(t);
      });
    }
  }
  void Copy(int from, int to, bool note) {
    char buf[16384];
    for (;;) {
      ssize_t n = read(from, buf, sizeof buf);
      if (n <= 0) break;
      if (note) {
        std::lock_guard<std::mutex> l(mu_);
        sends_.push_back(NowMs());
      }
      ssize_t off = 0;
      while (off < n) {
        // A peer gone mid-copy is an error here, never a SIGPIPE that ends the whole test.
        ssize_t w = send(to, buf + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
        if (w <= 0) break;
        off += w;
      }
      if (off < n) break;
    }
    shutdown(to, SHUT_WR);
    shutdown(from, SHUT_RD);
  }

  const std::string path_;
  const std::string ip_;
  const uint16_t port_;
  int listener_ = -1;
  bool ok_ = false;
  std::thread accept_;
  mutable std::mutex mu_;
  bool closed_ = false;
  std::vector<int> fds_;
  std::vector<std::thread> threads_;
  std::vector<int64_t> sends_;
};

}  // namespace fault

#endif  // TEST_FAULT_RELAY_H_
