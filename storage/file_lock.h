// The advisory lock that every process saving one AI data file takes around
// its read-merge-write, so that two saves never interleave and the second
// merges what the first wrote. It lives on a file of its own, NAME.lock
// beside NAME, because NAME itself is replaced by rename on every save: a
// lock on it would be held on an inode that the next reader no longer opens.
// The lock file is left in place (removing it would let a process lock an
// unlinked inode while another locks a new one).
#pragma once

#include <string>

namespace tavrin {

class StopRequest;

// Saves hold the lock alone. A load holds it shared while it reads, so that
// it waits for a save in progress (one that a run finishes after it quit)
// and reads what that save wrote; a load never creates the lock file, so a
// file that was never saved, or one in a directory the reader cannot write,
// loads without it.
enum class LockMode { exclusive, shared_if_present };

class FileLock {
public:
    // Blocks until the lock on `target`.lock (links of `target` resolved by
    // the caller) is held. error() is 0 when it is, else the errno of
    // creating or locking the lock file (no free inode, a read-only
    // directory; ENOENT when a shared lock finds no lock file), and nothing
    // is held. Within one process too, an exclusive lock waits for a shared
    // one that is held. With `stop`, a lock held elsewhere is tried again
    // every few milliseconds and `stop` polled in between, so that a signal
    // ends the wait: then stopped() is true and error() is EINTR.
    explicit FileLock(const std::string& target, LockMode mode = LockMode::exclusive, StopRequest* stop = nullptr);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    int error() const { return error_; }
    bool stopped() const { return stopped_; }
    // Gives up ownership of the lock's descriptor: the lock is held until
    // the caller closes it (and every copy a fork made of it).
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
    int fd_ = -1;
    int error_ = 0;
    bool stopped_ = false;
};

}  // namespace tavrin
