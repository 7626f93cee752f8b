// `attach-sim seed`: fills a running world's supervisor cluster, as a client, with what Cluster API
// and the platform operators would make: labelled Namespaces, `Cluster` objects and their
// kubeconfig Secrets for the world's workload clusters.
#ifndef SIM_SEED_H_
#define SIM_SEED_H_

#include <string>
#include <vector>

namespace sim {

// Runs the command on the arguments after "seed"; returns the exit status (0 done, 1 failed,
// 2 bad usage). Prints one line per object to standard output.
int Seed(const std::vector<std::string>& args);

}  // namespace sim

#endif  // SIM_SEED_H_
