/*
 * Parses a single JSON document into an nlohmann value by recursive descent, from memory or from a
 * source that is read chunk by chunk. Both modes share one pair of pointers, p_ and end_; when
 * they meet, Refill fetches the next chunk, so the parsing code need not know where its bytes come
 * from. Value picks the parser by the first byte and calls itself for nested values. Failures come
 * back as a status with a byte offset. A failed read first looks like the end of input and is then
 * reported in place of the syntax error it causes.
 */
#include "platform/kube/json_reader.h"

#include <charconv>
#include <cstring>
#include <string>

#include "platform/base/status.h"

namespace kube {
namespace {

using nlohmann::json;

// Bounds the recursion of Value and with it the stack. The outermost value has depth 0, so 1001
// nested empty arrays are accepted and one more is refused.
constexpr int kMaxDepth = 1000;
// Size of the buffer handed to the source, and so the largest number of bytes one read may
// deliver.
constexpr size_t kChunk = 64 * 1024;

class Reader {
 public:
  // Text is not copied, so it must outlive the reader, as must the source. In stream mode p_ and
  // end_ start equal, which makes the first Peek fetch a chunk. They point into buf_, so buf_ must
  // not be resized after this.
  Reader(const ByteSource* source, std::string_view text) : source_(source) {
    if (!source_) {
      p_ = text.data();
      end_ = text.data() + text.size();
    } else {
      buf_.resize(kChunk);
      p_ = end_ = buf_.data();
    }
  }

  absl::StatusOr<json> Document() {
    json out;
    RETURN_IF_ERROR(Value(out, 0));
    RETURN_IF_ERROR(SkipSpace());
    // AtEnd asks the source for more, so stray data is also found when it arrives in a later
    // chunk.
    if (!AtEnd()) return Syntax("unexpected data after the value");
    // A read that fails after a complete value passes for a normal end. Without this check, a
    // broken stream such as "1" followed by an error would return 1.
    if (!io_error_.ok()) return io_error_;
    return out;
  }

 private:
  // ---- input ----
  bool Refill() {
    // Once the source has ended or failed, it is not called again.
    if (!source_ || eof_) return false;
    // Called when the current chunk is used up, so this adds its whole length. It must happen
    // before p_ is reset, or offsets in errors would be wrong.
    consumed_ += static_cast<size_t>(p_ - buf_.data());
    for (;;) {
      auto n = (*source_)(buf_.data(), buf_.size());
      if (!n.ok()) {
        io_error_ = n.status();
        eof_ = true;
        p_ = end_ = buf_.data();
        return false;
      }
      // Zero bytes mean the end of the source. Resetting p_ to the buffer's start keeps the offset
      // right, since the last chunk is already in consumed_.
      if (*n == 0) {
        eof_ = true;
        p_ = end_ = buf_.data();
        return false;
      }
      p_ = buf_.data();
      end_ = p_ + *n;
      return true;
    }
  }
  bool AtEnd() { return p_ == end_ && !Refill(); }
  // The next byte without taking it; -1 at the end.
  int Peek() {
    if (p_ == end_ && !Refill()) return -1;
    // The cast keeps bytes from 0x80 up positive; otherwise byte 0xFF could be taken for the -1
    // that marks the end.
    return static_cast<unsigned char>(*p_);
  }
  int Next() {
    int c = Peek();
    if (c >= 0) ++p_;
    return c;
  }

  absl::Status Syntax(std::string_view what) {
    // The read error is the real cause; the syntax error is just what the cut-off input looks
    // like.
    if (!io_error_.ok()) return io_error_;
    // The offset is where reading stands. After a check with Peek it is the offending byte itself,
    // after Next it is one further: "[1 2]" reports byte 4, though the 2 is at byte 3.
    size_t at = source_ ? consumed_ + static_cast<size_t>(p_ - buf_.data()) : static_cast<size_t>(p_ - start_);
    return base::Errorf("syntax error at byte {}: {}", at, what);
  }

  absl::Status SkipSpace() {
    for (;;) {
      while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
      // Whitespace may run across chunks, so the loop goes on after a refill. The result is OK
      // even on a failed read, which surfaces later through Syntax or Document.
      if (p_ < end_ || !Refill()) return absl::OkStatus();
    }
  }

  // Value has just peeked at the first letter, so the whole word is matched here. At the end of
  // input Next gives -1, which equals no letter.
  absl::Status Expect(std::string_view word) {
    for (char w : word)
      if (Next() != static_cast<unsigned char>(w)) return Syntax("invalid literal");
    return absl::OkStatus();
  }

