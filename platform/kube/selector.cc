/*
 * Parses label and field selectors from text or JSON and tests JSON objects against them. For
 * labels, a Lexer splits the text into tokens, LabelSelector::Parse reads one requirement at a
 * time, and MakeRequirement validates and normalises each, as it also does for FromJson. Field
 * selectors have a separate parser with backslash escapes and no lexer. In both kinds all
 * requirements must hold, so a selector without requirements matches everything. The validators
 * return an empty string for valid input and a reason otherwise.
 */
#include "platform/kube/selector.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "platform/base/status.h"

namespace kube {
namespace {

using nlohmann::json;

bool IsAlnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

// [A-Za-z0-9]([-A-Za-z0-9_.]*[A-Za-z0-9])?, at most 63 characters.
std::string ValidateName(std::string_view s, std::string_view what) {
  // This must precede the front() and back() calls below, which are undefined on an empty view.
  if (s.empty()) return fmt::format("{} must be non-empty", what);
  if (s.size() > 63) return fmt::format("{} must be no more than 63 characters", what);
  if (!IsAlnum(s.front()) || !IsAlnum(s.back())) {
    return fmt::format("{} must consist of alphanumeric characters, '-', '_' or '.', and must start and end with an alphanumeric character", what);
  }
  for (char c : s) {
    if (!IsAlnum(c) && c != '-' && c != '_' && c != '.') {
      return fmt::format("{} must consist of alphanumeric characters, '-', '_' or '.', and must start and end with an alphanumeric character", what);
    }
  }
  return "";
}

// A DNS-1123 subdomain: lower-case labels of [a-z0-9-] joined by '.', at most 253 characters.
std::string ValidateDnsSubdomain(std::string_view s) {
  if (s.empty()) return "prefix part must be non-empty";
  if (s.size() > 253) return "prefix part must be no more than 253 characters";
  auto ok_char = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.'; };
  auto ok_end = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  // The last three searches apply the end rule to each label between dots: "a..b" has an empty
  // label, "a.-b" has one that starts with '-', and "a-.b" has one that ends with it. Checking
  // just the two ends of the whole string would let these through.
  if (!ok_end(s.front()) || !ok_end(s.back()) || !std::all_of(s.begin(), s.end(), ok_char) ||
      s.find("..") != std::string_view::npos || s.find(".-") != std::string_view::npos ||
      s.find("-.") != std::string_view::npos) {
    return "prefix part a lowercase RFC 1123 subdomain must consist of lower case alphanumeric characters, '-' or '.', and must start and end with an alphanumeric character";
  }
  return "";
}

// "in" and "notin" get their own kinds because they are operators after a key, yet the parser also
// accepts them as ordinary values.
enum class Tok { kEnd, kIdent, kIn, kNotIn, kNot, kEq, kDoubleEq, kNotEq, kOpen, kClose, kComma };

struct Token {
  Tok kind;
  std::string text;
};

// Splits selector text into tokens on demand. It keeps a view, so the text must outlive the lexer.
// Once the input is used up, each further call returns kEnd again.
class Lexer {
 public:
  explicit Lexer(std::string_view s) : s_(s) {}
  Token Next() {
    while (pos_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[pos_]))) ++pos_;
    if (pos_ >= s_.size()) return {Tok::kEnd, ""};
    char c = s_[pos_];
    // Looks one character ahead without moving, so "!=" and "==" are taken whole instead of as two
    // tokens; false at the end of the text.
    auto peek = [&](char n) { return pos_ + 1 < s_.size() && s_[pos_ + 1] == n; };
    switch (c) {
      case '(': ++pos_; return {Tok::kOpen, "("};
      case ')': ++pos_; return {Tok::kClose, ")"};
      case ',': ++pos_; return {Tok::kComma, ","};
      case '!':
        if (peek('=')) {
          pos_ += 2;
          return {Tok::kNotEq, "!="};
        }
        ++pos_;
        return {Tok::kNot, "!"};
      case '=':
        if (peek('=')) {
          pos_ += 2;
          return {Tok::kDoubleEq, "=="};
        }
        ++pos_;
        return {Tok::kEq, "="};
      default: break;
    }
    // A word runs to the next space, bracket, comma, '!' or '='. The current character is none of
    // these, so at least one is consumed and the lexer makes progress. Other characters are
    // accepted here and judged later by the label validators.
    size_t start = pos_;
    while (pos_ < s_.size()) {
      char d = s_[pos_];
      if (std::isspace(static_cast<unsigned char>(d)) || d == '(' || d == ')' || d == ',' || d == '!' || d == '=') break;
      ++pos_;
    }
    std::string word(s_.substr(start, pos_ - start));
    if (word == "in") return {Tok::kIn, word};
    if (word == "notin") return {Tok::kNotIn, word};
    return {Tok::kIdent, word};
  }

