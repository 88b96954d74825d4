/* A preload library for x86-64 game servers that run under a processor translation
 * layer. It replaces sixteen C library entry points and changes exactly three things:
 *
 *   - a failing file-status call leaves the caller's result buffer as it was;
 *   - mmap with MAP_32BIT (and without MAP_FIXED) is placed by this library inside
 *     [256 MiB, 2 GiB), in 16 KiB steps, with no-replace probes;
 *   - the real-time clocks never step back by one second or less.
 *
 * Everything else passes through. The library has no constructor, reads no setting,
 * allocates nothing, opens nothing and prints nothing: it sits on hot paths of a process
 * it knows nothing about. Only the sixteen overrides are exported, without symbol
 * versions. */
#define _GNU_SOURCE

#include <dlfcn.h>
#include <errno.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#define SHIM_EXPORT __attribute__((visibility("default")))

#ifndef MAP_32BIT
#define MAP_32BIT 0x40
#endif
#ifndef MAP_FIXED_NOREPLACE
#define MAP_FIXED_NOREPLACE 0x100000
#endif

/* The legacy entry points of programs built against older C libraries; current headers
 * no longer declare them. */
int __xstat(int version, const char *path, struct stat *buf);
int __xstat64(int version, const char *path, struct stat64 *buf);
int __lxstat(int version, const char *path, struct stat *buf);
int __lxstat64(int version, const char *path, struct stat64 *buf);
int __fxstatat64(int version, int dirfd, const char *path, struct stat64 *buf, int flags);

/* The headers declare the buffers non-null, which would let the compiler drop the null
 * tests this library must make; hiding the value from the optimiser keeps them. */
static inline int is_null(const void *pointer) {
  __asm__("" : "+r"(pointer));
  return pointer == NULL;
}

/* --- Finding the next definition ------------------------------------------------------
 * One word per name, written without a lock: two threads that look a name up at once
 * store the same value. A failed lookup stores null, so the next call looks again. */

static void *next_symbol(void **slot, const char *name) {
  void *found = __atomic_load_n(slot, __ATOMIC_RELAXED);
  if (found == NULL) {
    found = dlsym(RTLD_NEXT, name);
    __atomic_store_n(slot, found, __ATOMIC_RELAXED);
  }
  return found;
}

/* --- File status -----------------------------------------------------------------------
 * The real call runs with the caller's own arguments; on failure the caller's buffer is
 * put back byte for byte, with the call's errno. */

