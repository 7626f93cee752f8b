/*
 * Converts between HTTP/1.x bytes and structures without touching a socket. For a reply, the
 * caller passes its buffer to ParseResponseHead until it reports a complete head, asks
 * ResponseFraming how the body is delimited, and feeds a chunked body to ChunkedDecoder.
 * WriteRequest goes the other way and returns the whole request as one string, or an error and no
 * bytes. Only the decoder keeps state between calls; the other functions depend on their arguments
 * alone.
 */
#include "platform/net/http_wire.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "platform/base/status.h"

namespace net::wire {

namespace {

// Takes an unsigned char because std::isalnum is undefined for negative values, which a plain char
// above 0x7f can have.
bool IsTokenChar(unsigned char c) {
  if (std::isalnum(c)) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+': case '-':
    case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
  }
  return false;
}

bool IsToken(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return IsTokenChar(c); }); }

// Strips spaces and tabs only. A stray CR or NUL stays in the view, where the callers' later
// checks can find it. The result points into the caller's buffer.
std::string_view TrimOws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool EqualFold(std::string_view a, std::string_view b) {
  // Comparing the sizes first is what allows the three-iterator std::equal, which would otherwise
  // read past the end of a shorter b.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// An empty string passes, so WriteRequest tests for an empty host before it calls this.
bool ValidHostHeader(std::string_view h) {
  // Letters, digits, and the characters of IPv6 literals, ports, IDNA and sub-delimiters; never
  // blanks, slashes or anything that ends a line.
  return std::all_of(h.begin(), h.end(), [](char c) {
    unsigned char u = static_cast<unsigned char>(c);
    return std::isalnum(u) || u >= 0x80 || std::string_view("-._~:[]%!$&'()*+,;=").find(c) != std::string_view::npos;
  });
}

bool HasControlOrSpace(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; });
}

}  // namespace

// Returns the length of the head including its blank line, or 0 when more data is needed. Each
// call scans from the start, so the caller passes the whole buffer again each time. *out is
// written only on success.
absl::StatusOr<size_t> ParseResponseHead(std::string_view data, size_t max_bytes, ResponseHead* out) {
  // Find the end of the head: an empty line (CRLF or bare LF line ends).
  size_t end = std::string_view::npos;
  size_t line_start = 0;
  for (size_t i = 0; i < data.size(); ++i) {
    if (data[i] != '\n') continue;
    std::string_view line = data.substr(line_start, i - line_start);
    if (line.empty() || line == "\r") {
      // A blank line at offset 0 means there is no status line at all; accepting it as the end
      // would leave nothing to parse.
      if (line_start == 0) return base::Error("malformed HTTP response: empty status line");
      end = i + 1;
      break;
    }
    line_start = i + 1;
  }
  if (end == std::string_view::npos) {
    // With a limit of 2048, 2048 bytes without a blank line still ask for more, and 2049 fail.
    // This bounds what a peer can make the caller buffer.
    if (data.size() > max_bytes) return base::Errorf("net/http: server response headers exceeded {} bytes; aborted", max_bytes);
    return size_t{0};
  }
  // Needed as well as the check above: a head that is too long may arrive complete in a single
  // read.
  if (end > max_bytes) return base::Errorf("net/http: server response headers exceeded {} bytes; aborted", max_bytes);

  ResponseHead head;
  std::string_view rest = data.substr(0, end);
  // Requires a line feed in rest. That holds because rest ends with the blank line found above and
  // the header loop stops on that line.
  auto next_line = [&rest]() {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
  };
  std::string_view status_line = next_line();
  size_t sp = status_line.find(' ');
  if (sp == std::string_view::npos) return base::Errorf("malformed HTTP response \"{}\"", status_line.substr(0, 64));
  std::string_view proto = status_line.substr(0, sp);
  // Exactly seven fixed characters and one digit, so "HTTP/1.1" passes while "HTTP/2" and
  // "HTTP/1.10" do not.
  if (proto.size() != 8 || !proto.starts_with("HTTP/1.") || !std::isdigit(static_cast<unsigned char>(proto[7]))) {
    return base::Errorf("malformed HTTP version \"{}\"", proto.substr(0, 64));
  }
  head.proto = std::string(proto);
  head.proto_minor = proto[7] - '0';
  std::string_view status = TrimOws(status_line.substr(sp + 1));
  std::string_view code = status.substr(0, status.find(' '));
  int c = 0;
  // from_chars stops at the first non-digit without an error, so "20x" gives 20. Such a value has
  // at most two digits and falls to the c < 100 test. The size test comes first, so the three
  // characters read are known to exist.
  if (code.size() != 3 || std::from_chars(code.data(), code.data() + 3, c).ec != std::errc() || c < 100) {
    return base::Errorf("malformed HTTP status code \"{}\"", code.substr(0, 64));
  }
  if (std::any_of(status.begin(), status.end(), [](char ch) { return ch == '\r' || ch == '\0'; })) {
    return base::Error("malformed HTTP status line");
  }
  head.status_code = c;
  head.status = std::string(status);
  for (;;) {
    std::string_view line = next_line();
    if (line.empty()) break;
    if (line[0] == ' ' || line[0] == '\t') return base::Error("malformed MIME header: obsolete line folding");
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return base::Errorf("malformed MIME header line: {}", line.substr(0, 64));
    std::string_view name = line.substr(0, colon);
    // A blank between the name and the colon fails here too, since a space is not a token
    // character.
    if (!IsToken(name)) return base::Errorf("malformed MIME header line: {}", line.substr(0, 64));
    std::string_view value = TrimOws(line.substr(colon + 1));
    if (std::any_of(value.begin(), value.end(), [](char ch) { return ch == '\r' || ch == '\0'; })) {
      return base::Errorf("malformed MIME header value for {}", name);
    }
    head.header.Add(name, value);
  }
  *out = std::move(head);
  return end;
}

