// Test helpers shared by the network tests: child processes (real servers and proxies), a
// scratch directory and a small PKI made with the openssl command-line tool.
//
// Header-only and test-only. Children are started with posix_spawn and killed by their own pid.
#ifndef PLATFORM_NET_TESTING_UTIL_H_
#define PLATFORM_NET_TESTING_UTIL_H_

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include "test/util/temp_dir.h"

extern char** environ;

namespace net::testing {

inline std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << data;
}

// A fresh directory under /tmp, removed with its content on destruction.
using TempDir = testutil::TempDir;

// Runs a command through /bin/sh and returns its exit status.
inline int Shell(const std::string& cmd) {
  int rc = std::system(cmd.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// Runs a command through /bin/sh and returns its standard output.
inline std::string ShellOutput(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// A child process, killed (SIGKILL, then reaped) on destruction.
class Child {
 public:
  explicit Child(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (posix_spawnp(&pid_, args[0], nullptr, nullptr, args.data(), environ) != 0) pid_ = -1;
  }
  ~Child() { Stop(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  void Stop() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  bool ok() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// Waits until a file exists and is non-empty (a child announcing its port), up to `limit`.
inline std::string WaitForFile(const std::string& path, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    std::string s = ReadFile(path);
    if (!s.empty()) return s;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return "";
}

// A child that announces its port through --port-file (the Python servers of testdata/).
class PortChild {
 public:
  PortChild(std::vector<std::string> argv, const std::string& dir) {
    static int counter = 0;
    std::string port_file = dir + "/port-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
    argv.push_back("--port-file");
    argv.push_back(port_file);
    child_ = std::make_unique<Child>(argv);
    port_ = WaitForFile(port_file);
  }
  const std::string& port() const { return port_; }
  void Stop() { child_->Stop(); }

 private:
  std::unique_ptr<Child> child_;
  std::string port_;
};

// A CA, a server certificate for localhost/127.0.0.1/service.test signed by it, a client
// certificate, an unrelated CA, and a chain root -> intermediate -> leaf.
struct Pki {
  std::string dir;
  std::string ca_crt, ca_key, server_crt, server_key, client_crt, client_key, other_ca_crt;
  std::string root2_crt, inter_crt, leaf2_crt;
};

inline Pki MakePki(const std::string& dir) {
  Pki p;
  p.dir = dir;
  std::string d = dir + "/";
  auto key = [&](const std::string& name) {
    return "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:prime256v1 -out " + d + name + " 2>/dev/null";
  };
  auto ca = [&](const std::string& name, const std::string& cn) {
    return key(name + ".key") + " && openssl req -x509 -new -key " + d + name + ".key -out " + d + name +
           ".crt -days 3 -subj /CN=" + cn + " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null";
  };
  auto signed_by = [&](const std::string& name, const std::string& cn, const std::string& issuer, const std::string& ext) {
    WriteFile(d + name + ".ext", ext);
    return key(name + ".key") + " && openssl req -new -key " + d + name + ".key -out " + d + name + ".csr -subj /CN=" + cn +
           " 2>/dev/null && openssl x509 -req -in " + d + name + ".csr -CA " + d + issuer + ".crt -CAkey " + d + issuer +
           ".key -CAcreateserial -out " + d + name + ".crt -days 2 -extfile " + d + name + ".ext 2>/dev/null";
  };
  std::string server_ext = "subjectAltName=DNS:localhost,DNS:service.test,IP:127.0.0.1\nextendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n";
  std::string cmd = ca("ca", "test-ca") + " && " + ca("other", "other-ca") + " && " +
                    signed_by("server", "localhost", "ca", server_ext) + " && " +
                    signed_by("client", "test-client", "ca", "extendedKeyUsage=clientAuth\nbasicConstraints=CA:FALSE\n") + " && " +
                    ca("root2", "root2") + " && " +
                    signed_by("inter", "inter", "root2", "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign\n") + " && " +
                    signed_by("leaf2", "leaf2", "inter", "subjectAltName=DNS:leaf.test\nextendedKeyUsage=serverAuth\n");
  if (Shell(cmd) != 0) return p;
  p.ca_crt = d + "ca.crt";
  p.ca_key = d + "ca.key";
  p.server_crt = d + "server.crt";
  p.server_key = d + "server.key";
  p.client_crt = d + "client.crt";
  p.client_key = d + "client.key";
  p.other_ca_crt = d + "other.crt";
  p.root2_crt = d + "root2.crt";
  p.inter_crt = d + "inter.crt";
  p.leaf2_crt = d + "leaf2.crt";
  return p;
}

// Leaves the process without a free descriptor for its scope (to drive a server into EMFILE):
// lowers the soft limit to `limit` so that this stays cheap, then opens /dev/null until refused.
// Release gives the descriptors back; the limit is restored on destruction.
class DescriptorsExhausted {
 public:
  explicit DescriptorsExhausted(rlim_t limit) {
    getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = std::min(limit, saved_.rlim_cur);
    setrlimit(RLIMIT_NOFILE, &lowered);
    ok_ = Fill();
  }
  ~DescriptorsExhausted() {
    Release();
    setrlimit(RLIMIT_NOFILE, &saved_);
  }
  DescriptorsExhausted(const DescriptorsExhausted&) = delete;
  DescriptorsExhausted& operator=(const DescriptorsExhausted&) = delete;

  // Whether the last fill ended with the process out of descriptors.
  bool ok() const { return ok_; }
  // Frees n descriptors (for a client connection made while exhausted), or all of them.
  void Release(size_t n = SIZE_MAX) {
    while (n-- > 0 && !taken_.empty()) {
      close(taken_.back());
      taken_.pop_back();
    }
  }
  // Takes whatever is free again.
  bool Fill() {
    int fd;
    while ((fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0) taken_.push_back(fd);
    return ok_ = errno == EMFILE;
  }

 private:
  rlimit saved_{};
  std::vector<int> taken_;
  bool ok_ = false;
};

}  // namespace net::testing

#endif  // PLATFORM_NET_TESTING_UTIL_H_
