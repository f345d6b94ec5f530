/* Preloaded into a program under test (LD_PRELOAD), so that its reads of AI data files are slow
 * enough for a signal to arrive in the middle of them: each read of a file whose path ends in
 * $SLOW_READ_SUFFIX first sleeps $SLOW_READ_MS milliseconds (a signal cuts the sleep short) and
 * takes at most 64 KB; the first such read creates the file $SLOW_READ_MARK, which tells the
 * test that the reading has begun. Every other read is the C library's own. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static int slowed(int fd) {
    const char* suffix = getenv("SLOW_READ_SUFFIX");
    if (suffix == NULL) return 0;
    char link[64];
    char path[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, path, sizeof path - 1);
    const size_t s = strlen(suffix);
    if (n < 0 || (size_t)n < s) return 0;
    path[n] = '\0';
    return strcmp(path + n - s, suffix) == 0;
}

ssize_t read(int fd, void* buf, size_t count) {
    static ssize_t (*real)(int, void*, size_t);
    if (real == NULL) real = (ssize_t(*)(int, void*, size_t))dlsym(RTLD_NEXT, "read");
    if (count >= 4096 && slowed(fd)) {
        const char* mark = getenv("SLOW_READ_MARK");
        if (mark != NULL) {
            const int m = open(mark, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
            if (m >= 0) close(m);
        }
        const char* ms = getenv("SLOW_READ_MS");
        const long wait = ms != NULL ? atol(ms) : 200;
        struct timespec t = {wait / 1000, (wait % 1000) * 1000000L};
        nanosleep(&t, NULL);
        if (count > 65536) count = 65536;
    }
    return real(fd, buf, count);
}
