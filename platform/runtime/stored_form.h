// The form in which the informer's store keeps an object: CBOR (RFC 8949) instead of JSON text,
// with the long base64 values of a Secret's "data" and a ConfigMap's "binaryData" kept as the
// bytes they encode. A cache of kubeconfig Secrets is mostly base64: held as bytes it takes three
// quarters of the room, and CBOR drops the quotes, colons and commas of the rest.
//
// The round trip is exact: a value becomes bytes only when encoding the bytes gives back the
// very same text, and JSON has no byte strings of its own, so every byte string read back was
// such a value.
//
// Thread safety: pure functions.
#ifndef PLATFORM_RUNTIME_STORED_FORM_H_
#define PLATFORM_RUNTIME_STORED_FORM_H_

#include <string>
#include <string_view>

#include "nlohmann/json.hpp"

namespace runtime {

std::string EncodeStored(const nlohmann::json& object);
// Throws nlohmann::json::exception on bytes EncodeStored did not write.
nlohmann::json DecodeStored(std::string_view stored);

}  // namespace runtime

#endif  // PLATFORM_RUNTIME_STORED_FORM_H_