// The order decides which rule wins: replies that have no body come first, then chunked coding,
// then Content-Length, then reading until close. A HEAD reply with Content-Length: 10 therefore
// has no body to wait for.
absl::StatusOr<Framing> ResponseFraming(std::string_view method, const ResponseHead& head) {
  Framing f;
  int code = head.status_code;
  if (method == "HEAD" || (code >= 100 && code < 200) || code == 204 || code == 304 ||
      (method == "CONNECT" && code >= 200 && code < 300)) {
    return f;
  }
  std::vector<std::string> te = head.header.Values("Transfer-Encoding");
  if (!te.empty()) {
    if (head.proto_minor == 0) {
      // HTTP/1.0 has no chunked coding; such a header is ignored as Go does.
    } else {
      // Repeated headers are joined before the comparison, so two "chunked" lines become
      // "chunked,chunked" and are refused, as is "gzip, chunked".
      std::string all;
      for (const auto& v : te) {
        if (!all.empty()) all += ',';
        all += v;
      }
      if (!EqualFold(TrimOws(all), "chunked")) return base::Errorf("unsupported transfer encoding: \"{}\"", all);
      f.kind = Framing::kChunked;
      return f;
    }
  }
  std::vector<std::string> cl = head.header.Values("Content-Length");
  if (!cl.empty()) {
    std::string_view first = TrimOws(cl[0]);
    // Repeats are tolerated when they agree: 10 and 10 pass, 10 and 11 fail, because the end of
    // the body would then be ambiguous.
    for (const auto& v : cl) {
      if (TrimOws(v) != first) return base::Errorf("http: message cannot contain multiple Content-Length headers; got {}", cl.size());
    }
    int64_t n = -1;
    // The digit test rejects "-5" and "+5" before conversion; from_chars then reports values that
    // do not fit into 64 signed bits.
    if (first.empty() || !std::all_of(first.begin(), first.end(), [](char ch) { return ch >= '0' && ch <= '9'; }) ||
        std::from_chars(first.data(), first.data() + first.size(), n).ec != std::errc()) {
      return base::Errorf("bad Content-Length \"{}\"", first.substr(0, 32));
    }
    f.kind = n == 0 ? Framing::kNone : Framing::kLength;
    f.length = n;
    return f;
  }
  f.kind = Framing::kUntilClose;
  return f;
}

