/*
 * Copies a text from left to right and replaces the values of secret-looking fields with a fixed
 * marker. At each position it tries three shapes: a quoted string that may be a JSON member name,
 * the word Bearer, and a bare name that may begin a name=value pair. Text that fits none of them
 * is copied unchanged. The helpers keep no state and only find where strings, spaces and names
 * end.
 */
#include "internal/controllers/cluster/cluster_events.h"

#include <array>
#include <cctype>

namespace clustercontroller {
namespace {

constexpr std::string_view kRedacted = "[redacted]";

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool SecretName(std::string_view name) {
  static constexpr std::array<std::string_view, 5> kWords = {"token", "assertion", "secret", "password",
                                                             "authorization"};
  std::string lower = Lower(name);
  // A word anywhere in the lowered name is enough, so "accessToken" and "token_type" both count as
  // secret.
  for (auto w : kWords) {
    if (lower.find(w) != std::string::npos) return true;
  }
  return false;
}

bool NameChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.'; }

// The end of the JSON string starting at `open` (one past its closing quote, or the text's end
// when it is cut off).
size_t StringEnd(std::string_view s, size_t open) {
  size_t i = open + 1;
  while (i < s.size()) {
    if (s[i] == '\\') {
      // An escape takes two characters, so \" does not close the string; a backslash at the very
      // end moves past the text and the size is returned.
      i += 2;
      continue;
    }
    if (s[i] == '"') return i + 1;
    ++i;
  }
  return s.size();
}

size_t SkipSpace(std::string_view s, size_t i) {
  while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  return i;
}

}  // namespace

std::string RedactSecrets(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] == '"') {
      size_t end = StringEnd(s, i);
      out.append(s.substr(i, end - i));
      size_t colon = SkipSpace(s, end);
      // The length check keeps end - i - 2 from wrapping when a lone quote ends the text.
      if (end - i >= 2 && SecretName(s.substr(i + 1, end - i - 2)) && colon < s.size() && s[colon] == ':') {
        size_t value = SkipSpace(s, colon + 1);
        if (value < s.size() && s[value] == '"') {
          out.append(s.substr(end, value - end));
          out += '"';
          out += kRedacted;
          // The closing quote is written even when the value was cut off.
          out += '"';
          i = StringEnd(s, value);
          continue;
        }
      }
      i = end;
      continue;
    }
    if (s.substr(i, 7) == "Bearer " || s.substr(i, 7) == "bearer ") {
      out.append(s.substr(i, 7));
      out += kRedacted;
      i += 7;
      while (i < s.size() && !std::isspace(static_cast<unsigned char>(s[i])) && s[i] != '"') ++i;
      continue;
    }
    if (NameChar(s[i]) && (i == 0 || !NameChar(s[i - 1]))) {
      size_t end = i;
      while (end < s.size() && NameChar(s[end])) ++end;
      if (end < s.size() && s[end] == '=' && SecretName(s.substr(i, end - i))) {
        out.append(s.substr(i, end - i + 1));
        out += kRedacted;
        i = end + 1;
        while (i < s.size() && s[i] != '&' && s[i] != '"' && !std::isspace(static_cast<unsigned char>(s[i]))) ++i;
        continue;
      }
      out.append(s.substr(i, end - i));
      i = end;
      continue;
    }
    out += s[i++];
  }
  return out;
}

}  // namespace clustercontroller
