#include "file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "../engine/stop_request.h"

namespace tavrin {

namespace {

// How long a stoppable wait sleeps between two tries: short beside the half
// second within which a signal must end it, long beside a try's cost.
constexpr long RETRY_NS = 2'000'000;

}  // namespace

FileLock::FileLock(const std::string& target, LockMode mode, StopRequest* stop) : path_(target + ".lock") {
    const bool shared = mode == LockMode::shared_if_present;
    fd_ = shared ? ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)
                 : ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd_ < 0) {
        error_ = errno != 0 ? errno : EIO;
        return;
    }
    // flock, not fcntl locks: those belong to the process and vanish when
    // any descriptor of the file closes, and would not exclude the threads
    // of one process from each other. A blocking flock cannot be cut short
    // but by a signal handler of the thread that waits, so a stoppable wait
    // tries without blocking instead.
    const int how = (shared ? LOCK_SH : LOCK_EX) | (stop != nullptr ? LOCK_NB : 0);
    while (::flock(fd_, how) != 0) {
        if (errno == EINTR) continue;
        if (errno == EWOULDBLOCK && stop != nullptr) {
            if (!stop->poll()) {
                const timespec pause{0, RETRY_NS};
                ::nanosleep(&pause, nullptr);
                continue;
            }
            stopped_ = true;
            errno = EINTR;
        }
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
