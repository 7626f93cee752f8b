#include "platform/runtime/stored_form.h"

#include <cstdint>
#include <vector>

#include "platform/net/encoding.h"

namespace runtime {
namespace {

// Shorter values are not worth a byte string: the saving is a few bytes and the check costs.
constexpr size_t kMinBase64Size = 64;
constexpr const char* kBase64Fields[] = {"data", "binaryData"};

// The bytes text encodes, when encoding them again gives exactly text.
bool ExactBase64(const std::string& text, std::string* bytes) {
  if (text.size() < kMinBase64Size) return false;
  auto decoded = net::Base64Decode(text);
  if (!decoded.ok() || net::Base64Encode(*decoded) != text) return false;
  *bytes = std::move(*decoded);
  return true;
}

bool HasBase64Candidates(const nlohmann::json& object) {
  for (const char* field : kBase64Fields) {
    auto it = object.find(field);
    if (it == object.end() || !it->is_object()) continue;
    for (const auto& [key, value] : it->items()) {
      if (value.is_string() && value.get_ref<const std::string&>().size() >= kMinBase64Size) return true;
    }
  }
  return false;
}

}  // namespace

std::string EncodeStored(const nlohmann::json& object) {
  std::string out;
  if (!object.is_object() || !HasBase64Candidates(object)) {
    nlohmann::json::to_cbor(object, out);
    return out;
  }
  nlohmann::json copy = object;
  std::string bytes;
  for (const char* field : kBase64Fields) {
    auto it = copy.find(field);
    if (it == copy.end() || !it->is_object()) continue;
    for (auto& [key, value] : it->items()) {
      if (!value.is_string() || !ExactBase64(value.get_ref<const std::string&>(), &bytes)) continue;
      value = nlohmann::json::binary(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
    }
  }
  nlohmann::json::to_cbor(copy, out);
  return out;
}

nlohmann::json DecodeStored(std::string_view stored) {
  // Through the SAX reader into a DOM of our own: json::from_cbor returns its result through a
  // conditional expression, which copies the whole tree once more (reads were then slower than
  // parsing the JSON text; this way they take about 60 % of it).
  nlohmann::json object;
  nlohmann::detail::json_sax_dom_parser<nlohmann::json> builder(object, /*allow_exceptions=*/true);
  nlohmann::json::sax_parse(stored.begin(), stored.end(), &builder, nlohmann::json::input_format_t::cbor,
                            /*strict=*/true);
  if (!object.is_object()) return object;
  for (const char* field : kBase64Fields) {
    auto it = object.find(field);
    if (it == object.end() || !it->is_object()) continue;
    for (auto& [key, value] : it->items()) {
      if (!value.is_binary()) continue;
      const auto& bytes = value.get_binary();
      value = net::Base64Encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    }
  }
  return object;
}

}  // namespace runtime