 private:
  std::string_view s_;
  size_t pos_ = 0;
};

absl::Status ParseError(std::string_view text, std::string_view why) {
  return base::Errorf("unable to parse requirement: {}: {:?}", why, std::string(text));
}

// Gives each requirement the form that Matches relies on: a valid key, a number of values that
// fits the operator, and values sorted without duplicates. It refuses an empty set for in and
// notin, and anything but one value for the equality operators.
absl::StatusOr<LabelRequirement> MakeRequirement(std::string key, SelectorOp op, std::vector<std::string> values) {
  if (std::string why = ValidateLabelKey(key); !why.empty()) {
    return base::Errorf("unable to parse requirement: key: Invalid value: {:?}: {}", key, why);
  }
  switch (op) {
    case SelectorOp::kIn:
    case SelectorOp::kNotIn:
      if (values.empty()) return base::Error("unable to parse requirement: values: Invalid value: []: for 'in', 'notin' operators, values set can't be empty");
      break;
    case SelectorOp::kEquals:
    case SelectorOp::kDoubleEquals:
    case SelectorOp::kNotEquals:
      if (values.size() != 1) return base::Error("unable to parse requirement: values: Invalid value: exact-match compatibility requires one single value");
      break;
    case SelectorOp::kExists:
    case SelectorOp::kDoesNotExist:
      values.clear();
      break;
  }
  // Validation comes before sorting so that the index in the message refers to the position in the
  // caller's list.
  for (size_t i = 0; i < values.size(); ++i) {
    if (std::string why = ValidateLabelValue(values[i]); !why.empty()) {
      return base::Errorf("unable to parse requirement: values[{}][{}]: Invalid value: {:?}: {}", i, key, values[i], why);
    }
  }
  // Matches does a binary search, which needs sorted values. "env in (b,a,b)" is therefore stored,
  // and printed by String, with the values a,b.
  std::sort(values.begin(), values.end());
  values.erase(std::unique(values.begin(), values.end()), values.end());
  return LabelRequirement{std::move(key), op, std::move(values)};
}

// Returns a pointer into labels, valid while that object lives unchanged. Anything that is not an
// object, null included, counts as having no labels.
const json* FindLabel(const json& labels, const std::string& key) {
  if (!labels.is_object()) return nullptr;
  auto it = labels.find(key);
  if (it == labels.end()) return nullptr;
  return &*it;
}

