// fault-netns-relay: runs a program in a network namespace of its own whose loopback addresses
// lead, through Unix sockets in the filesystem, to listeners outside it. Two processes that each
// bind the same fixed port (the manager's metrics port) can so share one world.
//
//   fault-netns-relay --forward 127.0.0.1:PORT=/path/to.sock [--forward ...] -- PROGRAM ARGS...
//
// The program keeps this process's id (it is exec'd in place), so whoever started it signals the
// program itself; the relay is a child that dies with it (PR_SET_PDEATHSIG). Only loopback-range
// addresses may be forwarded.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Forward {
  std::string ip;
  uint16_t port = 0;
  std::string socket_path;
  int listener = -1;
};

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "fault-netns-relay: %s: %s\n", what.c_str(), std::strerror(errno));
  _exit(2);
}

bool ParseForward(const std::string& arg, Forward* f) {
  auto eq = arg.find('=');
  auto colon = arg.rfind(':', eq);
  if (eq == std::string::npos || colon == std::string::npos || colon > eq) return false;
  f->ip = arg.substr(0, colon);
  int port = std::atoi(arg.substr(colon + 1, eq - colon - 1).c_str());
  f->socket_path = arg.substr(eq + 1);
  in_addr a{};
  if (port <= 0 || port > 65535 || inet_pton(AF_INET, f->ip.c_str(), &a) != 1) return false;
  // The namespace is the program's own: nothing but loopback-range addresses is ever bound.
  if ((ntohl(a.s_addr) >> 24) != 127) return false;
  f->port = static_cast<uint16_t>(port);
  return !f->socket_path.empty() && f->socket_path.size() < sizeof(sockaddr_un{}.sun_path);
}

void LoopbackUp() {
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  if (s < 0) Die("socket");
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  if (ioctl(s, SIOCGIFFLAGS, &ifr) < 0) Die("SIOCGIFFLAGS lo");
  ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
  if (ioctl(s, SIOCSIFFLAGS, &ifr) < 0) Die("SIOCSIFFLAGS lo");
  close(s);
}

// Copies one direction until either side closes, then shuts the other down.
void Pipe(int from, int to) {
  char buf[16384];
  for (;;) {
    ssize_t n = read(from, buf, sizeof buf);
    if (n <= 0) break;
    for (ssize_t off = 0; off < n;) {
      // A peer gone mid-copy ends this connection, never the relay (no SIGPIPE).
      ssize_t w = send(to, buf + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
      if (w <= 0) {
        n = -1;
        break;
      }
      off += w;
    }
    if (n < 0) break;
  }
  shutdown(to, SHUT_WR);
  shutdown(from, SHUT_RD);
}

void Serve(const Forward& f) {
  for (;;) {
    int c = accept4(f.listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    int one = 1;
    setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    int u = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, f.socket_path.c_str(), sizeof addr.sun_path - 1);
    if (u < 0 || connect(u, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) {
      if (u >= 0) close(u);
      close(c);
      continue;
    }
    std::thread([c, u] {
      std::thread back([c, u] { Pipe(u, c); });
      Pipe(c, u);
      back.join();
      close(c);
      close(u);
    }).detach();
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<Forward> forwards;
  int i = 1;
  for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
    Forward f;
    if (std::strcmp(argv[i], "--forward") != 0 || i + 1 >= argc || !ParseForward(argv[++i], &f)) {
      std::fprintf(stderr, "usage: fault-netns-relay --forward 127.x.y.z:PORT=/path.sock ... -- PROGRAM ARGS...\n");
      return 2;
    }
    forwards.push_back(f);
  }
  if (i + 1 >= argc) {
    std::fprintf(stderr, "fault-netns-relay: no program given\n");
    return 2;
  }
  char** program = argv + i + 1;

  if (unshare(CLONE_NEWNET) != 0) Die("unshare(CLONE_NEWNET)");
  LoopbackUp();
  for (auto& f : forwards) {
    f.listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(f.listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(f.port);
    inet_pton(AF_INET, f.ip.c_str(), &a.sin_addr);
    if (f.listener < 0 || bind(f.listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        listen(f.listener, 128) != 0) {
      Die("listen on " + f.ip + ":" + std::to_string(f.port));
    }
  }

  const pid_t parent = getpid();
  pid_t child = fork();
  if (child < 0) Die("fork");
  if (child == 0) {
    // The relay lives exactly as long as the program it serves.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(0);
    std::vector<std::thread> threads;
    for (const auto& f : forwards) threads.emplace_back([&f] { Serve(f); });
    for (auto& t : threads) t.join();
    _exit(0);
  }
  for (const auto& f : forwards) close(f.listener);
  execvp(program[0], program);
  Die(std::string("exec ") + program[0]);
}
