/*
 * Measures the root filesystem with statvfs and blocks an operation when usage or free space
 * crosses limits taken from settings(). Diagnostic zip bundles older than the retention period are
 * deleted from two directories. In cluster NFS mode, startup is refused unless the shared root is
 * a mount point and every configured storage path resolves inside it.
 */
#include "provision/space_guard.hpp"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fnmatch.h>

#include "core/config.hpp"

namespace fs = std::filesystem;

namespace bw::provision {

// If statvfs fails, every field stays 0. check_disk_headroom then sees 0 MB free and blocks
// whenever min_free_mb is positive.
RootDiskStatus root_disk_status() {
    RootDiskStatus s;
    struct statvfs v {};
    if (::statvfs("/", &v) != 0) return s;
    s.total_bytes = static_cast<int64_t>(v.f_blocks) * static_cast<int64_t>(v.f_frsize);
    // f_bavail counts only blocks open to unprivileged users, so reserved blocks show up as used.
    s.free_bytes = static_cast<int64_t>(v.f_bavail) * static_cast<int64_t>(v.f_frsize);
    s.used_bytes = s.total_bytes - s.free_bytes;
    // Rounded to two decimals: 1 used of 3 total gives 0.3333 * 10000 = 3333.3, rounded to 3333,
    // then 33.33.
    s.used_percent = s.total_bytes > 0
                         ? std::round(static_cast<double>(s.used_bytes) / static_cast<double>(s.total_bytes) * 10000.0) / 100.0
                         : 0.0;
    // Integer division rounds down, so 1.9 MiB free reports 1.
    s.free_mb = s.free_bytes / 1048576;
    return s;
}

void check_disk_headroom(const RootDiskStatus& st, double block_percent, int64_t min_free_mb) {
    // Either condition alone blocks, and reaching the percentage exactly counts: 90.0% used with a
    // 90 threshold throws.
    if (st.used_percent >= block_percent || st.free_mb < min_free_mb) {
        char used[64], block[64];
        std::snprintf(used, sizeof used, "%.1f", st.used_percent);
        std::snprintf(block, sizeof block, "%.0f", block_percent);
        throw SpaceGuardError(
            std::string("No hay margen de disco suficiente para iniciar esta operacion. Uso actual del disco raiz: ") +
            used + "%, libre: " + std::to_string(st.free_mb) + " MB. Umbral de bloqueo: " + block + "% o menos de " +
            std::to_string(min_free_mb) + " MB libres. Libere espacio y vuelva a intentarlo.");
    }
}

// The action name is accepted but not used in the message.
void assert_root_disk_headroom(const std::string&) {
    const auto& s = settings();
    check_disk_headroom(root_disk_status(), s.disk_block_percent, s.min_root_free_mb);
}

void prune_old_diagnostics() {
    const auto& s = settings();
    // A retention of zero or less in the settings is raised to one day.
    int64_t days = std::max<int64_t>(1, s.diagnostics_retention_days);
    const auto retention = std::chrono::seconds(days * 86400);
    const auto now = std::chrono::system_clock::now();
    std::vector<fs::path> dirs = {"/tmp/BrantleDiagnosis"};
    if (!s.data_dir.empty()) dirs.push_back(fs::path(s.data_dir) / "diagnostics");
    for (const auto& dir : dirs) {
        std::error_code ec;
        fs::directory_iterator it(dir, ec), end;
        // A directory that is missing or fails to iterate is skipped without error, and a mid-scan
        // error ends that directory's scan.
        for (; !ec && it != end; it.increment(ec)) {
            std::string name = it->path().filename().string();
            if (::fnmatch("check_diag_*.zip", name.c_str(), 0) != 0) continue;
            struct stat st {};
            // lstat does not follow links, so a symbolic link named like a bundle is neither
            // followed nor deleted; only regular files qualify.
            if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
            auto mtime = std::chrono::system_clock::from_time_t(st.st_mtime);
            if (now - mtime > retention) {
                std::error_code e2;
                // A failed removal is ignored and the scan goes on.
                fs::remove(it->path(), e2);
            }
        }
    }
}

void ensure_cluster_nfs_ready() {
    const auto& s = settings();
    // Outside cluster mode with NFS storage, the check passes without looking at anything.
    if (!s.cluster_mode || s.storage_mode != "nfs") return;
    if (s.shared_root.empty()) throw SpaceGuardError("Cluster NFS no configurado: falta OVELT_SHARED_ROOT.");
    const std::string& root = s.shared_root;
    auto not_mounted = [&] {
        return SpaceGuardError("El almacenamiento NFS del cluster no esta montado en " + root +
                               ". Se bloquea el arranque para evitar escribir datos en disco local.");
    };
    // A mount point sits on another device than its parent, or is the
    // directory its own parent (the root).
    struct stat st {}, parent {};
    if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) throw not_mounted();
    // The parent is reached through "..", so for "/" both stats name the same inode and the root
    // counts as a mount.
    std::string up = (fs::path(root) / "..").string();
    if (::stat(up.c_str(), &parent) != 0) throw not_mounted();
    bool is_mount = st.st_dev != parent.st_dev || st.st_ino == parent.st_ino;
    if (!is_mount) throw not_mounted();
    fs::path rroot;
    {
        std::error_code ec;
        // Resolving links here, and with weakly_canonical below, makes the containment test
        // compare real locations rather than spellings.
        rroot = fs::canonical(root, ec);
        if (ec) throw SpaceGuardError("No se pudo validar el NFS " + root + ": " + ec.message());
    }
    for (const std::string* p : {&s.data_dir, &s.workspace_root, &s.image_root, &s.shared_lib_root,
                                 &s.shared_python_lib_root, &s.python_env_root, &s.r_root}) {
        std::error_code ec;
        // weakly_canonical accepts paths whose trailing part does not exist yet, so directories
        // still to be created can be checked.
        fs::path rp = fs::weakly_canonical(*p, ec);
        if (ec) throw SpaceGuardError("No se pudo validar la ruta cluster " + *p + ": " + ec.message());
        // Compares whole path components, so /mnt/nfs2/data is outside /mnt/nfs ("nfs2" differs
        // from "nfs"), while the root itself counts as inside.
        auto [ri, pi] = std::mismatch(rroot.begin(), rroot.end(), rp.begin(), rp.end());
        if (ri != rroot.end())
            throw SpaceGuardError("La ruta cluster " + *p + " queda fuera del NFS " + root +
                                  ". Revise la configuracion antes de arrancar.");
    }
}

}  // namespace bw::provision
