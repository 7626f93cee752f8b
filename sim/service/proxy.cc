/*
 * Relays TLS connections, still encrypted, to a backend chosen from their first record. AcceptLoop
 * starts one Serve thread per connection; Serve parses the hello, asks route_ for an address,
 * forwards the bytes it has already read, then copies both ways until either side ends. Open
 * sockets and threads are tracked under mu_ so that Stop can wake the blocked threads and join
 * them. route_ runs on the Serve threads without mu_, so calls to it may overlap.
 */
#include "sim/service/proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/base/status.h"
#include "platform/base/mutex.h"

namespace simservice {
namespace {

absl::StatusOr<sockaddr_in> Addr(const std::string& ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  if (inet_pton(AF_INET, ip.c_str(), &a.sin_addr) != 1) return base::Errorf("invalid IPv4 address {}", ip);
  return a;
}

// TCP may deliver fewer bytes than asked for, so this loops until n have arrived; an end of stream
// or an error before that gives false.
bool ReadFull(int fd, char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::recv(fd, buf + got, n - got, 0);
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

bool WriteFull(int fd, const char* buf, size_t n) {
  while (n > 0) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // would end the process.
    ssize_t w = ::send(fd, buf, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    buf += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

absl::StatusOr<ClientHello> ParseClientHello(const std::string& rec) {
  ClientHello hello;
  auto u8 = [&](size_t i) { return static_cast<uint8_t>(rec[i]); };
  auto u16 = [&](size_t i) { return static_cast<size_t>(u8(i) << 8 | u8(i + 1)); };
  auto bad = [] { return base::Error("not a TLS ClientHello"); };
  if (rec.size() < 9 || u8(0) != 0x16 || u8(5) != 0x01) return bad();
  size_t p = 9 + 2 + 32;  // record header, handshake header, version, random
  if (p + 1 > rec.size()) return bad();
  // Skips the length byte and what it counts: from p = 43, a 32-byte session id moves p to 76. A
  // length that runs past the record is caught by the next bounds check.
  p += 1 + u8(p);  // session id
  if (p + 2 > rec.size()) return bad();
  p += 2 + u16(p);  // cipher suites
  if (p + 1 > rec.size()) return bad();
  p += 1 + u8(p);  // compression methods
  // A hello may end here without extensions; it is accepted with no server name and no protocols.
  if (p + 2 > rec.size()) return hello;
  // An extensions length larger than the record is cut to the bytes present, so the loop cannot
  // read past them.
  size_t end = std::min(rec.size(), p + 2 + u16(p));
  p += 2;
  while (p + 4 <= end) {
    size_t type = u16(p), len = u16(p + 2);
    p += 4;
    if (p + len > end) return bad();
    if (type == 0 && len >= 5) {  // server_name: list length, name type, name length, name
      size_t name_len = u16(p + 3);
      // For an 11-character name, len is 16: five bytes of lengths and type, then the name. A
      // longer claimed name would run into the next extension.
      if (5 + name_len > len) return bad();
      hello.server_name = rec.substr(p + 5, name_len);
    } else if (type == 16 && len >= 2) {  // ALPN: list length, then length-prefixed names
      size_t q = p + 2, list_end = p + len;
      // For "h2" and "http/1.1", len is 14: q goes from p + 2 to p + 5 and then to p + 14, which
      // is list_end.
      while (q < list_end) {
        size_t n = u8(q);
        if (q + 1 + n > list_end) return bad();
        hello.alpn.push_back(rec.substr(q + 1, n));
        q += 1 + n;
      }
    }
    p += len;
  }
  return hello;
}

absl::StatusOr<std::unique_ptr<SniProxy>> SniProxy::Start(const std::string& ip, uint16_t port, Route route) {
  std::unique_ptr<SniProxy> p(new SniProxy());
  p->route_ = std::move(route);
  ASSIGN_OR_RETURN(sockaddr_in a, Addr(ip, port));
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Errorf("socket: {}", std::strerror(errno));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 128) != 0) {
    // Saved first because close may overwrite errno.
    int e = errno;
    ::close(fd);
    return base::Errorf("listen on {}:{}: {}", ip, port, std::strerror(e));
  }
  // Reads back the bound address, so that a request for port 0 reports the port the system chose.
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  // Set before the thread starts, since AcceptLoop reads it without a lock.
  p->listen_fd_ = fd;
  p->port_ = ntohs(a.sin_port);
  p->acceptor_ = std::thread([raw = p.get()] { raw->AcceptLoop(); });
  return p;
}

SniProxy::~SniProxy() { Stop(); }

void SniProxy::Stop() {
  // Only the first caller does the work; a later one returns at once, even if the first is still
  // joining.
  if (stopping_.exchange(true)) return;
  ::shutdown(listen_fd_, SHUT_RDWR);
  // The shutdown above wakes accept4. The descriptor is closed only after the join, so its number
  // cannot be reused while the acceptor still holds it.
  if (acceptor_.joinable()) acceptor_.join();
  ::close(listen_fd_);
  std::vector<std::thread> threads;
  {
    base::MutexLock l(&mu_);
    // Shut down rather than closed: this wakes blocked reads and writes, and each Serve thread
    // closes its own descriptors.
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    threads.swap(threads_);
  }
  // Joined without mu_, because each Serve thread needs that lock to finish.
  for (auto& t : threads) t.join();
}

void SniProxy::AcceptLoop() {
  while (!stopping_) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      return;
    }
    base::MutexLock l(&mu_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    open_fds_.insert(fd);
    threads_.emplace_back([this, fd] { Serve(fd); });
  }
}

void SniProxy::Serve(int client) {
  int upstream = -1;
  int reset_fd = -1;  // a side whose peer reset: it is reset too, as a passthrough would show it
  auto finish = [&] {
    // A linger time of zero makes the close below send a reset instead of an orderly end.
    if (reset_fd >= 0) {
      linger lg{1, 0};
      ::setsockopt(reset_fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    }
    // Erasing and closing under one lock keeps Stop from shutting down a number that has been
    // reused for another socket.
    base::MutexLock l(&mu_);
    open_fds_.erase(client);
    ::close(client);
    if (upstream >= 0) {
      open_fds_.erase(upstream);
      ::close(upstream);
    }
  };
  // The first record holds the ClientHello (bounded: a record is at most 16 KiB plus overhead).
  std::string head(5, '\0');
  if (!ReadFull(client, head.data(), 5)) return finish();
  // The record length is big-endian: bytes 2 and 0 give 512, so head grows to 517 bytes.
  size_t len = static_cast<uint8_t>(head[3]) << 8 | static_cast<uint8_t>(head[4]);
  if (len > 18432) return finish();
  head.resize(5 + len);
  if (!ReadFull(client, head.data() + 5, len)) return finish();
  auto hello = ParseClientHello(head);
  if (!hello.ok()) return finish();
  std::string backend = route_(*hello);
  size_t colon = backend.rfind(':');
  if (backend.empty() || colon == std::string::npos) return finish();
  auto a = Addr(backend.substr(0, colon), static_cast<uint16_t>(std::stoi(backend.substr(colon + 1))));
  if (!a.ok()) return finish();
  upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  {
    base::MutexLock l(&mu_);
    open_fds_.insert(upstream);
  }
  if (::connect(upstream, reinterpret_cast<const sockaddr*>(&*a), sizeof *a) != 0) return finish();
  // A passthrough adds no delay of its own: without this, a small write that follows another
  // (a gRPC half-close and its reply) waits for the peer's delayed acknowledgement, 40 ms.
  int one = 1;
  ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::setsockopt(upstream, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // Counted only once the backend has accepted, so refused connections are left out.
  connections_++;
  // These bytes were taken from the client's stream to choose the route; the backend needs them
  // first for the handshake to be complete.
  if (!WriteFull(upstream, head.data(), head.size())) return finish();
  bytes_ += head.size();
  pollfd fds[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
  char buf[16384];
  while (!stopping_) {
    // The one-second limit makes an idle connection look at stopping_ again.
    if (::poll(fds, 2, 1000) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    bool done = false;
    for (int i = 0; i < 2 && !done; ++i) {
      // Hang-ups and errors also go through recv, which returns any data still waiting and then
      // the end or the error code.
      if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
        ssize_t r = ::recv(fds[i].fd, buf, sizeof buf, 0);
        if (r < 0 && errno == ECONNRESET) reset_fd = fds[1 - i].fd;
        if (r <= 0 || !WriteFull(fds[1 - i].fd, buf, static_cast<size_t>(r))) {
          done = true;
        } else {
          bytes_ += static_cast<uint64_t>(r);
        }
      }
    }
    if (done) break;
  }
  finish();
}

}  // namespace simservice
