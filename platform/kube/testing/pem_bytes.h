// Stand-ins for the CA, client certificate and key each workload cluster's kubeconfig carries in a
// fleet, for tests and benchmarks of what is built from such documents.
#ifndef PLATFORM_KUBE_TESTING_PEM_BYTES_H_
#define PLATFORM_KUBE_TESTING_PEM_BYTES_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace kubetest {

// Bytes that do not repeat within a document, as real PEM does not; the same for the same seed.
inline std::string NonRepeatingBytes(size_t n, uint32_t seed) {
  std::string out(n, '\0');
  for (char& c : out) {
    seed = seed * 1103515245u + 12345u;
    c = static_cast<char>(seed >> 16);
  }
  return out;
}

}  // namespace kubetest

#endif  // PLATFORM_KUBE_TESTING_PEM_BYTES_H_
