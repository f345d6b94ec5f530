// Opening and replacing AI data files without hanging on a FIFO and without
// leaving a torn file behind: shared by the module's save and load and by the
// file tools.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <string>

namespace tavrin {

class StopRequest;

// Opens with open(2) flags (mode 0666 before the umask when creating) and
// O_CLOEXEC. A FIFO without its other end is refused at once (writing) or
// reads as empty (reading) instead of blocking. -1 on failure, errno set.
int open_without_waiting(const char* path, int flags);

// Follows symbolic links one level at a time, a dangling link included, so
// that replacing the result keeps the link and replaces what it points to.
// A loop, or a chain longer than the kernel follows, gives a path that is
// still a link: target_state refuses it.
std::string resolve_links(std::string path);

// What a path from resolve_links names, for a writer about to replace it: 0
// with `exists` and `st` filled when something is there, 0 with `exists`
// false when nothing is (the path's last component is missing), else the
// reason no writer may replace it: ELOOP for a link that resolve_links could
// not follow to its end, or the errno of stat (EACCES on a directory on the
// way, ENOTDIR, ...). Renaming over such a path would put a regular file
// where the link or the unreadable file was.
int target_state(const std::string& target, struct stat& st, bool& exists);

enum class ReplaceMode {
    // A target that is not a regular file (a device, a pipe), or a directory
    // without room for a temporary file, is written in place. Only the
    // module's own save, whose in-place fallback is part of its contract;
    // it can leave a regular file cut short on a full disk.
    atomic_or_in_place,
    // A target that is not a regular file is written in place; a regular or
    // missing one only ever by rename, so when no temporary can be made the
    // write fails and the earlier file stays whole.
    atomic_or_device,
    // Anything but a regular or missing target is refused: nothing is
    // written anywhere.
    atomic_only,
};

// Temporary files are named ".NAME.tmp.PID.XXXXXX" beside NAME, the pid
// being that of the writing process, so that one left by a process that was
// killed can be told from one still being written.
std::string temporary_prefix(const std::string& target);

// Removes the temporaries of `target` (links resolved by the caller) whose
// writing process no longer runs, as kill(pid, 0) tells: those a kill -9 or
// a crash left behind. A live writer's file stays, and so does one whose
// pid is in use again by another process (it goes once that one ends), or
// one named otherwise. Processes of other pid namespaces that share the
// directory look dead: all of a file's writers are expected on one host
// view. Returns how many were removed.
int remove_dead_temporaries(const std::string& target);

// Writes a file through `write`, which gets a descriptor open for writing and
// returns false on any failure. A regular or missing target (symbolic links
// followed) is replaced atomically: a temporary file beside it is written,
// given the target's permission bits (or those of a new file), synced and
// renamed over it, so on any failure the earlier file is left whole and the
// temporary removed. A target that target_state refuses is never written.
// Returns 0 when the file was written, else an errno value (EIO when `write`
// failed without setting errno). An exception from `write` passes through,
// the temporary file removed. With `stop`, polled once the temporary is
// synced (which may take seconds, and no signal cuts short): when it says
// stop, the rename is not made and ECANCELED returned.
int replace_file(const char* path, ReplaceMode mode, const std::function<bool(int fd)>& write,
                 StopRequest* stop = nullptr);

}  // namespace tavrin