  // ---- values ----
  absl::Status Value(json& out, int depth) {
    if (depth > kMaxDepth) return Syntax("nesting too deep");
    RETURN_IF_ERROR(SkipSpace());
    int c = Peek();
    switch (c) {
      case '{': {
        ++p_;
        out = json::object();
        auto& obj = out.get_ref<json::object_t&>();
        RETURN_IF_ERROR(SkipSpace());
        // An empty object is accepted just here. After a comma a key must follow, so {"a":1,} is
        // an error.
        if (Peek() == '}') {
          ++p_;
          return absl::OkStatus();
        }
        for (;;) {
          RETURN_IF_ERROR(SkipSpace());
          if (Next() != '"') return Syntax("expected a string key");
          std::string key;
          RETURN_IF_ERROR(String(key));
          RETURN_IF_ERROR(SkipSpace());
          if (Next() != ':') return Syntax("expected ':' after an object key");
          json v;
          RETURN_IF_ERROR(Value(v, depth + 1));
          // A repeated key replaces the earlier value: {"a":1,"a":2} gives a = 2.
          obj.insert_or_assign(std::move(key), std::move(v));
          RETURN_IF_ERROR(SkipSpace());
          int d = Next();
          if (d == '}') return absl::OkStatus();
          if (d != ',') return Syntax("expected ',' or '}' in an object");
        }
      }
      case '[': {
        ++p_;
        out = json::array();
        auto& arr = out.get_ref<json::array_t&>();
        RETURN_IF_ERROR(SkipSpace());
        if (Peek() == ']') {
          ++p_;
          return absl::OkStatus();
        }
        for (;;) {
          // The element is parsed in place. The reference from back() stays valid because deeper
          // calls fill that element and do not grow this array.
          arr.emplace_back();
          RETURN_IF_ERROR(Value(arr.back(), depth + 1));
          RETURN_IF_ERROR(SkipSpace());
          int d = Next();
          if (d == ']') return absl::OkStatus();
          if (d != ',') return Syntax("expected ',' or ']' in an array");
        }
      }
      case '"': {
        ++p_;
        std::string s;
        RETURN_IF_ERROR(String(s));
        out = std::move(s);
        return absl::OkStatus();
      }
      case 't':
        RETURN_IF_ERROR(Expect("true"));
        out = true;
        return absl::OkStatus();
      case 'f':
        RETURN_IF_ERROR(Expect("false"));
        out = false;
        return absl::OkStatus();
      case 'n':
        RETURN_IF_ERROR(Expect("null"));
        out = nullptr;
        return absl::OkStatus();
      // Reached for empty or all-blank input too, so a document must hold a value.
      case -1:
        return Syntax("unexpected end of input");
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return Number(out);
        return Syntax("unexpected character");
    }
  }

  absl::Status Number(json& out) {
    std::string text;
    // Collects every character that could belong to a number and checks the grammar afterwards;
    // the copy lets a number span two chunks. The test c > 0 rules out the end marker and also a
    // zero byte, which strchr would find as the string's terminator.
    for (int c = Peek(); c > 0 && (std::strchr("+-.eE", c) != nullptr || (c >= '0' && c <= '9')); c = Peek()) {
      text.push_back(static_cast<char>(c));
      ++p_;
      // Keeps a stream of endless digits from growing the copy without limit; 512 characters are
      // still accepted.
      if (text.size() > 512) return Syntax("number too long");
    }
    // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
    size_t i = 0;
    auto digits = [&] {
      size_t s = i;
      while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
      return i - s;
    };
    if (i < text.size() && text[i] == '-') ++i;
    size_t int_start = i;
    size_t n = digits();
    // Refuses a missing integer part and leading zeros: "-" has n = 0, and "-01" has n = 2 with a
    // '0' at int_start. A lone "0" passes.
    if (n == 0 || (n > 1 && text[int_start] == '0')) return Syntax("invalid number");
    bool is_float = false;
    if (i < text.size() && text[i] == '.') {
      ++i;
      if (digits() == 0) return Syntax("invalid number");
      is_float = true;
    }
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
      ++i;
      if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
      if (digits() == 0) return Syntax("invalid number");
      is_float = true;
    }
    // Catches leftovers the loop above let in: for "1-2" the grammar stops at i = 1 while the size
    // is 3.
    if (i != text.size()) return Syntax("invalid number");
    const char* b = text.data();
    const char* e = text.data() + text.size();
    // Integers stay exact where 64 bits can hold them. One that overflows, such as
    // 18446744073709551616, falls through and becomes a double.
    if (!is_float) {
      if (text[0] == '-') {
        int64_t v;
        if (auto r = std::from_chars(b, e, v); r.ec == std::errc() && r.ptr == e) {
          out = v;
          return absl::OkStatus();
        }
      } else {
        uint64_t v;
        if (auto r = std::from_chars(b, e, v); r.ec == std::errc() && r.ptr == e) {
          // Values that fit are stored as signed, so 5 and -5 have the same JSON number type; just
          // those from 9223372036854775808 up are stored as unsigned.
          if (v <= static_cast<uint64_t>(INT64_MAX))
            out = static_cast<int64_t>(v);
          else
            out = v;
          return absl::OkStatus();
        }
      }
    }
    double d;
    auto r = std::from_chars(b, e, d);
    // A number too large for a double, such as 1e400, is an error and does not become infinity.
    if (r.ec != std::errc() || r.ptr != e) return Syntax("number out of range");
    out = d;
    return absl::OkStatus();
  }