#define FILE_STATUS_OVERRIDE(name, parameters, arguments) \
  SHIM_EXPORT int name parameters {                       \
    typedef int(*next_fn) parameters;                     \
    static void *slot;                                    \
    next_fn real = (next_fn)next_symbol(&slot, #name);    \
    if (real == NULL) {                                   \
      errno = ENOSYS;                                     \
      return -1;                                          \
    }                                                     \
    if (is_null(buf)) {                                   \
      errno = EFAULT;                                     \
      return -1;                                          \
    }                                                     \
    unsigned char saved[sizeof *buf];                     \
    memcpy(saved, buf, sizeof saved);                     \
    int result = real arguments;                          \
    if (result != 0) {                                    \
      int error = errno;                                  \
      memcpy(buf, saved, sizeof saved);                   \
      errno = error;                                      \
    }                                                     \
    return result;                                        \
  }

_Static_assert(sizeof(struct stat) == 144, "x86-64 struct stat");
_Static_assert(sizeof(struct stat64) == 144, "x86-64 struct stat64");
_Static_assert(sizeof(struct statx) == 256, "struct statx");

/* Each override names its result buffer `buf`. */
FILE_STATUS_OVERRIDE(stat, (const char *path, struct stat *buf), (path, buf))
FILE_STATUS_OVERRIDE(lstat, (const char *path, struct stat *buf), (path, buf))
FILE_STATUS_OVERRIDE(fstatat, (int dirfd, const char *path, struct stat *buf, int flags), (dirfd, path, buf, flags))
FILE_STATUS_OVERRIDE(stat64, (const char *path, struct stat64 *buf), (path, buf))
FILE_STATUS_OVERRIDE(lstat64, (const char *path, struct stat64 *buf), (path, buf))
FILE_STATUS_OVERRIDE(fstatat64, (int dirfd, const char *path, struct stat64 *buf, int flags), (dirfd, path, buf, flags))
FILE_STATUS_OVERRIDE(__xstat, (int version, const char *path, struct stat *buf), (version, path, buf))
FILE_STATUS_OVERRIDE(__xstat64, (int version, const char *path, struct stat64 *buf), (version, path, buf))
FILE_STATUS_OVERRIDE(__lxstat, (int version, const char *path, struct stat *buf), (version, path, buf))
FILE_STATUS_OVERRIDE(__lxstat64, (int version, const char *path, struct stat64 *buf), (version, path, buf))
FILE_STATUS_OVERRIDE(__fxstatat64, (int version, int dirfd, const char *path, struct stat64 *buf, int flags),
                     (version, dirfd, path, buf, flags))
FILE_STATUS_OVERRIDE(statx, (int dirfd, const char *path, int flags, unsigned int mask, struct statx *buf),
                     (dirfd, path, flags, mask, buf))

/* --- Memory mapping --------------------------------------------------------------------
 * Mappings go straight to the kernel, never through the C library's mmap. A MAP_32BIT
 * request is placed here instead: the translation layer does not honour the flag, and
 * programs that ask for it (JIT compilers) need addresses below 2 GiB. */

enum {
  kLowest = 0x10000000,  /* 256 MiB */
  kCeiling = 0x80000000, /* 2 GiB */
  kStep = 0x4000,        /* 16 KiB */
};

/* Where the next probe begins; the end of the last emulated mapping. Unlocked: two
 * threads probing the same address are kept apart by the no-replace flag. */
static uint64_t cursor = kLowest;

static void *raw_mmap(void *address, size_t length, int protection, int flags, int fd, off_t offset) {
  return (void *)syscall(SYS_mmap, address, length, protection, flags, fd, offset);
}

/* One pass from `start` up to the ceiling. Returns the mapping, MAP_FAILED with errno set
 * for a real failure, or NULL when the pass found no room. */
static void *probe_pass(uint64_t start, uint64_t length, int protection, int flags, int fd, off_t offset) {
  for (uint64_t address = start; address + length <= kCeiling; address += kStep) {
    void *placed = raw_mmap((void *)address, length, protection, flags, fd, offset);
    if (placed == (void *)address) {
      __atomic_store_n(&cursor, address + length, __ATOMIC_RELAXED);
      return placed;
    }
    if (placed != MAP_FAILED) {
      /* A kernel that takes the no-replace flag as a hint put it elsewhere. */
      syscall(SYS_munmap, placed, length);
      continue;
    }
    if (errno != EEXIST) return MAP_FAILED;
  }
  return NULL;
}

static void *map_32bit(size_t requested, int protection, int flags, int fd, off_t offset) {
  uint64_t length = ((uint64_t)requested + (kStep - 1)) & ~(uint64_t)(kStep - 1);
  int probe_flags = (flags & ~MAP_32BIT) | MAP_FIXED_NOREPLACE;
  if (length > kCeiling - kLowest) {
    errno = ENOMEM;
    return MAP_FAILED;
  }
  void *placed = probe_pass(__atomic_load_n(&cursor, __ATOMIC_RELAXED), length, protection, probe_flags, fd, offset);
  if (placed == NULL) placed = probe_pass(kLowest, length, protection, probe_flags, fd, offset);
  if (placed == NULL) {
    errno = ENOMEM;
    return MAP_FAILED;
  }
  return placed;
}

SHIM_EXPORT void *mmap(void *address, size_t length, int protection, int flags, int fd, off_t offset) {
  if ((flags & MAP_32BIT) && !(flags & MAP_FIXED)) return map_32bit(length, protection, flags, fd, offset);
  return raw_mmap(address, length, protection, flags, fd, offset);
}

SHIM_EXPORT void *mmap64(void *address, size_t length, int protection, int flags, int fd, off64_t offset) {
  return mmap(address, length, protection, flags, fd, offset);
}

/* --- Real-time clocks ------------------------------------------------------------------
 * The translation layer's real-time clock can jitter backwards. A reading at most one
 * second behind the latest one handed out is replaced by that one; a larger step back
 * is a real clock change and is accepted as the new mark. */

typedef int (*clock_gettime_fn)(clockid_t, struct timespec *);
typedef int (*gettimeofday_fn)(struct timeval *, void *);

static const int64_t kNanosPerSecond = 1000000000;

/* The latest real-time reading handed out or accepted, in nanoseconds since the epoch. */
static int64_t last_realtime_ns;

SHIM_EXPORT int clock_gettime(clockid_t clock, struct timespec *ts) {
  static void *slot;
  clock_gettime_fn real = (clock_gettime_fn)next_symbol(&slot, "clock_gettime");
  int result = real != NULL ? real(clock, ts) : (int)syscall(SYS_clock_gettime, clock, ts);
  if (result != 0 || is_null(ts) || (clock != CLOCK_REALTIME && clock != CLOCK_REALTIME_COARSE)) return result;

  /* Wrapping arithmetic: a reading far from the epoch must not be undefined behaviour. */
  int64_t now = (int64_t)((uint64_t)ts->tv_sec * (uint64_t)kNanosPerSecond + (uint64_t)ts->tv_nsec);
  int64_t last = __atomic_load_n(&last_realtime_ns, __ATOMIC_SEQ_CST);
  if ((int64_t)((uint64_t)last - (uint64_t)now) > kNanosPerSecond) {
    __atomic_store_n(&last_realtime_ns, now, __ATOMIC_SEQ_CST);
    return 0;
  }
  while (now > last) {
    if (__atomic_compare_exchange_n(&last_realtime_ns, &last, now, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) break;
  }
  if (now < last) {
    ts->tv_sec = (time_t)(last / kNanosPerSecond);
    ts->tv_nsec = (long)(last % kNanosPerSecond);
  }
  return 0;
}

SHIM_EXPORT int gettimeofday(struct timeval *restrict tv, void *restrict tz) {
  int result = 0;
  if (!is_null(tv)) {
    /* Through the exported name, so that the clock override answers. */
    struct timespec now;
    result = clock_gettime(CLOCK_REALTIME, &now);
    if (result == 0) {
      tv->tv_sec = now.tv_sec;
      tv->tv_usec = now.tv_nsec / 1000;
    }
  }
  if (!is_null(tz)) {
    /* Only the time-zone record comes from the real call. */
    static void *slot;
    gettimeofday_fn real = (gettimeofday_fn)next_symbol(&slot, "gettimeofday");
    if (real != NULL) {
      struct timeval scratch;
      (void)real(&scratch, tz);
    }
  }
  return result;
}
