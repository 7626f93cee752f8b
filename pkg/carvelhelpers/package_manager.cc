/*
 * Builds a package manager from a cluster config. NewPackageManager takes one client factory, has
 * it make a core client and then a kapp client from that config, and moves both into the manager
 * it returns. The default factory makes both clients the same way, over one shared scheme.
 */
#include "pkg/carvelhelpers/package_manager.h"

#include "platform/base/status.h"

namespace carvelhelpers {

// The static is initialised once, also under concurrent first calls; a failure is kept and
// returned to later callers too.
absl::StatusOr<std::shared_ptr<kube::Scheme>> SchemeWithCarvel() {
  static const absl::StatusOr<std::shared_ptr<kube::Scheme>> scheme = kube::NewScheme({
      kube::AddPackagingV1alpha1,
      kube::AddDataPackagingV1alpha1,
      kube::AddCoreV1,
      kube::AddBatchV1,
      kube::AddRbacV1,
  });
  return scheme;
}

ClientsFactory DefaultClientsFactory() {
  auto make = [](const kube::RestConfig& config) -> absl::StatusOr<kube::Client> {
    ASSIGN_OR_RETURN(std::shared_ptr<kube::Scheme> scheme, SchemeWithCarvel());
    return kube::Client::New(config, kube::ClientOptions{.scheme = std::move(scheme)});
  };
  return ClientsFactory{.CreateCoreClient = make, .CreateKappClient = make};
}

absl::StatusOr<std::unique_ptr<PackageManager>> NewPackageManager(const kube::RestConfig& config, logging::Logger log,
                                                                  const std::vector<ClientsFactory>& factories) {
  // Only the first factory is used; the others are ignored.
  ClientsFactory factory = factories.empty() ? DefaultClientsFactory() : factories.front();
  if (!factory.CreateCoreClient || !factory.CreateKappClient) {
    // A factory with a missing seam would otherwise fail only when called.
    ClientsFactory defaults = DefaultClientsFactory();
    if (!factory.CreateCoreClient) factory.CreateCoreClient = defaults.CreateCoreClient;
    if (!factory.CreateKappClient) factory.CreateKappClient = defaults.CreateKappClient;
  }
  // If this client fails, the kapp one is never asked for.
  auto core = factory.CreateCoreClient(config);
  if (!core.ok()) return base::Wrap(core.status(), "create kubernetes client");
  auto kapp = factory.CreateKappClient(config);
  if (!kapp.ok()) return base::Wrap(kapp.status(), "create kapp client");
  return std::make_unique<packageManager>(std::move(*core), std::move(*kapp), std::move(log));
}

}  // namespace carvelhelpers