// Everything is validated before the first byte is put together, so a caller never holds part of a
// refused request.
absl::StatusOr<std::string> WriteRequest(const Request& req, const WriteOptions& opts) {
  if (!IsToken(req.method)) return base::Errorf("net/http: invalid method \"{}\"", req.method.substr(0, 32));
  std::string host = req.host.empty() ? req.url.host : req.host;
  if (host.empty()) return base::Error("http: no Host in request URL");
  if (!ValidHostHeader(host)) return base::Error("http: invalid Host header");
  std::string target;
  if (req.method == "CONNECT" && req.url.path.empty()) {
    target = req.url.host;
  } else if (opts.absolute_form) {
    target = req.url.scheme + "://" + req.url.host + req.url.RequestUri();
  } else {
    target = req.url.RequestUri();
  }
  if (HasControlOrSpace(target)) return base::Error("net/http: can't write control character in Request.URL");
  for (const auto& [name, value] : req.header.fields()) {
    if (!ValidHeaderField(name, value)) return base::Errorf("net/http: invalid header field name or value for \"{}\"", name.substr(0, 64));
  }
  std::string out;
  out.reserve(256 + req.body.size());
  out += req.method;
  out += ' ';
  out += target;
  out += " HTTP/1.1\r\nHost: ";
  out += host;
  out += "\r\n";
  // A caller's empty User-Agent counts as present, so the default is not added here, and the loop
  // below skips the empty one: the request then carries none.
  if (!req.header.Has("User-Agent") && !opts.user_agent.empty()) {
    out += "User-Agent: ";
    out += opts.user_agent;
    out += "\r\n";
  }
  for (const auto& [name, value] : req.header.fields()) {
    // Framing and the Host are the transport's; a caller's copy could contradict them.
    if (EqualFold(name, "Host") || EqualFold(name, "Content-Length") || EqualFold(name, "Transfer-Encoding") ||
        EqualFold(name, "Connection") || (EqualFold(name, "User-Agent") && value.empty())) {
      continue;
    }
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  // These methods announce a length even for an empty body, giving "Content-Length: 0"; a GET
  // without a body gets no such header.
  bool body_method = req.method == "POST" || req.method == "PUT" || req.method == "PATCH";
  if (!req.body.empty() || body_method) {
    out += "Content-Length: ";
    out += std::to_string(req.body.size());
    out += "\r\n";
  }
  if (opts.close) out += "Connection: close\r\n";
  out += "\r\n";
  out += req.body;
  return out;
}

// Consumes from the front of in and returns the number of body bytes written to out. Calls may
// split the input anywhere, as the position is kept in the members. For "5\r\nhello\r\n0\r\n\r\n"
// with cap 2, the first call returns 2 and leaves "llo" and the rest in in.
absl::StatusOr<size_t> ChunkedDecoder::Decode(std::string_view& in, char* out, size_t cap) {
  size_t produced = 0;
  while (!in.empty() && state_ != kDone) {
    char c = in.front();
    switch (state_) {
      case kSize: {
        int v = -1;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        if (v >= 0) {
          // Tested before the shift so that no bits are lost: fifteen F digits fill 60 bits and
          // the sixteenth is refused. The digit count also stops long runs of leading zeros, at
          // the seventeenth digit.
          if (remaining_ >> 56 != 0 || ++digits_ > 16) return base::Error("http chunk length too large");
          remaining_ = remaining_ << 4 | static_cast<uint64_t>(v);
          in.remove_prefix(1);
          break;
        }
        if (digits_ == 0) return base::Error("invalid byte in chunk length");
        if (c == ';' || c == ' ' || c == '\t') {
          state_ = kSizeExt;
          // The character is not consumed here; kSizeExt looks at it again. Starting from digits_
          // makes the 4096 limit cover the digits as well.
          line_len_ = digits_;
          break;
        }
        if (c == '\r') {
          state_ = kSizeLf;
          in.remove_prefix(1);
          break;
        }
        return base::Error("invalid byte in chunk length");
      }
      case kSizeExt:
        if (c == '\r') {
          state_ = kSizeLf;
        } else if (c == '\n' || ++line_len_ > 4096) {
          return base::Error("malformed chunk extension");
        }
        in.remove_prefix(1);
        break;
      case kSizeLf:
        if (c != '\n') return base::Error("malformed chunked encoding");
        in.remove_prefix(1);
        digits_ = 0;
        // A size of 0 marks the last chunk. The trailer line starts out as empty, so a blank line
        // right after it ends the body.
        if (remaining_ == 0) {
          state_ = kTrailer;
          trailer_line_empty_ = true;
        } else {
          state_ = kData;
        }
        break;
      case kData: {
        // Matters for a call with cap 0 that starts inside a chunk; otherwise the check at the end
        // of the loop has already returned.
        if (produced == cap) return produced;
        size_t k = std::min<uint64_t>({remaining_, in.size(), cap - produced});
        std::copy_n(in.data(), k, out + produced);
        produced += k;
        remaining_ -= k;
        in.remove_prefix(k);
        if (remaining_ == 0) state_ = kDataCr;
        break;
      }
      case kDataCr:
        if (c != '\r') return base::Error("malformed chunked encoding");
        state_ = kDataLf;
        in.remove_prefix(1);
        break;
      case kDataLf:
        if (c != '\n') return base::Error("malformed chunked encoding");
        state_ = kSize;
        in.remove_prefix(1);
        break;
      case kTrailer:
        // Trailer fields are read and dropped; an empty line ends the body.
        in.remove_prefix(1);
        // Counts all trailer bytes, line ends included, so many short lines reach the limit just
        // as one long line does.
        if (++trailer_bytes_ > max_trailer_) return base::Error("http: chunked trailer too large");
        if (c == '\n') {
          if (trailer_line_empty_) {
            state_ = kDone;
          }
          trailer_line_empty_ = true;
        } else if (c != '\r') {
          trailer_line_empty_ = false;
        }
        break;
      case kDone:
        break;
    }
    // Returns only when output is full and more data is due. If a chunk ends exactly at cap, the
    // loop goes on through its line end and the next size, so the final chunk can be recognised in
    // the same call.
    if (state_ == kData && produced == cap) return produced;
  }
  return produced;
}

// Writes the fields as stored and appends the body as given. Framing headers are not adjusted, so
// a decoded chunked body still follows its Transfer-Encoding line.
std::string DumpResponse(const ResponseHead& head, std::string_view body) {
  std::string out = head.proto + " " + head.status + "\r\n";
  for (const auto& [name, value] : head.header.fields()) {
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  out += "\r\n";
  out += body;
  return out;
}

}  // namespace net::wire
