// Opening and replacing AI data files without hanging on a FIFO and without
// leaving a torn file behind: shared by the module's save and load and by the
// file tools.
#pragma once

#include <functional>
#include <string>

namespace tavrin {

// Opens with open(2) flags (mode 0666 before the umask when creating) and
// O_CLOEXEC. A FIFO without its other end is refused at once (writing) or
// reads as empty (reading) instead of blocking. -1 on failure, errno set.
int open_without_waiting(const char* path, int flags);

// Follows symbolic links one level at a time, a dangling link included, so
// that replacing the result keeps the link and replaces what it points to.
std::string resolve_links(std::string path);

enum class ReplaceMode {
    // A target that is not a regular file (a device, a pipe), or a directory
    // without room for a temporary file, is written in place.
    atomic_or_in_place,
    // Such a target is refused: nothing is written anywhere.
    atomic_only,
};

// Writes a file through `write`, which gets a descriptor open for writing and
// returns false on any failure. A regular or missing target (symbolic links
// followed) is replaced atomically: a temporary file beside it is written,
// given the target's permission bits (or those of a new file), synced and
// renamed over it, so on any failure the earlier file is left whole and the
// temporary removed. Returns 0 when the file was written, else an errno
// value (EIO when `write` failed without setting errno). An exception from
// `write` passes through, the temporary file removed.
int replace_file(const char* path, ReplaceMode mode, const std::function<bool(int fd)>& write);

}  // namespace tavrin
