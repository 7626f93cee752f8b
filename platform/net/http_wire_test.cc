/*
 * Runs the wire code over tables of literal messages: response heads, framing choices, chunked
 * bodies and written requests. Framing rows go through ParseResponseHead first, so ResponseFraming
 * is tested on heads as the parser really leaves them. DecodeBytewise drives ChunkedDecoder one
 * byte at a time, which makes its state survive a pause after each byte. Error text is compared in
 * the head and chunk tables; the other tests only require that the call fails.
 */
#include "platform/net/http_wire.h"

#include <gtest/gtest.h>

#include "platform/base/status.h"

namespace net::wire {
namespace {

TEST(ResponseHeadTest, ParsesAndRefuses) {
  struct Case {
    std::string in;
    int want_code;        // 0: incomplete, -1: error
    std::string want_err;  // prefix
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nX-A:  v  \r\n\r\nhi", 200, ""},
      {"HTTP/1.0 404 Not Found\n\n", 404, ""},
      {"HTTP/1.1 204\r\n\r\n", 204, ""},
      {"HTTP/1.1 200 OK\r\nContent-Len", 0, ""},
      {"HTTP/1.1 200 OK\r\n", 0, ""},
      {"HTTX/1.1 200 OK\r\n\r\n", -1, "malformed HTTP version"},
      {"HTTP/2.0 200 OK\r\n\r\n", -1, "malformed HTTP version"},
      {"HTTP/1.1 2000 OK\r\n\r\n", -1, "malformed HTTP status code"},
      {"HTTP/1.1 099 OK\r\n\r\n", -1, "malformed HTTP status code"},
      {"HTTP/1.1 abc OK\r\n\r\n", -1, "malformed HTTP status code"},
      {"garbage\r\n\r\n", -1, "malformed HTTP response"},
      {"\r\n\r\n", -1, "malformed HTTP response"},
      {"HTTP/1.1 200 OK\r\nNo-Colon\r\n\r\n", -1, "malformed MIME header line"},
      {"HTTP/1.1 200 OK\r\nBad Name: x\r\n\r\n", -1, "malformed MIME header line"},
      {"HTTP/1.1 200 OK\r\nA: b\r\n folded\r\n\r\n", -1, "malformed MIME header: obsolete line folding"},
      {"HTTP/1.1 200 OK\r\nA: b\rc\r\n\r\n", -1, "malformed MIME header value"},
      {"HTTP/1.1 200 OK\r\nX: " + std::string(200, 'a') + "\r\n\r\n", -1, "net/http: server response headers exceeded 100 bytes"},
      {"HTTP/1.1 200 OK\r\nX: " + std::string(200, 'a'), -1, "net/http: server response headers exceeded 100 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.substr(0, 40));
    ResponseHead head;
    // The limit of 100 bytes is what the last two rows exceed: 17 bytes of status line, 3 of name
    // and 200 of value make 220 before the closing blank line. The unfinished head must fail too,
    // or a peer that never ends its head would be buffered without bound.
    auto n = ParseResponseHead(c.in, 100, &head);
    if (c.want_code == -1) {
      ASSERT_FALSE(n.ok());
      EXPECT_TRUE(base::Message(n.status()).starts_with(c.want_err)) << n.status();
    } else if (c.want_code == 0) {
      ASSERT_TRUE(n.ok()) << n.status();
      EXPECT_EQ(*n, 0u);
    } else {
      ASSERT_TRUE(n.ok()) << n.status();
      EXPECT_GT(*n, 0u);
      EXPECT_EQ(head.status_code, c.want_code);
    }
  }
  ResponseHead head;
  std::string in = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nX-A:  v  \r\n\r\nhi";
  // The count stops after the blank line, so the two body bytes stay with the caller.
  ASSERT_EQ(*ParseResponseHead(in, 1000, &head), in.size() - 2);
  EXPECT_EQ(head.status, "200 OK");
  EXPECT_EQ(head.header.Get("x-a"), "v");
}

// HEAD, 204, 304 and a successful CONNECT have no body whatever the headers say, and chunked wins
// in the row that also has a length of 5. Lengths 1 and 2 in one head give the body no single end,
// so they are an error.
TEST(FramingTest, FollowsMessageLengthRules) {
  struct Case {
    std::string method;
    std::string head;
    Framing::Kind kind;
    int64_t length;
    bool error;
  } cases[] = {
      {"GET", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n", Framing::kLength, 10, false},
      {"HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n", Framing::kNone, 0, false},
      {"GET", "HTTP/1.1 204 No Content\r\nContent-Length: 10\r\n\r\n", Framing::kNone, 0, false},
      {"GET", "HTTP/1.1 304 Not Modified\r\n\r\n", Framing::kNone, 0, false},
      {"CONNECT", "HTTP/1.1 200 Connection established\r\n\r\n", Framing::kNone, 0, false},
      {"GET", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n", Framing::kChunked, 0, false},
      {"GET", "HTTP/1.1 200 OK\r\n\r\n", Framing::kUntilClose, 0, false},
      {"GET", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n", Framing::kNone, 0, true},
      {"GET", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", Framing::kNone, 0, true},
      {"GET", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", Framing::kNone, 0, true},
      {"GET", "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999999\r\n\r\n", Framing::kNone, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    ResponseHead head;
    // Even the rows with a bad Content-Length must parse here; refusing them is the job of
    // ResponseFraming.
    ASSERT_TRUE(ParseResponseHead(c.head, 1000, &head).ok());
    auto f = ResponseFraming(c.method, head);
    ASSERT_EQ(!f.ok(), c.error) << (f.ok() ? "" : std::string(base::Message(f.status())));
    if (f.ok()) {
      EXPECT_EQ(f->kind, c.kind);
      if (c.kind == Framing::kLength) {
        EXPECT_EQ(f->length, c.length);
      }
    }
  }
}

// Feeds `in` one byte at a time (the hardest split) and returns the payload or the error.
absl::StatusOr<std::string> DecodeBytewise(const std::string& in, bool* done) {
  // A trailer limit of 64 bytes makes the row with 100 trailer bytes fail in the middle of its
  // line.
  ChunkedDecoder d(64);
  std::string out;
  for (char c : in) {
    std::string_view one(&c, 1);
    // One input byte carries at most one payload byte, so buf never fills.
    while (!one.empty()) {
      char buf[4];
      ASSIGN_OR_RETURN(size_t n, d.Decode(one, buf, sizeof buf));
      out.append(buf, n);
      // A finished decoder need not take the byte; without this exit the inner loop could spin for
      // ever.
      if (d.done()) break;
    }
  }
  *done = d.done();
  return out;
}

// A 1 with sixteen hex zeros is 2^64, one more than uint64_t holds, so size digits must be checked
// before they wrap. Input that ends after "hel" is no error: done stays false, and the reader has
// to treat that as truncation.
TEST(ChunkedTest, DecodesAndRefuses) {
  struct Case {
    std::string in, want;
    bool done;
    std::string err;
  } cases[] = {
      {"5\r\nhello\r\n6;ext=1\r\n world\r\n0\r\n\r\n", "hello world", true, ""},
      {"A\r\n0123456789\r\n0\r\nTrailer: x\r\n\r\n", "0123456789", true, ""},
      {"5\r\nhel", "hel", false, ""},
      {"FFFFFFFFFFFFFFFFFF\r\n", "", false, "http chunk length too large"},
      {"10000000000000000\r\n", "", false, "http chunk length too large"},
      {"zz\r\n", "", false, "invalid byte in chunk length"},
      {"\r\n", "", false, "invalid byte in chunk length"},
      {"5\r\nhelloXX", "hello", false, "malformed chunked encoding"},
      {"5\nhello", "", false, "invalid byte in chunk length"},
      {"0\r\n" + std::string(100, 'T'), "", false, "http: chunked trailer too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.substr(0, 30));
    bool done = false;
    auto out = DecodeBytewise(c.in, &done);
    if (!c.err.empty()) {
      ASSERT_FALSE(out.ok());
      EXPECT_EQ(base::Message(out.status()), c.err);
      // An error discards the payload decoded before it, so want is not compared in these rows.
      continue;
    }
    ASSERT_TRUE(out.ok()) << out.status();
    EXPECT_EQ(*out, c.want);
    EXPECT_EQ(done, c.done);
  }
}

TEST(WriteRequestTest, RefusesInjectionAndOwnsFraming) {
  auto req = Request::New("POST", "https://svc.example:8443/a%20b?x=1", "{}");
  ASSERT_TRUE(req.ok());
  req->header.Add("Authorization", "Bearer t");
  // Neither value may reach the wire: the length comes from the two-byte body and Host from the
  // URL. Two differing lengths would leave the end of the request open to interpretation.
  req->header.Add("Content-Length", "999");
  req->header.Add("Host", "evil.example");
  auto wire = WriteRequest(*req, WriteOptions{"ua/1"});
  ASSERT_TRUE(wire.ok());
  EXPECT_EQ(*wire,
            "POST /a%20b?x=1 HTTP/1.1\r\nHost: svc.example:8443\r\nUser-Agent: ua/1\r\n"
            "Authorization: Bearer t\r\nContent-Length: 2\r\n\r\n{}");

  // The value with a NUL is built with its length, 3, since a plain literal would stop at the v.
  std::pair<std::string, std::string> bad_headers[] = {
      {"X-A", "v\r\nInjected: 1"}, {"X-A", "v\nx"}, {"X-A", std::string("v\0x", 3)}, {"Bad Name", "v"}, {"X\r\nY", "v"}, {"", "v"}};
  for (const auto& [k, v] : bad_headers) {
    Request r = *req;
    r.header.Add(k, v);
    EXPECT_FALSE(WriteRequest(r, {}).ok()) << k;
  }
  Request r = *req;
  r.host = "svc.example\r\nX: y";
  EXPECT_FALSE(WriteRequest(r, {}).ok());
  r = *req;
  r.url.raw_query = "a=1 HTTP/1.1\r\nX: y";
  EXPECT_FALSE(WriteRequest(r, {}).ok());
  r = *req;
  // A space in the method would move the request line along and make /x the target.
  r.method = "GET /x";
  EXPECT_FALSE(WriteRequest(r, {}).ok());

  Request connect;
  connect.method = "CONNECT";
  connect.url.host = "10.0.0.1:443";
  connect.header.Add("Proxy-Authorization", "Basic dTpw");
  // CONNECT uses the authority as its target and again as Host; the empty user agent and body add
  // no header lines.
  EXPECT_EQ(*WriteRequest(connect, {}), "CONNECT 10.0.0.1:443 HTTP/1.1\r\nHost: 10.0.0.1:443\r\nProxy-Authorization: Basic dTpw\r\n\r\n");
}

}  // namespace
}  // namespace net::wire