// A label that is not a string is compared by its JSON text, so the number 5 matches the selector
// value "5".
std::string LabelText(const json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

// Reverses the unescaping in FieldSelector::Parse: a,b=c becomes a\,b\=c. The backslash itself
// must be escaped too, or a value that contains one would be misread.
std::string EscapeFieldValue(std::string_view v) {
  std::string out;
  for (char c : v) {
    if (c == '\\' || c == ',' || c == '=') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

}  // namespace

// Splits at the single allowed slash: "example.com/app" checks "example.com" as a subdomain and
// "app" as a name. A key without a slash is all name, while "/app" fails because its prefix is
// empty.
std::string ValidateLabelKey(std::string_view key) {
  size_t slash = key.find('/');
  if (slash == std::string_view::npos) return ValidateName(key, "name part");
  if (key.find('/', slash + 1) != std::string_view::npos) {
    return "a qualified name must consist of an optional DNS subdomain prefix and '/' followed by a name";
  }
  if (std::string why = ValidateDnsSubdomain(key.substr(0, slash)); !why.empty()) return why;
  return ValidateName(key.substr(slash + 1), "name part");
}

// Unlike a key, a value may be empty.
std::string ValidateLabelValue(std::string_view value) {
  if (value.empty()) return "";
  return ValidateName(value, "a valid label");
}

bool LabelRequirement::Matches(const json& labels) const {
  const json* v = FindLabel(labels, key);
  // Dereferences v, so each use below tests for null first. It also needs the values in sorted
  // order.
  auto in_values = [&] { return std::binary_search(values.begin(), values.end(), LabelText(*v)); };
  switch (op) {
    case SelectorOp::kEquals:
    case SelectorOp::kDoubleEquals:
    case SelectorOp::kIn:
      return v != nullptr && in_values();
    case SelectorOp::kNotEquals:
    case SelectorOp::kNotIn:
      // A missing label satisfies the negative operators: "env!=prod" selects an object that has
      // no env label at all.
      return v == nullptr || !in_values();
    case SelectorOp::kExists:
      return v != nullptr;
    case SelectorOp::kDoesNotExist:
      return v == nullptr;
  }
  return false;
}

std::string LabelRequirement::String() const {
  auto joined = [&] {
    std::string s;
    for (size_t i = 0; i < values.size(); ++i) s += (i ? "," : "") + values[i];
    return s;
  };
  switch (op) {
    case SelectorOp::kEquals: return key + "=" + joined();
    case SelectorOp::kDoubleEquals: return key + "==" + joined();
    case SelectorOp::kNotEquals: return key + "!=" + joined();
    case SelectorOp::kIn: return key + " in (" + joined() + ")";
    case SelectorOp::kNotIn: return key + " notin (" + joined() + ")";
    case SelectorOp::kExists: return key;
    case SelectorOp::kDoesNotExist: return "!" + key;
  }
  return key;
}

// The variable t holds the one token of lookahead; each branch leaves it on the token after its
// requirement, which must be a comma or the end. Empty or blank text yields a selector with no
// requirements.
absl::StatusOr<LabelSelector> LabelSelector::Parse(std::string_view text) {
  LabelSelector sel;
  Lexer lex(text);
  Token t = lex.Next();
  if (t.kind == Tok::kEnd) return sel;
  while (true) {
    bool negated = false;
    if (t.kind == Tok::kNot) {
      negated = true;
      t = lex.Next();
    }
    if (t.kind != Tok::kIdent) return ParseError(text, fmt::format("found '{}', expected: identifier", t.text));
    std::string key = t.text;
    t = lex.Next();
    SelectorOp op;
    std::vector<std::string> values;
    // A leading '!' stands alone with its key, so "!a" is accepted and "!a=b" is refused.
    if (negated) {
      op = SelectorOp::kDoesNotExist;
      if (t.kind != Tok::kEnd && t.kind != Tok::kComma) {
        return ParseError(text, fmt::format("found '{}', expected: ',' or end of string", t.text));
      }
    } else if (t.kind == Tok::kEnd || t.kind == Tok::kComma) {
      op = SelectorOp::kExists;
    } else if (t.kind == Tok::kEq || t.kind == Tok::kDoubleEq || t.kind == Tok::kNotEq) {
      op = t.kind == Tok::kEq ? SelectorOp::kEquals : t.kind == Tok::kDoubleEq ? SelectorOp::kDoubleEquals : SelectorOp::kNotEquals;
      t = lex.Next();
      // The keywords are taken as plain text here, so "mode=in" selects the value "in".
      if (t.kind == Tok::kIdent || t.kind == Tok::kIn || t.kind == Tok::kNotIn) {
        values.push_back(t.text);
        t = lex.Next();
      } else if (t.kind == Tok::kEnd || t.kind == Tok::kComma) {
        values.push_back("");  // "k=" selects the empty value
      } else {
        return ParseError(text, fmt::format("found '{}', expected: identifier", t.text));
      }
    } else if (t.kind == Tok::kIn || t.kind == Tok::kNotIn) {
      op = t.kind == Tok::kIn ? SelectorOp::kIn : SelectorOp::kNotIn;
      t = lex.Next();
      if (t.kind != Tok::kOpen) return ParseError(text, fmt::format("found '{}', expected: '('", t.text));
      t = lex.Next();
      // For "()" the loop is skipped and values stays empty, which MakeRequirement then refuses.
      if (t.kind != Tok::kClose) {
        // Each pass reads one value and then the separator after it. In "(,a)" the first token is
        // a comma, so an empty value is stored and the comma is consumed; the next pass stores "a"
        // and stops at the bracket. A list without a closing bracket fails at the separator check.
        while (true) {
          if (t.kind == Tok::kIdent || t.kind == Tok::kIn || t.kind == Tok::kNotIn) {
            values.push_back(t.text);
            t = lex.Next();
          } else {
            values.push_back("");  // "(a,)" holds the empty value, as upstream reads it
          }
          if (t.kind == Tok::kClose) break;
          if (t.kind != Tok::kComma) return ParseError(text, fmt::format("found '{}', expected: ',' or ')'", t.text));
          t = lex.Next();
        }
      }
      t = lex.Next();
    } else {
      return ParseError(text, fmt::format("found '{}', expected: in, notin, =, ==, !=, ',' or end of string", t.text));
    }
    ASSIGN_OR_RETURN(LabelRequirement r, MakeRequirement(std::move(key), op, std::move(values)));
    sel.requirements_.push_back(std::move(r));
    if (t.kind == Tok::kEnd) break;
    if (t.kind != Tok::kComma) return ParseError(text, fmt::format("found '{}', expected: ',' or end of string", t.text));
    t = lex.Next();
    // A trailing comma, as in "a=1,", is an error rather than an empty requirement.
    if (t.kind == Tok::kEnd) return ParseError(text, "found '', expected: identifier after ','");
  }
  // Sorting by key makes String independent of the order in which different keys were written:
  // "b=1,a=2" prints as "a=2,b=1". The stable sort keeps requirements on the same key in their
  // input order.
  std::stable_sort(sel.requirements_.begin(), sel.requirements_.end(),
                   [](const LabelRequirement& a, const LabelRequirement& b) { return a.key < b.key; });
  return sel;
}

// Each matchLabels entry becomes an equality requirement and each matchExpressions entry keeps its
// own operator; all are joined by AND. A null selector gives no requirements and so matches
// everything.
absl::StatusOr<LabelSelector> LabelSelector::FromJson(const json& selector) {
  LabelSelector sel;
  if (selector.is_null()) return sel;
  if (!selector.is_object()) return base::Error("label selector must be an object");
  try {
    if (auto it = selector.find("matchLabels"); it != selector.end() && !it->is_null()) {
      for (const auto& [k, v] : it->items()) {
        ASSIGN_OR_RETURN(LabelRequirement r, MakeRequirement(k, SelectorOp::kEquals, {v.get<std::string>()}));
        sel.requirements_.push_back(std::move(r));
      }
    }
    if (auto it = selector.find("matchExpressions"); it != selector.end() && !it->is_null()) {
      for (const auto& e : *it) {
        std::string op = e.at("operator").get<std::string>();
        std::vector<std::string> values;
        if (auto vs = e.find("values"); vs != e.end() && !vs->is_null()) values = vs->get<std::vector<std::string>>();
        SelectorOp o;
        if (op == "In") {
          o = SelectorOp::kIn;
        } else if (op == "NotIn") {
          o = SelectorOp::kNotIn;
        } else if (op == "Exists" || op == "DoesNotExist") {
          // Checked here because MakeRequirement would silently discard the values for these two
          // operators.
          if (!values.empty()) return base::Errorf("values must be empty for operator {:?}", op);
          o = op == "Exists" ? SelectorOp::kExists : SelectorOp::kDoesNotExist;
        } else {
          return base::Errorf("{:?} is not a valid label selector operator", op);
        }
        ASSIGN_OR_RETURN(LabelRequirement r, MakeRequirement(e.at("key").get<std::string>(), o, std::move(values)));
        sel.requirements_.push_back(std::move(r));
      }
    }
  } catch (const json::exception& e) {
    return base::Errorf("invalid label selector: {}", e.what());
  }
  std::stable_sort(sel.requirements_.begin(), sel.requirements_.end(),
                   [](const LabelRequirement& a, const LabelRequirement& b) { return a.key < b.key; });
  return sel;
}

// Skips validation, so it cannot fail and takes keys and values as they are. One value per
// requirement is trivially sorted, as Matches needs. Input that is not an object gives a selector
// that matches everything.
LabelSelector LabelSelector::FromLabels(const json& labels) {
  LabelSelector sel;
  if (!labels.is_object()) return sel;
  for (const auto& [k, v] : labels.items()) {
    sel.requirements_.push_back(LabelRequirement{k, SelectorOp::kEquals, {LabelText(v)}});
  }
  return sel;
}

bool LabelSelector::Matches(const json& labels) const {
  for (const auto& r : requirements_) {
    if (!r.Matches(labels)) return false;
  }
  return true;
}

bool LabelSelector::MatchesObject(const json& object) const {
  if (requirements_.empty()) return true;
  // Stands for "no labels". Objects without metadata or labels are still evaluated against it,
  // because requirements such as "!a" or "a!=b" hold for them.
  static const json kNone;
  if (!object.is_object()) return Matches(kNone);
  auto md = object.find("metadata");
  if (md == object.end() || !md->is_object()) return Matches(kNone);
  auto labels = md->find("labels");
  return Matches(labels == md->end() ? kNone : *labels);
}

std::string LabelSelector::String() const {
  std::string s;
  for (size_t i = 0; i < requirements_.size(); ++i) s += (i ? "," : "") + requirements_[i].String();
  return s;
}

// Works in three stages: split the text into terms, find the operator in each term, then unescape
// the value. Escapes must survive the first two stages, or an escaped comma or '=' would be taken
// for a separator.
absl::StatusOr<FieldSelector> FieldSelector::Parse(std::string_view text) {
  FieldSelector sel;
  // Split on commas that are not escaped.
  std::vector<std::string> terms;
  std::string cur;
  for (size_t i = 0; i < text.size(); ++i) {
    // Copies the backslash and the character after it as a pair, so a=b\,c stays one term.
    if (text[i] == '\\' && i + 1 < text.size()) {
      cur.push_back(text[i]);
      cur.push_back(text[++i]);
    } else if (text[i] == ',') {
      terms.push_back(std::move(cur));
      cur.clear();
    } else {
      cur.push_back(text[i]);
    }
  }
  terms.push_back(std::move(cur));
  // Empty text still produces one empty term, which means no requirements. Empty terms among
  // others are skipped below, so "a=1,,b=2" gives two.
  if (terms.size() == 1 && terms[0].empty()) return sel;
  for (const std::string& term : terms) {
    if (term.empty()) continue;
    // The first unescaped operator splits the term; "!=" and "==" are tried before "=".
    size_t at = std::string::npos;
    std::string op;
    for (size_t i = 0; i < term.size() && at == std::string::npos; ++i) {
      if (term[i] == '\\') {
        ++i;
        continue;
      }
      // Order matters at a given position: for "a==b" trying "=" first would leave "=b" as the
      // value.
      for (const char* candidate : {"!=", "==", "="}) {
        if (term.compare(i, std::strlen(candidate), candidate) == 0) {
          at = i;
          op = candidate;
          break;
        }
      }
    }
    // Position zero means the field name is empty, as in "=x".
    if (at == std::string::npos || at == 0) {
      return base::Errorf("invalid selector: '{}'; can't understand '{}'", std::string(text), term);
    }
    std::string field = term.substr(0, at);
    std::string raw = term.substr(at + op.size());
    std::string value;
    // Removes one level of escaping. A backslash may precede just a backslash, a comma or '=', and
    // one at the very end is refused. In "a=b=c" the first '=' is the operator and the second,
    // being unescaped, is an error.
    for (size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '\\') {
        if (i + 1 >= raw.size() || (raw[i + 1] != '\\' && raw[i + 1] != ',' && raw[i + 1] != '=')) {
          return base::Errorf("invalid field selector: invalid escape sequence in {:?}", raw);
        }
        ++i;
      } else if (raw[i] == '=' || raw[i] == ',') {
        return base::Errorf("invalid field selector: unescaped {:?} in value {:?}", std::string(1, raw[i]), raw);
      }
      value.push_back(raw[i]);
    }
    sel.requirements_.push_back(FieldRequirement{std::move(field), op == "!=", std::move(value)});
  }
  return sel;
}

bool FieldSelector::Matches(const json& object) const {
  for (const auto& r : requirements_) {
    bool eq = FieldValue(object, r.field) == r.value;
    // A requirement fails when equality and negation agree: with "a!=1" and a equal to 1 both are
    // true. A missing field compares as an empty string, so "a=" matches an object without it.
    if (eq == r.negate) return false;
  }
  return true;
}

// Both "=" and "==" print as "=", since the parser stores just whether the term was negated.
std::string FieldSelector::String() const {
  std::string s;
  for (size_t i = 0; i < requirements_.size(); ++i) {
    const auto& r = requirements_[i];
    s += (i ? "," : "") + r.field + (r.negate ? "!=" : "=") + EscapeFieldValue(r.value);
  }
  return s;
}

// Negated requirements are passed over because they do not pin the field to one value. An empty
// string in the result means the selector asks for an empty value, whereas nullopt means no
// equality on that field.
std::optional<std::string> FieldSelector::RequiresExactMatch(std::string_view field) const {
  for (const auto& r : requirements_) {
    if (!r.negate && r.field == field) return r.value;
  }
  return std::nullopt;
}

// Walks one dotted segment at a time: "metadata.name" steps into "metadata", then reads "name".
// Keys that themselves contain a dot cannot be reached. Numbers and booleans come back as JSON
// text, such as "3" or "true"; a missing step, null, array or object gives an empty string.
std::string FieldValue(const json& object, std::string_view path) {
  const json* cur = &object;
  while (true) {
    size_t dot = path.find('.');
    std::string part(path.substr(0, dot));
    if (!cur->is_object()) return "";
    auto it = cur->find(part);
    if (it == cur->end()) return "";
    cur = &*it;
    if (dot == std::string_view::npos) break;
    path = path.substr(dot + 1);
  }
  if (cur->is_string()) return cur->get<std::string>();
  if (cur->is_number() || cur->is_boolean()) return cur->dump();
  return "";
}

}  // namespace kube
