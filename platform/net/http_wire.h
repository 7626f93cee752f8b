// HTTP/1.1 wire format: request heads, response heads, body framing and chunked decoding.
//
// Used by the client transport and by the CONNECT tunnel; kept apart so that it can be fuzzed
// on its own. Everything here is bounded: heads by max_bytes, chunk-size lines by 4 KiB, chunk
// sizes by 2^60 (larger is an overflow error), trailers by max_bytes.
//
// Thread safety: values and pure functions.
#ifndef PLATFORM_NET_HTTP_WIRE_H_
#define PLATFORM_NET_HTTP_WIRE_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "absl/status/statusor.h"
#include "platform/net/http_client.h"

namespace net::wire {

struct ResponseHead {
  std::string proto;  // "HTTP/1.1"
  int proto_minor = 1;
  int status_code = 0;
  std::string status;  // "200 OK"
  Header header;
};

// Parses the response head at the start of data. Returns the number of bytes it took, or 0 when
// data does not yet hold a whole head (and is still under max_bytes).
absl::StatusOr<size_t> ParseResponseHead(std::string_view data, size_t max_bytes, ResponseHead* out);

struct Framing {
  enum Kind { kNone, kLength, kChunked, kUntilClose } kind = kNone;
  int64_t length = 0;  // for kLength
};
// How the body of a response to `method` is delimited.
absl::StatusOr<Framing> ResponseFraming(std::string_view method, const ResponseHead& head);

// The request line and headers (and the body) as written on the wire. Refuses invalid methods,
// header fields with CR/LF/NUL, control characters in the target and malformed Host values.
struct WriteOptions {
  std::string user_agent;
  bool close = false;  // ask the server to close after this response
  bool absolute_form = false;  // "GET http://host/path" (a request to a forward proxy)
};
absl::StatusOr<std::string> WriteRequest(const Request& req, const WriteOptions& opts);

// Incremental decoder of a chunked body.
class ChunkedDecoder {
 public:
  explicit ChunkedDecoder(size_t max_trailer_bytes = 1 << 20) : max_trailer_(max_trailer_bytes) {}
  // Consumes bytes from the front of `in` and writes up to `cap` payload bytes to `out`. Returns
  // the payload bytes written. Stops when `in` is used up, `out` is full or the body ended.
  absl::StatusOr<size_t> Decode(std::string_view& in, char* out, size_t cap);
  bool done() const { return state_ == kDone; }

 private:
  enum State { kSize, kSizeExt, kSizeLf, kData, kDataCr, kDataLf, kTrailer, kDone } state_ = kSize;
  uint64_t remaining_ = 0;
  size_t digits_ = 0;
  size_t line_len_ = 0;
  size_t trailer_bytes_ = 0;
  size_t max_trailer_;
  bool trailer_line_empty_ = true;
};

// Go's httputil.DumpResponse text of a head plus body (status line, headers, blank line, body).
std::string DumpResponse(const ResponseHead& head, std::string_view body);

}  // namespace net::wire

#endif  // PLATFORM_NET_HTTP_WIRE_H_
