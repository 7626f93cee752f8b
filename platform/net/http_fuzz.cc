// libFuzzer target: response heads, body framing, chunked bodies and URLs from arbitrary bytes.
// Built only with -DAA_FUZZ=ON and clang (see platform/net/CMakeLists.txt).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/net/http_wire.h"
#include "platform/net/url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto u = net::ParseUrl(in); u.ok()) {
    (void)u->String();
    (void)u->RequestUri();
    (void)u->Resolve("../a/./b?c#d");
  }
  net::wire::ResponseHead head;
  auto n = net::wire::ParseResponseHead(in, 4096, &head);
  if (!n.ok() || *n == 0) return 0;
  auto framing = net::wire::ResponseFraming(size % 2 ? "GET" : "HEAD", head);
  if (!framing.ok() || framing->kind != net::wire::Framing::kChunked) return 0;
  // Feed the body in pieces whose size comes from the input, into a small output buffer.
  net::wire::ChunkedDecoder decoder(1024);
  std::string_view body = in.substr(*n);
  size_t step = 1 + (size % 7);
  char out[5];
  for (size_t pos = 0; pos < body.size() && !decoder.done(); pos += step) {
    std::string_view piece = body.substr(pos, step);
    while (!piece.empty() && !decoder.done()) {
      if (!decoder.Decode(piece, out, sizeof out).ok()) return 0;
    }
  }
  return 0;
}
