/* A stand-in for "the next object" behind the shim: preloaded right after it
 * (LD_PRELOAD=libtavishim.so:libfake_next.so), it receives the calls the shim passes on.
 * Test programs steer it through the fake_next_* functions, found with dlsym.
 *
 * File-status calls are counted and their arguments recorded; on request they scribble
 * over the buffer and fail, as a real call may. Clocks can be set to chosen readings or
 * made to fail; a clock not set reads the real one. */
#define _GNU_SOURCE

#include <dlfcn.h>
#include <errno.h>
#include <stdint.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include "fake_next.h"

#define FAKE_EXPORT __attribute__((visibility("default")))

int __xstat(int version, const char *path, struct stat *buf);
int __xstat64(int version, const char *path, struct stat64 *buf);
int __lxstat(int version, const char *path, struct stat *buf);
int __lxstat64(int version, const char *path, struct stat64 *buf);
int __fxstatat64(int version, int dirfd, const char *path, struct stat64 *buf, int flags);

static struct fake_status_call status_calls;
static int status_failure;

FAKE_EXPORT void fake_next_fail_status(int error) { status_failure = error; }
FAKE_EXPORT struct fake_status_call fake_next_status_calls(void) { return status_calls; }

enum { kClocks = 16 };
static int clock_set[kClocks];
static struct timespec clock_reading[kClocks];
static int clock_failure;
static unsigned clock_calls;

FAKE_EXPORT void fake_next_set_clock(clockid_t clock, time_t sec, long nsec) {
  clock_set[clock] = 1;
  clock_reading[clock].tv_sec = sec;
  clock_reading[clock].tv_nsec = nsec;
}
FAKE_EXPORT void fake_next_fail_clock(int error) { clock_failure = error; }
FAKE_EXPORT unsigned fake_next_clock_calls(void) { return clock_calls; }

static void note(int version, int dirfd, const char *path, int flags, unsigned mask) {
  status_calls.count++;
  status_calls.version = version;
  status_calls.dirfd = dirfd;
  status_calls.path = path;
  status_calls.flags = flags;
  status_calls.mask = mask;
}

typedef int (*clock_gettime_fn)(clockid_t, struct timespec *);

/* Each override names its result buffer `buf`; `noted` are the arguments of note(). */
#define FAKE_STATUS(name, parameters, noted, arguments) \
  FAKE_EXPORT int name parameters {                     \
    typedef int(*next_fn) parameters;                   \
    note noted;                                         \
    if (status_failure != 0) {                          \
      memset(buf, 0xCD, sizeof *buf);                   \
      errno = status_failure;                           \
      return -1;                                        \
    }                                                   \
    next_fn real = (next_fn)dlsym(RTLD_NEXT, #name);    \
    return real arguments;                              \
  }

FAKE_STATUS(stat, (const char *path, struct stat *buf), (-1, -1, path, -1, 0), (path, buf))
FAKE_STATUS(lstat, (const char *path, struct stat *buf), (-1, -1, path, -1, 0), (path, buf))
FAKE_STATUS(fstatat, (int dirfd, const char *path, struct stat *buf, int flags), (-1, dirfd, path, flags, 0),
            (dirfd, path, buf, flags))
FAKE_STATUS(stat64, (const char *path, struct stat64 *buf), (-1, -1, path, -1, 0), (path, buf))
FAKE_STATUS(lstat64, (const char *path, struct stat64 *buf), (-1, -1, path, -1, 0), (path, buf))
FAKE_STATUS(fstatat64, (int dirfd, const char *path, struct stat64 *buf, int flags), (-1, dirfd, path, flags, 0),
            (dirfd, path, buf, flags))
FAKE_STATUS(__xstat, (int version, const char *path, struct stat *buf), (version, -1, path, -1, 0),
            (version, path, buf))
FAKE_STATUS(__xstat64, (int version, const char *path, struct stat64 *buf), (version, -1, path, -1, 0),
            (version, path, buf))
FAKE_STATUS(__lxstat, (int version, const char *path, struct stat *buf), (version, -1, path, -1, 0),
            (version, path, buf))
FAKE_STATUS(__lxstat64, (int version, const char *path, struct stat64 *buf), (version, -1, path, -1, 0),
            (version, path, buf))
FAKE_STATUS(__fxstatat64, (int version, int dirfd, const char *path, struct stat64 *buf, int flags),
            (version, dirfd, path, flags, 0), (version, dirfd, path, buf, flags))
FAKE_STATUS(statx, (int dirfd, const char *path, int flags, unsigned mask, struct statx *buf),
            (-1, dirfd, path, flags, mask), (dirfd, path, flags, mask, buf))

FAKE_EXPORT int clock_gettime(clockid_t clock, struct timespec *ts) {
  clock_calls++;
  if (clock_failure != 0) {
    errno = clock_failure;
    return -1;
  }
  if (clock >= 0 && clock < kClocks && clock_set[clock]) {
    *ts = clock_reading[clock];
    return 0;
  }
  clock_gettime_fn real = (clock_gettime_fn)dlsym(RTLD_NEXT, "clock_gettime");
  return real(clock, ts);
}
