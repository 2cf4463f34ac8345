/*
 * Every path is split into components, and any ".." makes the call fail. The base directory is
 * opened first, then each directory below it is created if missing and opened relative to the one
 * before, always keeping only the current directory's descriptor. Writing then opens the last
 * component beneath that descriptor, checks that it is a single-linked regular file, empties it
 * and writes the content. Each failure throws std::system_error carrying errno, and descriptors
 * are closed on every path out through Fd.
 */
#include "provision/safe_fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

namespace bw::provision {

namespace {

// Move-only owner of one descriptor (the user-declared move members suppress copying); -1 means
// empty, and a live descriptor is closed when the owner is destroyed or overwritten.
struct Fd {
    int fd = -1;
    explicit Fd(int f = -1) : fd(f) {}
    Fd(Fd&& o) noexcept : fd(o.fd) { o.fd = -1; }
    // Closes the descriptor it already holds before taking the other one. The self-check stops a
    // self-move from closing the very descriptor it keeps.
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            if (fd >= 0) ::close(fd);
            fd = o.fd;
            o.fd = -1;
        }
        return *this;
    }
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// Uses whatever errno holds at the call, so callers whose error is not from a system call set
// errno first (EINVAL, EMLINK).
[[noreturn]] void fail(const std::string& what) { throw std::system_error(errno, std::generic_category(), what); }

// Empty segments and "." are skipped, so "a//./b/" gives {"a","b"} and "" gives an empty list. A
// ".." segment anywhere throws EINVAL. The loop runs while start <= size so a final segment with
// no trailing slash is still read; after it start becomes size+1 and the loop stops.
std::vector<std::string> split(std::string_view rel) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= rel.size()) {
        std::size_t end = rel.find('/', start);
        if (end == std::string_view::npos) end = rel.size();
        std::string_view part = rel.substr(start, end - start);
        if (!part.empty() && part != ".") {
            if (part == "..") {
                errno = EINVAL;
                fail("ruta con ..");
            }
            parts.emplace_back(part);
        }
        start = end + 1;
    }
    return parts;
}

Fd open_base(const std::string& base) {
    // O_NOFOLLOW makes the open fail if base itself is a symbolic link, and O_DIRECTORY if it is
    // not a directory.
    Fd fd(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.fd < 0) fail(base);
    return fd;
}

// Walks (and creates) the directories parts[0..count) below dirfd.
Fd walk_dirs(Fd dir, const std::vector<std::string>& parts, std::size_t count, mode_t mode) {
    for (std::size_t i = 0; i < count; ++i) {
        const char* name = parts[i].c_str();
        // EEXIST is accepted so existing directories are reused; mode applies only to ones created
        // here. An existing entry that is a link or not a directory is then rejected by the openat
        // below.
        if (::mkdirat(dir.fd, name, mode) != 0 && errno != EEXIST) fail(parts[i]);
        Fd next(::openat(dir.fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (next.fd < 0) fail(parts[i]);
        // Moving into dir closes the parent's descriptor, so only one directory stays open at a
        // time.
        dir = std::move(next);
    }
    return dir;
}

}  // namespace

void make_dirs_beneath(const std::string& base, std::string_view relative, mode_t mode) {
    auto parts = split(relative);
    // With an empty path nothing is created, but base is still opened and so checked.
    walk_dirs(open_base(base), parts, parts.size(), mode);
}

void write_file_beneath(const std::string& base, std::string_view relative, std::string_view content,
                        const SafeWriteOptions& o) {
    auto parts = split(relative);
    if (parts.empty()) {
        errno = EINVAL;
        fail("ruta vacia");
    }
    // Walks only the parents; the last component is the file and is opened separately below.
    Fd dir = walk_dirs(open_base(base), parts, parts.size() - 1, o.dir_mode);
    const std::string& leaf = parts.back();
    // No O_TRUNC here: the file is emptied only after the checks below, so a rejected target keeps
    // its content. file_mode applies only when the file is created. O_NONBLOCK keeps the open of a
    // FIFO from waiting for a reader.
    Fd f(::openat(dir.fd, leaf.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK,
                  o.file_mode));
    if (f.fd < 0) fail(leaf);
    struct stat st {};
    if (::fstat(f.fd, &st) != 0) fail(leaf);
    if (!S_ISREG(st.st_mode)) {
        errno = EINVAL;
        fail(leaf + " no es un fichero regular");
    }
    // A hard link could make the write land in a file that lives elsewhere.
    if (st.st_nlink > 1) {
        errno = EMLINK;
        fail(leaf);
    }
    // Truncation comes after every check and before the first write, so shorter content leaves no
    // old tail.
    if (::ftruncate(f.fd, 0) != 0) fail(leaf);
    std::size_t off = 0;
    while (off < content.size()) {
        // write may store fewer bytes than asked, so the loop resumes at off. A call interrupted
        // by a signal (EINTR) is retried; any other error throws.
        ssize_t n = ::write(f.fd, content.data() + off, content.size() - off);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail(leaf);
        }
        off += static_cast<std::size_t>(n);
    }
}

}  // namespace bw::provision
