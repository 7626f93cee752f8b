#include "platform/kube/yaml.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <sstream>

#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include "platform/base/status.h"
#include "platform/base/utf8.h"

namespace kube {
namespace {

constexpr int kMaxDepth = 1000;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool AllOf(std::string_view s, bool (*pred)(char)) {
  if (s.empty()) return false;
  for (char c : s)
    if (!pred(c)) return false;
  return true;
}

bool IsOctal(char c) { return c >= '0' && c <= '7'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool IsNullWord(std::string_view s) { return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL"; }
bool IsTrueWord(std::string_view s) { return s == "true" || s == "True" || s == "TRUE"; }
bool IsFalseWord(std::string_view s) { return s == "false" || s == "False" || s == "FALSE"; }

// [-+]?[0-9]+
bool IsDecimalInt(std::string_view s) {
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  return AllOf(s, IsDigit);
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool IsFloatText(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  size_t int_digits = 0, frac_digits = 0;
  while (i < s.size() && IsDigit(s[i])) ++i, ++int_digits;
  bool dot = false;
  if (i < s.size() && s[i] == '.') {
    dot = true;
    ++i;
    while (i < s.size() && IsDigit(s[i])) ++i, ++frac_digits;
  }
  if (int_digits == 0 && frac_digits == 0) return false;
  if (int_digits == 0 && !dot) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    size_t exp_digits = 0;
    while (i < s.size() && IsDigit(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == s.size();
}

bool IsSpecialFloat(std::string_view s) {
  std::string_view t = s;
  if (!t.empty() && (t[0] == '-' || t[0] == '+')) t.remove_prefix(1);
  if (t == ".inf" || t == ".Inf" || t == ".INF") return true;
  return s == ".nan" || s == ".NaN" || s == ".NAN";
}

// Words and forms that older (YAML 1.1) readers, still common in Kubernetes tooling, take as
// booleans, numbers or timestamps. Anything starting like a number is treated as one of them.
bool IsYaml11NonString(std::string_view s) {
  static const std::set<std::string_view> kWords = {
      "y", "Y", "yes", "Yes", "YES", "n", "N", "no", "No", "NO", "on", "On", "ON", "off", "Off", "OFF", "="};
  if (kWords.count(s)) return true;
  if (s.empty()) return false;
  char c = s[0];
  if (IsDigit(c)) return true;
  if ((c == '-' || c == '+' || c == '.') && s.size() > 1 && (IsDigit(s[1]) || s[1] == '.')) return true;
  return false;
}

struct Budget {
  int64_t nodes_left;
  int64_t scalar_bytes_left;
};

absl::Status BombError() {
  return base::Error("error converting YAML to JSON: document expands too much through aliases");
}

std::string MarkText(const YAML::Mark& m) {
  if (m.is_null()) return "";
  return fmt::format("line {}: ", m.line + 1);
}

template <typename Json>
absl::Status ScalarToJson(const YAML::Node& node, Json& out) {
  const std::string& text = node.Scalar();
  const std::string& tag = node.Tag();
  // yaml-cpp passes bytes through unchecked, and a text that is not UTF-8 could not be written
  // out as JSON later. Never quoted: it may be part of a Secret.
  if (!base::ValidUtf8(text))
    return base::Errorf("error converting YAML to JSON: {}invalid UTF-8 in a text", MarkText(node.Mark()));
  if (tag == "!" ) {  // quoted or block scalar
    out = text;
    return absl::OkStatus();
  }
  if (tag == "tag:yaml.org,2002:str") {
    out = text;
    return absl::OkStatus();
  }
  if (tag == "tag:yaml.org,2002:null") {
    out = nullptr;
    return absl::OkStatus();
  }
  bool want_int = tag == "tag:yaml.org,2002:int";
  bool want_float = tag == "tag:yaml.org,2002:float";
  bool want_bool = tag == "tag:yaml.org,2002:bool";
  if (tag != "?" && tag != "" && !want_int && !want_float && !want_bool) {
    // Unknown local tags (e.g. "!foo") carry no meaning for JSON: keep the text.
    out = text;
    return absl::OkStatus();
  }
  std::string_view s = text;
  if (!want_int && !want_float && !want_bool && IsNullWord(s)) {
    out = nullptr;
    return absl::OkStatus();
  }
  if (!want_int && !want_float && (IsTrueWord(s) || IsFalseWord(s))) {
    out = IsTrueWord(s);
    return absl::OkStatus();
  }
  if (!want_bool && !want_float) {
    std::string_view digits = s;
    int base = 10;
    bool neg = false;
    if (digits.size() > 2 && digits[0] == '0' && digits[1] == 'x' && AllOf(digits.substr(2), IsHex)) {
      base = 16;
      digits.remove_prefix(2);
    } else if (digits.size() > 2 && digits[0] == '0' && digits[1] == 'o' && AllOf(digits.substr(2), IsOctal)) {
      base = 8;
      digits.remove_prefix(2);
    } else if (IsDecimalInt(digits)) {
      if (digits[0] == '+') digits.remove_prefix(1);
      if (digits[0] == '-') neg = true;
    } else {
      digits = {};
    }
    if (!digits.empty()) {
      if (neg) {
        int64_t v = 0;
        auto r = std::from_chars(digits.data(), digits.data() + digits.size(), v, base);
        if (r.ec == std::errc() && r.ptr == digits.data() + digits.size()) {
          out = v;
          return absl::OkStatus();
        }
      } else {
        uint64_t v = 0;
        auto r = std::from_chars(digits.data(), digits.data() + digits.size(), v, base);
        if (r.ec == std::errc() && r.ptr == digits.data() + digits.size()) {
          if (v <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
            out = static_cast<int64_t>(v);
          else
            out = v;
          return absl::OkStatus();
        }
      }
      if (base == 10) {  // out of 64-bit range: keep it as a float, as other readers do
        out = std::strtod(std::string(s).c_str(), nullptr);
        return absl::OkStatus();
      }
      return base::Errorf("error converting YAML to JSON: yaml: integer {} out of range", text);
    }
  }
  if (!want_bool && !want_int) {
    if (IsSpecialFloat(s))
      return base::Errorf("error converting YAML to JSON: {}value {} cannot be represented in JSON",
                          MarkText(node.Mark()), text);
    if (IsFloatText(s)) {
      double v = std::strtod(std::string(s).c_str(), nullptr);
      if (!std::isfinite(v))
        return base::Errorf("error converting YAML to JSON: {}value {} cannot be represented in JSON",
                            MarkText(node.Mark()), text);
      out = v;
      return absl::OkStatus();
    }
  }
  if (want_int || want_float || want_bool)
    return base::Errorf("error converting YAML to JSON: {}cannot decode {} as {}", MarkText(node.Mark()), text,
                        tag.substr(tag.rfind(':') + 1));
  out = text;
  return absl::OkStatus();
}

template <typename Json>
absl::Status NodeToJson(const YAML::Node& node, Json& out, Budget& budget, int depth);

template <typename Json>
absl::Status KeyText(const YAML::Node& key, std::string& out) {
  switch (key.Type()) {
    case YAML::NodeType::Null:
      out = "null";
      return absl::OkStatus();
    case YAML::NodeType::Scalar:
      // yaml-cpp passes bytes through unchecked; a document holding a text that is not UTF-8
      // could not be written out as JSON, so it is refused here. The text is never quoted: it
      // may be part of a Secret.
      if (!base::ValidUtf8(key.Scalar()))
        return base::Errorf("error converting YAML to JSON: {}invalid UTF-8 in a mapping key", MarkText(key.Mark()));
      out = key.Scalar();
      return absl::OkStatus();
    default:
      return base::Errorf("error converting YAML to JSON: {}a mapping key must be a scalar", MarkText(key.Mark()));
  }
}

template <typename Json>
absl::Status MapToJson(const YAML::Node& node, Json& out, Budget& budget, int depth) {
  out = Json::object();
  std::vector<YAML::Node> merges;
  for (auto it = node.begin(); it != node.end(); ++it) {
    // By value: the iterator's -> returns a temporary pair, so a reference into it would dangle
    // after this statement (a Node is a cheap handle).
    const YAML::Node k = it->first;
    if (k.Type() == YAML::NodeType::Scalar && k.Tag() == "?" && k.Scalar() == "<<") {
      merges.push_back(it->second);
      continue;
    }
    std::string key;
    RETURN_IF_ERROR(KeyText<Json>(k, key));
    if (out.contains(key))
      return base::Errorf("error converting YAML to JSON: {}key \"{}\" already set in map", MarkText(k.Mark()), key);
    Json value;
    RETURN_IF_ERROR(NodeToJson(it->second, value, budget, depth + 1));
    out[key] = std::move(value);
  }
  // Explicit keys win over merged ones; among merged maps the earlier one wins.
  for (const YAML::Node& m : merges) {
    std::vector<YAML::Node> sources;
    if (m.IsMap()) {
      sources.push_back(m);
    } else if (m.IsSequence()) {
      for (const auto& e : m) {
        if (!e.IsMap())
          return base::Errorf("error converting YAML to JSON: {}map merge requires map or sequence of maps",
                              MarkText(e.Mark()));
        sources.push_back(e);
      }
    } else {
      return base::Errorf("error converting YAML to JSON: {}map merge requires map or sequence of maps",
                          MarkText(m.Mark()));
    }
    for (const YAML::Node& src : sources) {
      Json merged;
      RETURN_IF_ERROR(MapToJson(src, merged, budget, depth + 1));
      for (auto& [k, v] : merged.items())
        if (!out.contains(k)) out[k] = v;
    }
  }
  return absl::OkStatus();
}

template <typename Json>
absl::Status NodeToJson(const YAML::Node& node, Json& out, Budget& budget, int depth) {
  if (depth > kMaxDepth) return base::Error("error converting YAML to JSON: document nested too deeply");
  if (--budget.nodes_left < 0) return BombError();
  switch (node.Type()) {
    case YAML::NodeType::Undefined:
    case YAML::NodeType::Null:
      out = nullptr;
      return absl::OkStatus();
    case YAML::NodeType::Scalar:
      budget.scalar_bytes_left -= static_cast<int64_t>(node.Scalar().size());
      if (budget.scalar_bytes_left < 0) return BombError();
      return ScalarToJson(node, out);
    case YAML::NodeType::Sequence: {
      out = Json::array();
      for (const auto& e : node) {
        Json v;
        RETURN_IF_ERROR(NodeToJson(e, v, budget, depth + 1));
        out.push_back(std::move(v));
      }
      return absl::OkStatus();
    }
    case YAML::NodeType::Map:
      return MapToJson(node, out, budget, depth);
  }
  return absl::OkStatus();
}

// A document without aliases has at most one node per byte of text and no more scalar bytes
// than text bytes; the margins let ordinary alias use through while an expansion bomb fails.
Budget BudgetFor(std::string_view yaml) {
  int64_t n = static_cast<int64_t>(yaml.size());
  return Budget{n + 10'000, n + 64 * 1024};
}

// yaml-cpp 0.7 loops for ever, allocating a document each time round, on a stream where a flow
// indicator stands in place of a block node (a lone ","): its parser reports an empty document
// without consuming the token, again and again. A first pass that builds nothing finds such a
// stream: a document that starts where the one before it started.
class DocumentProgress : public YAML::EventHandler {
 public:
  void OnDocumentStart(const YAML::Mark& mark) override {
    if (documents_ > 0 && mark.pos == last_start_) stuck_at_ = mark;
    last_start_ = mark.pos;
    ++documents_;
  }
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t, const std::string&) override {}
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
  void OnMapEnd() override {}

  const std::optional<YAML::Mark>& stuck_at() const { return stuck_at_; }

 private:
  int last_start_ = -1;
  size_t documents_ = 0;
  std::optional<YAML::Mark> stuck_at_;
};

// Throws what yaml-cpp throws for a malformed stream.
absl::Status CheckDocumentsProgress(const std::string& text) {
  std::istringstream in(text);
  YAML::Parser parser(in);
  DocumentProgress progress;
  while (parser.HandleNextDocument(progress)) {
    if (progress.stuck_at())
      return base::Errorf("error converting YAML to JSON: yaml: {}did not find expected node content",
                          MarkText(*progress.stuck_at()));
  }
  return absl::OkStatus();
}

absl::StatusOr<std::vector<YAML::Node>> Parse(std::string_view yaml) {
  try {
    std::string text(yaml);
    RETURN_IF_ERROR(CheckDocumentsProgress(text));
    return YAML::LoadAll(text);
  } catch (const YAML::DeepRecursion& e) {
    // yaml-cpp names this "bad file", which sends a reader looking for a file.
    return base::Errorf("error converting YAML to JSON: yaml: {}document nested too deeply", MarkText(e.mark));
  } catch (const YAML::Exception& e) {
    return base::Errorf("error converting YAML to JSON: yaml: {}{}", MarkText(e.mark), e.msg);
  } catch (const std::exception& e) {
    return base::Errorf("error converting YAML to JSON: {}", e.what());
  }
}

template <typename Json>
absl::StatusOr<Json> OneDocument(std::string_view yaml) {
  ASSIGN_OR_RETURN(std::vector<YAML::Node> docs, Parse(yaml));
  if (docs.empty()) return Json(nullptr);
  if (docs.size() > 1) return base::Error("error converting YAML to JSON: expected one document, found several");
  Budget budget = BudgetFor(yaml);
  Json out;
  try {
    RETURN_IF_ERROR(NodeToJson(docs[0], out, budget, 0));
  } catch (const std::exception& e) {
    return base::Errorf("error converting YAML to JSON: {}", e.what());
  }
  return out;
}

// ---- writing --------------------------------------------------------------------------------

bool LiteralIsSafe(std::string_view s) {
  // A literal block keeps the text exactly only when no line starts with white space (that
  // would need an indentation indicator) and no line ends with spaces; the last line break
  // must be the only trailing one ("|" keeps exactly one).
  if (s.empty() || s.back() != '\n') return false;
  if (s.size() >= 2 && s[s.size() - 2] == '\n') return false;
  bool line_start = true;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '\n') {
      if (i > 0 && (s[i - 1] == ' ' || s[i - 1] == '\t')) return false;
      line_start = true;
      continue;
    }
    if (c < 0x20 || c == 0x7f) return false;
    if (line_start && (c == ' ' || c == '\t')) return false;
    line_start = false;
  }
  return true;
}

void EmitString(YAML::Emitter& e, const std::string& s, bool key = false) {
  if (YamlPlainScalarIsNotString(s) || IsYaml11NonString(s) || (key && s.find('\n') != std::string::npos)) {
    e << YAML::DoubleQuoted << s;
  } else if (s.find('\n') != std::string::npos) {
    if (LiteralIsSafe(s))
      e << YAML::Literal << s;
    else
      e << YAML::DoubleQuoted << s;
  } else {
    bool control = false;
    for (unsigned char c : s)
      if (c < 0x20 || c == 0x7f) control = true;
    if (control)
      e << YAML::DoubleQuoted << s;
    else
      e << s;
  }
}

template <typename Json>
void Emit(YAML::Emitter& e, const Json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::object:
      if (v.empty()) {
        e << YAML::Flow << YAML::BeginMap << YAML::EndMap;
        return;
      }
      e << YAML::BeginMap;
      for (auto it = v.begin(); it != v.end(); ++it) {
        e << YAML::Key;
        EmitString(e, it.key(), /*key=*/true);
        e << YAML::Value;
        Emit(e, it.value());
      }
      e << YAML::EndMap;
      return;
    case nlohmann::json::value_t::array:
      if (v.empty()) {
        e << YAML::Flow << YAML::BeginSeq << YAML::EndSeq;
        return;
      }
      e << YAML::BeginSeq;
      for (const auto& x : v) Emit(e, x);
      e << YAML::EndSeq;
      return;
    case nlohmann::json::value_t::string:
      EmitString(e, v.template get_ref<const std::string&>());
      return;
    case nlohmann::json::value_t::null:
      e << YAML::Null;
      return;
    default:  // numbers and booleans: their JSON text is valid YAML of the same type
      e << v.dump();
      return;
  }
}

template <typename Json>
std::string ToYaml(const Json& value) {
  YAML::Emitter e;
  e.SetIndent(2);
  e.SetSeqFormat(YAML::Block);
  e.SetMapFormat(YAML::Block);
  Emit(e, value);
  std::string out = e.c_str();
  if (out.empty() || out.back() != '\n') out.push_back('\n');
  return out;
}

}  // namespace

bool YamlPlainScalarIsNotString(std::string_view s) {
  if (IsNullWord(s) || IsTrueWord(s) || IsFalseWord(s)) return true;
  if (IsDecimalInt(s) || IsFloatText(s) || IsSpecialFloat(s)) return true;
  if (s.size() > 2 && s[0] == '0' && s[1] == 'x' && AllOf(s.substr(2), IsHex)) return true;
  if (s.size() > 2 && s[0] == '0' && s[1] == 'o' && AllOf(s.substr(2), IsOctal)) return true;
  return false;
}

absl::StatusOr<nlohmann::json> YamlToJson(std::string_view yaml) { return OneDocument<nlohmann::json>(yaml); }

absl::StatusOr<nlohmann::ordered_json> YamlToOrderedJson(std::string_view yaml) {
  return OneDocument<nlohmann::ordered_json>(yaml);
}

absl::StatusOr<std::vector<nlohmann::json>> YamlToJsonDocuments(std::string_view yaml) {
  ASSIGN_OR_RETURN(std::vector<YAML::Node> docs, Parse(yaml));
  Budget budget = BudgetFor(yaml);
  std::vector<nlohmann::json> out;
  out.reserve(docs.size());
  try {
    for (const YAML::Node& d : docs) {
      nlohmann::json j;
      RETURN_IF_ERROR(NodeToJson(d, j, budget, 0));
      out.push_back(std::move(j));
    }
  } catch (const std::exception& e) {
    return base::Errorf("error converting YAML to JSON: {}", e.what());
  }
  return out;
}

std::string JsonToYaml(const nlohmann::json& value) { return ToYaml(value); }
std::string JsonToYaml(const nlohmann::ordered_json& value) { return ToYaml(value); }

}  // namespace kube
