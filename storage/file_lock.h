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

class FileLock {
public:
    // Blocks until the lock on `target`.lock (links of `target` resolved by
    // the caller) is held. error() is 0 when it is, else the errno of
    // creating or locking the lock file (no free inode, a read-only
    // directory), and nothing is held.
    explicit FileLock(const std::string& target);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    int error() const { return error_; }
    const std::string& path() const { return path_; }

private:
    std::string path_;
    int fd_ = -1;
    int error_ = 0;
};

}  // namespace tavrin
