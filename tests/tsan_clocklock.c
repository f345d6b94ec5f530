/* Preloaded after the ThreadSanitizer runtime by `make test-tsan`: GCC 12's runtime intercepts
 * pthread_mutex_timedlock but not pthread_mutex_clocklock, which std::timed_mutex::try_lock_for
 * calls. A lock it never saw makes the unlock "of an unlocked mutex" and hides the order the
 * mutex gives, so every access it guards would read as a race. Here the clock's deadline is
 * turned into the real-time one that pthread_mutex_timedlock takes, and the lock goes through the
 * runtime's own interceptor. */
#define _GNU_SOURCE
#include <errno.h>
#include <pthread.h>
#include <time.h>

int pthread_mutex_clocklock(pthread_mutex_t* mutex, clockid_t clock, const struct timespec* deadline) {
    if (clock == CLOCK_REALTIME) return pthread_mutex_timedlock(mutex, deadline);
    if (clock != CLOCK_MONOTONIC) return EINVAL;
    struct timespec now, real;
    clock_gettime(CLOCK_MONOTONIC, &now);
    clock_gettime(CLOCK_REALTIME, &real);
    long long left = (deadline->tv_sec - now.tv_sec) * 1000000000LL + (deadline->tv_nsec - now.tv_nsec);
    if (left < 0) left = 0;
    left += real.tv_nsec;
    real.tv_sec += (time_t)(left / 1000000000LL);
    real.tv_nsec = (long)(left % 1000000000LL);
    return pthread_mutex_timedlock(mutex, &real);
}
