#include "file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace tavrin {

FileLock::FileLock(const std::string& target, LockMode mode) : path_(target + ".lock") {
    const bool shared = mode == LockMode::shared_if_present;
    fd_ = shared ? ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)
                 : ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd_ < 0) {
        error_ = errno != 0 ? errno : EIO;
        return;
    }
    // flock, not fcntl locks: those belong to the process and vanish when
    // any descriptor of the file closes, and would not exclude the threads
    // of one process from each other.
    while (::flock(fd_, shared ? LOCK_SH : LOCK_EX) != 0) {
        if (errno == EINTR) continue;
        error_ = errno;
        ::close(fd_);
        fd_ = -1;
        return;
    }
}

FileLock::~FileLock() {
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace tavrin
