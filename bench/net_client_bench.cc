// Side-by-side figures for the HTTPS client (driven by net_client_bench.sh, which starts nginx and
// runs curl and openssl s_time on the same server).
//
//   net_client_bench keepalive <url> <ca.pem> <requests>   sequential GETs over one kept-alive
//                                                         connection; prints requests/s
//   net_client_bench handshake <host:port> <ca.pem> <seconds>  new TCP+TLS connections (full
//                                                         handshakes, verified); prints handshakes/s
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/base/status.h"
#include "platform/net/http_client.h"
#include "platform/net/testing_util.h"

namespace {

using Clock = std::chrono::steady_clock;

// Both modes pass this pool as their TLS roots, so the server's certificate is checked against the
// CA file named on the command line.
std::shared_ptr<const net::CertPool> Roots(const std::string& file) {
  auto pool = std::make_shared<net::CertPool>();
  pool->AppendCertsFromPem(net::testing::ReadFile(file));
  return pool;
}

// Sends the same request n times, one after another. Any failure returns 1 before the figures are
// printed, so a printed rate covers n good replies.
int KeepAlive(const std::string& url, const std::string& ca, int n) {
  net::TransportOptions o;
  o.tls.roots = Roots(ca);
  auto t = net::Transport::New(o);
  if (!t.ok()) {
    fmt::print(stderr, "{}\n", t.status());
    return 1;
  }
  net::Client c(*t);
  auto req = *net::Request::New("GET", url);
  auto ctx = base::Context::Background();
  // One warm-up request opens the connection; the loop then measures requests only.
  if (!c.DoAndRead(ctx, req).ok()) return 1;
  auto start = Clock::now();
  size_t bytes = 0;
  for (int i = 0; i < n; ++i) {
    auto r = c.DoAndRead(ctx, req);
    // A reply other than 200 also ends the run, since a short error page would otherwise count as
    // a served request.
    if (!r.ok() || r->status_code != 200) {
      fmt::print(stderr, "request {} failed: {}\n", i, r.ok() ? std::to_string(r->status_code) : std::string(base::Message(r.status())));
      return 1;
    }
    bytes += r->body.size();
  }
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  // A dial count of 1 shows that one connection carried the warm-up and all the requests; a higher
  // one means the rate includes reconnecting. The body bytes leave out the warm-up.
  fmt::print("ours keepalive: {} requests in {:.3f} s = {:.0f} req/s ({} connections, {} body bytes)\n", n, secs, n / secs,
             (*t)->stats().dials, bytes);
  return 0;
}

// Connects, handshakes and closes in sequence on one thread. The deadline is checked only between
// rounds, so the last may run past it; the rates therefore divide by the measured time, not the
// requested one.
int Handshakes(const std::string& address, const std::string& ca, double seconds) {
  net::TlsConfig cfg;
  cfg.roots = Roots(ca);
  auto tls = net::TlsClientContext::New(cfg);
  if (!tls.ok()) return 1;
  auto host = net::SplitHostPort(address)->first;
  auto ctx = base::Context::Background();
  // User CPU time of this whole process, without system time or the server's own work: 2 s and
  // 500000 us give 2.5.
  auto user_seconds = [] {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6;
  };
  double user0 = user_seconds();
  auto start = Clock::now();
  // The cast turns fractional seconds into whole clock ticks, which a time point of this clock
  // needs; 0.5 is a valid argument.
  auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  int n = 0;
  while (Clock::now() < end) {
    auto raw = net::DialTcp(ctx, address);
    if (!raw.ok()) {
      fmt::print(stderr, "{}\n", raw.status());
      return 1;
    }
    auto conn = (*tls)->Handshake(ctx, std::move(*raw), host);
    if (!conn.ok()) {
      fmt::print(stderr, "{}\n", conn.status());
      return 1;
    }
    (*conn)->Close();
    ++n;
  }
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  double user = user_seconds() - user0;
  // 1000 handshakes in 2 s of wall time and 0.5 s of user time print as 500/s and 2000 per user
  // second. The check avoids dividing by zero when no user time was recorded.
  fmt::print("ours handshakes: {} in {:.2f} s = {:.0f} handshakes/s; {:.0f} handshakes/user sec\n", n, secs, n / secs,
             user > 0 ? n / user : 0.0);
  return 0;
}

}  // namespace

// Each mode needs exactly three arguments after its name. Anything else prints the usage and
// returns 2, apart from the 1 of a failed run.
int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "keepalive") return KeepAlive(argv[2], argv[3], std::atoi(argv[4]));
  if (argc == 5 && std::string(argv[1]) == "handshake") return Handshakes(argv[2], argv[3], std::atof(argv[4]));
  std::fprintf(stderr, "usage: %s keepalive <url> <ca.pem> <n> | handshake <host:port> <ca.pem> <seconds>\n", argv[0]);
  return 2;
}
