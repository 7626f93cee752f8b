// libFuzzer target: no-proxy lists, destinations and IDNA from arbitrary bytes. The first line is
// the list, the second the destination "host:port". Built only with -DAA_FUZZ=ON and clang.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "extension-framework/pkg/proxy/proxy.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t nl = in.find('\n');
  std::string_view list = in.substr(0, nl);
  std::string_view dest = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
  proxy::NoProxyRules rules(list);
  if (auto hp = net::SplitHostPort(dest); hp.ok()) (void)rules.Bypass(hp->first, hp->second);
  (void)proxy::IdnaToAscii(dest);
  proxy::ProxyConnConfig cfg;
  cfg.URL = std::make_shared<net::Url>();
  cfg.URL->scheme = "http";
  cfg.URL->host = "proxy.example:3128";
  cfg.NoProxy = std::string(list);
  auto select = cfg.GetProxyURL();
  if (auto u = net::ParseUrl("https://" + std::string(dest)); u.ok()) {
    net::Request req;
    req.url = *u;
    (void)select(req);
  }
  return 0;
}
