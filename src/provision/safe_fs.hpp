// File writes confined to a directory tree: every component is opened with
// O_NOFOLLOW relative to its parent, so a link planted inside the tree can
// never redirect a write outside it.
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>

namespace bw::provision {

// Modes as ordinary programs request them: the umask, or the directory's
// default access list, decides the rest.
struct SafeWriteOptions {
    mode_t dir_mode = 0777;
    mode_t file_mode = 0666;
};

// Creates the missing parent directories of `relative` (already normalised,
// "/"-separated, no "." or "..") below `base` and replaces the file's
// content. `base` itself must not be a link. Throws std::system_error.
void write_file_beneath(const std::string& base, std::string_view relative, std::string_view content,
                        const SafeWriteOptions& options = {});
// Creates the directory `relative` below `base` with its parents.
void make_dirs_beneath(const std::string& base, std::string_view relative, mode_t mode = 0777);

}  // namespace bw::provision
