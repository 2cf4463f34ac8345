// Host storage safeguards: root disk headroom before disk-filling work,
// clean-up of old diagnostic bundles, and the cluster shared-storage check.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace bw::provision {

struct SpaceGuardError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct RootDiskStatus {
    int64_t total_bytes = 0;
    int64_t free_bytes = 0;
    int64_t used_bytes = 0;
    double used_percent = 0;
    int64_t free_mb = 0;
};

RootDiskStatus root_disk_status();
// Pure check used by assert_root_disk_headroom (exposed for tests).
void check_disk_headroom(const RootDiskStatus& status, double block_percent, int64_t min_free_mb);
void assert_root_disk_headroom(const std::string& action = "operacion");
void prune_old_diagnostics();
void ensure_cluster_nfs_ready();

}  // namespace bw::provision
