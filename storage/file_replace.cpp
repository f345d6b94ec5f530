#include "file_replace.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "../engine/stop_request.h"

namespace tavrin {

namespace {

// As many hops as the kernel itself follows (Linux's MAXSYMLINKS) before
// giving up on a loop.
constexpr int MAX_LINK_HOPS = 40;

std::string directory_of(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string base_of(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

mode_t new_file_mode() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

int failure_errno() { return errno != 0 ? errno : EIO; }

int write_in_place(const char* path, const std::function<bool(int)>& write) {
    const int fd = open_without_waiting(path, O_WRONLY | O_CREAT | O_TRUNC);
    if (fd < 0) return failure_errno();
    errno = 0;
    bool ok;
    try {
        ok = write(fd);
    } catch (...) {
        ::close(fd);
        throw;
    }
    int err = ok ? 0 : failure_errno();
    if (::close(fd) != 0 && ok) err = failure_errno();
    return err;
}

}  // namespace

// Opening a FIFO blocks until the other end is opened too, which would hang
// the caller with the interpreter lock held. Opened non-blocking, a FIFO
// without a reader refuses a writer at once (ENXIO) and one without a writer
// reads as empty; blocking is restored for the transfer itself.
int open_without_waiting(const char* path, int flags) {
    const int fd = ::open(path, flags | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0) return -1;
    const int fl = ::fcntl(fd, F_GETFL);
    if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) < 0) {
        const int err = errno;
        ::close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

std::string resolve_links(std::string path) {
    for (int hops = 0; hops < MAX_LINK_HOPS; ++hops) {
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
        std::vector<char> target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1);
        const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
        if (n < 0 || static_cast<std::size_t>(n) >= target.size()) return path;
        std::string next(target.data(), static_cast<std::size_t>(n));
        if (!next.empty() && next[0] != '/') {
            const auto slash = path.rfind('/');
            if (slash != std::string::npos) next = path.substr(0, slash + 1) + next;
        }
        path = std::move(next);
    }
    return path;
}

int target_state(const std::string& target, struct stat& st, bool& exists) {
    exists = false;
    if (::lstat(target.c_str(), &st) != 0) return errno == ENOENT ? 0 : errno;
    // resolve_links stops on a link only when it cannot go on: a loop, too
    // many hops, or a link it cannot read. (A dangling link it follows to the
    // missing name, which lstat reports above.)
    if (S_ISLNK(st.st_mode)) return ::stat(target.c_str(), &st) != 0 && errno != ENOENT ? errno : ELOOP;
    exists = true;
    return 0;
}

std::string temporary_prefix(const std::string& target) {
    return directory_of(target) + "/." + base_of(target) + ".tmp.";
}

int remove_dead_temporaries(const std::string& target) {
    const std::string dir = directory_of(target);
    std::string prefix = base_of(target);
    prefix.insert(0, 1, '.');
    prefix += ".tmp.";
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return 0;
    int removed = 0;
    while (const dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name.compare(0, prefix.size(), prefix) != 0) continue;
        // PID.XXXXXX: digits, a dot, the six characters mkostemp chose.
        const std::string rest = name.substr(prefix.size());
        const auto dot = rest.find('.');
        if (dot == std::string::npos || dot == 0 || rest.size() - dot - 1 != 6) continue;
        if (rest.find_first_not_of("0123456789") != dot) continue;
        char* end = nullptr;
        const long pid = std::strtol(rest.c_str(), &end, 10);
        if (pid <= 0 || pid == ::getpid()) continue;
        if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
        if (::unlink((dir + "/" + name).c_str()) == 0) ++removed;
    }
    ::closedir(d);
    return removed;
}

int replace_file(const char* path, ReplaceMode mode, const std::function<bool(int fd)>& write, StopRequest* stop) {
    if (path[0] == '\0') return ENOENT;
    const std::string target = resolve_links(path);
    struct stat st;
    bool exists = false;
    if (const int refused = target_state(target, st, exists); refused != 0) return refused;
    if (exists && !S_ISREG(st.st_mode)) {
        // Renaming over a device or a pipe would replace it rather than
        // write to it. A directory fails to open, as it should.
        if (mode == ReplaceMode::atomic_only) return S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        return write_in_place(target.c_str(), write);
    }

    std::string tmp = temporary_prefix(target) + std::to_string(::getpid()) + ".XXXXXX";
    const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) {
        if (mode != ReplaceMode::atomic_or_in_place) return failure_errno();
        return write_in_place(target.c_str(), write);
    }
    int err = 0;
    if (::fchmod(fd, exists ? (st.st_mode & 07777) : new_file_mode()) != 0) err = failure_errno();
    if (err == 0) {
        errno = 0;
        try {
            if (!write(fd)) err = failure_errno();
        } catch (...) {
            // Out of memory, say: the earlier file stays and no temporary
            // is left behind.
            ::close(fd);
            ::unlink(tmp.c_str());
            throw;
        }
    }
    if (err == 0 && ::fsync(fd) != 0) err = failure_errno();
    if (::close(fd) != 0 && err == 0) err = failure_errno();
    if (err == 0 && stop != nullptr && stop->poll()) err = ECANCELED;
    if (err == 0 && ::rename(tmp.c_str(), target.c_str()) != 0) err = failure_errno();
    if (err != 0) ::unlink(tmp.c_str());
    return err;
}

}  // namespace tavrin