  // Splits a code point into groups of six bits behind a lead byte that tells the length: 0x20AC
  // becomes E2 82 AC. It does no checks; the caller has already ruled out lone surrogates.
  static void AppendUtf8(std::string& s, uint32_t cp) {
    if (cp < 0x80) {
      s.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      s.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      s.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      s.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      s.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      s.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      s.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  // Reads exactly four digits, most significant first: "00e9" gives 14 * 16 + 9 = 233. The end of
  // input matches no digit range and so fails as well.
  absl::StatusOr<uint32_t> Hex4() {
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      int c = Next();
      int d;
      if (c >= '0' && c <= '9') d = c - '0';
      else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
      else return Syntax("invalid \\u escape");
      v = v * 16 + static_cast<uint32_t>(d);
    }
    return v;
  }

  // After the opening quote. Copies runs of plain bytes at once; checks UTF-8 as it goes.
  absl::Status String(std::string& s) {
    for (;;) {
      const char* run = p_;
      while (p_ < end_) {
        unsigned char c = static_cast<unsigned char>(*p_);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++p_;
      }
      // The run must be copied before Peek, because a refill overwrites the buffer that run points
      // into.
      s.append(run, static_cast<size_t>(p_ - run));
      int c = Peek();
      if (c < 0) return Syntax("unterminated string");
      if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') continue;  // the run only reached the buffer's end
      if (c == '"') {
        ++p_;
        return absl::OkStatus();
      }
      if (c < 0x20) return Syntax("control character in a string");
      if (c == '\\') {
        ++p_;
        int e = Next();
        switch (e) {
          case '"': s.push_back('"'); break;
          case '\\': s.push_back('\\'); break;
          case '/': s.push_back('/'); break;
          case 'b': s.push_back('\b'); break;
          case 'f': s.push_back('\f'); break;
          case 'n': s.push_back('\n'); break;
          case 'r': s.push_back('\r'); break;
          case 't': s.push_back('\t'); break;
          case 'u': {
            ASSIGN_OR_RETURN(uint32_t cp, Hex4());
            if (cp >= 0xD800 && cp <= 0xDBFF) {
              if (Next() != '\\' || Next() != 'u') return Syntax("unpaired surrogate in \\u escape");
              ASSIGN_OR_RETURN(uint32_t lo, Hex4());
              if (lo < 0xDC00 || lo > 0xDFFF) return Syntax("unpaired surrogate in \\u escape");
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
              return Syntax("unpaired surrogate in \\u escape");
            }
            AppendUtf8(s, cp);
            break;
          }
          default:
            return Syntax("invalid escape in a string");
        }
        continue;
      }
      // A multi-byte UTF-8 sequence: check it (overlong forms, surrogates and range included).
      int lead = Next();
      // The lead byte fixes how many bytes follow and gives the top bits. 0xC0 and 0xC1 could just
      // start overlong forms, and 0xF5 and above would exceed 0x10FFFF, so they are refused at
      // once.
      int len;
      uint32_t cp;
      if (lead >= 0xC2 && lead <= 0xDF) len = 1, cp = lead & 0x1F;
      else if (lead >= 0xE0 && lead <= 0xEF) len = 2, cp = lead & 0x0F;
      else if (lead >= 0xF0 && lead <= 0xF4) len = 3, cp = lead & 0x07;
      else return Syntax("invalid UTF-8 in a string");
      s.push_back(static_cast<char>(lead));
      for (int k = 0; k < len; ++k) {
        int cont = Next();
        // Also catches the end of input, since -1 is below 0x80. Using Next lets a sequence
        // continue in the next chunk.
        if (cont < 0x80 || cont > 0xBF) return Syntax("invalid UTF-8 in a string");
        cp = (cp << 6) | static_cast<uint32_t>(cont & 0x3F);
        s.push_back(static_cast<char>(cont));
      }
      // Two-byte forms need no check, as lead 0xC2 already starts at 0x80. E0 80 80 decodes to 0
      // and is overlong; ED A0 80 decodes to the surrogate 0xD800.
      if ((len == 2 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (len == 3 && (cp < 0x10000 || cp > 0x10FFFF)))
        return Syntax("invalid UTF-8 in a string");
    }
  }

  const ByteSource* source_;
  std::string buf_;
  // Used in text mode alone, as the zero point for error offsets.
  const char* start_ = nullptr;
  const char* p_ = nullptr;
  const char* end_ = nullptr;
  // Bytes in the chunks before the current one; adding the position in buf_ gives the offset in
  // the whole stream.
  size_t consumed_ = 0;
  bool eof_ = false;
  absl::Status io_error_;

 public:
  // In text mode, call this before Document, while p_ is still at the first byte; Syntax subtracts
  // start_ from p_.
  void MarkStart() { start_ = p_; }
};

}  // namespace

absl::StatusOr<json> ParseJson(std::string_view text) {
  Reader r(nullptr, text);
  r.MarkStart();
  return r.Document();
}

absl::StatusOr<json> ParseJsonStream(const ByteSource& source) {
  // No MarkStart here, because stream offsets come from consumed_. Document reads on to the end of
  // the source, so a source holds one document and nothing but whitespace after it.
  Reader r(&source, {});
  return r.Document();
}

}  // namespace kube
