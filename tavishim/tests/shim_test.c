/* Checks of the preload shim, run with the shim preloaded (and, for the file-status and
 * clock checks, the fake next object behind it). One group per run, named by the first
 * argument, so that each mapping group starts in a fresh process. Prints what failed and
 * exits 1; exits 0 when every check holds. */
#define _GNU_SOURCE

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include "fake_next.h"

#ifndef MAP_FIXED_NOREPLACE
#define MAP_FIXED_NOREPLACE 0x100000
#endif

static int failures;

#define CHECK(condition)                                                            \
  do {                                                                              \
    if (!(condition)) {                                                             \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
      failures++;                                                                   \
    }                                                                               \
  } while (0)

static void *must_find(const char *name) {
  void *symbol = dlsym(RTLD_DEFAULT, name);
  if (symbol == NULL) {
    fprintf(stderr, "%s is not defined in this process\n", name);
    exit(2);
  }
  return symbol;
}

/* The shim must be the object that answers; otherwise these checks would test the C library. */
static void require_shim(const char *name) {
  Dl_info info;
  if (dladdr(must_find(name), &info) == 0 || info.dli_fname == NULL || strstr(info.dli_fname, "tavishim") == NULL) {
    fprintf(stderr, "%s is not the shim's; is it preloaded first?\n", name);
    exit(2);
  }
}

/* --- File status ------------------------------------------------------------------------ */

static void (*fail_status)(int);
static struct fake_status_call (*status_calls)(void);

static int all_bytes(const void *buffer, size_t size, unsigned char value) {
  const unsigned char *bytes = buffer;
  for (size_t i = 0; i < size; i++) {
    if (bytes[i] != value) return 0;
  }
  return 1;
}

/* One file-status entry point, called in a uniform way: path, buffer. */
struct status_case {
  const char *name;
  size_t size;
  int (*call)(void *fn, const char *path, void *buf);
  int version; /* the structure version passed, -1 when the entry has none */
  int dirfd;   /* the directory descriptor passed, -1 when the entry has none */
  int flags;
};

static int call_stat(void *fn, const char *path, void *buf) { return ((int (*)(const char *, void *))fn)(path, buf); }
static int call_fstatat(void *fn, const char *path, void *buf) {
  return ((int (*)(int, const char *, void *, int))fn)(AT_FDCWD, path, buf, AT_SYMLINK_NOFOLLOW);
}
static int call_xstat(void *fn, const char *path, void *buf) {
  return ((int (*)(int, const char *, void *))fn)(1, path, buf);
}
static int call_fxstatat(void *fn, const char *path, void *buf) {
  return ((int (*)(int, int, const char *, void *, int))fn)(1, AT_FDCWD, path, buf, AT_SYMLINK_NOFOLLOW);
}
static int call_statx(void *fn, const char *path, void *buf) {
  return ((int (*)(int, const char *, int, unsigned, void *))fn)(AT_FDCWD, path, AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS,
                                                                 buf);
}

static const struct status_case status_cases[] = {
    {"stat", sizeof(struct stat), call_stat, -1, -1, -1},
    {"lstat", sizeof(struct stat), call_stat, -1, -1, -1},
    {"fstatat", sizeof(struct stat), call_fstatat, -1, AT_FDCWD, AT_SYMLINK_NOFOLLOW},
    {"stat64", sizeof(struct stat64), call_stat, -1, -1, -1},
    {"lstat64", sizeof(struct stat64), call_stat, -1, -1, -1},
    {"fstatat64", sizeof(struct stat64), call_fstatat, -1, AT_FDCWD, AT_SYMLINK_NOFOLLOW},
    {"__xstat", sizeof(struct stat), call_xstat, 1, -1, -1},
    {"__xstat64", sizeof(struct stat64), call_xstat, 1, -1, -1},
    {"__lxstat", sizeof(struct stat), call_xstat, 1, -1, -1},
    {"__lxstat64", sizeof(struct stat64), call_xstat, 1, -1, -1},
    {"__fxstatat64", sizeof(struct stat64), call_fxstatat, 1, AT_FDCWD, AT_SYMLINK_NOFOLLOW},
    {"statx", sizeof(struct statx), call_statx, -1, AT_FDCWD, AT_SYMLINK_NOFOLLOW},
};

static void check_status_case(const struct status_case *c) {
  require_shim(c->name);
  void *fn = must_find(c->name);
  unsigned char buffer[512];
  unsigned char reference[512];

  /* A real failure: the buffer is as it was and errno is the call's. */
  fail_status(0);
  memset(buffer, 0xAB, sizeof buffer);
  unsigned before = status_calls().count;
  errno = 0;
  int result = c->call(fn, "/nonexistent/tavishim-test", buffer);
  CHECK(result == -1);
  CHECK(errno == ENOENT);
  CHECK(all_bytes(buffer, sizeof buffer, 0xAB));
  CHECK(status_calls().count == before + 1);

  /* A failing next object that wrote over the buffer first: every byte is put back. */
  fail_status(EACCES);
  memset(buffer, 0xAB, sizeof buffer);
  errno = 0;
  result = c->call(fn, "/", buffer);
  CHECK(result == -1);
  CHECK(errno == EACCES);
  CHECK(all_bytes(buffer, sizeof buffer, 0xAB));
  fail_status(0);

  /* The arguments reach the next object unchanged. */
  struct fake_status_call seen = status_calls();
  CHECK(seen.version == c->version);
  CHECK(seen.dirfd == c->dirfd);
  CHECK(seen.flags == c->flags);
  CHECK(seen.path != NULL && strcmp(seen.path, "/") == 0);

  /* Success: exactly what the real call wrote, and nothing past the structure. */
  memset(buffer, 0xAB, sizeof buffer);
  memset(reference, 0x11, sizeof reference);
  result = c->call(fn, "/", buffer);
  CHECK(result == 0);
  int direct = strcmp(c->name, "statx") == 0
                   ? (int)syscall(SYS_statx, AT_FDCWD, "/", AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, reference)
                   : (int)syscall(SYS_newfstatat, AT_FDCWD, "/", reference, AT_SYMLINK_NOFOLLOW);
  CHECK(direct == 0);
  if (strcmp(c->name, "statx") == 0) {
    /* Access times may differ between two readings; compare what cannot. */
    const struct statx *a = (const struct statx *)buffer;
    const struct statx *b = (const struct statx *)reference;
    CHECK(a->stx_ino == b->stx_ino && a->stx_mode == b->stx_mode && a->stx_dev_major == b->stx_dev_major);
  } else {
    CHECK(memcmp(buffer, reference, c->size) == 0);
  }
  CHECK(all_bytes(buffer + c->size, sizeof buffer - c->size, 0xAB));

  /* A null buffer is refused before the next object is reached. */
  before = status_calls().count;
  errno = 0;
  result = c->call(fn, "/", NULL);
  CHECK(result == -1);
  CHECK(errno == EFAULT);
  CHECK(status_calls().count == before);

  if (failures != 0) fprintf(stderr, "  (in %s)\n", c->name);
}

static void file_status(void) {
  fail_status = (void (*)(int))must_find("fake_next_fail_status");
  status_calls = (struct fake_status_call(*)(void))must_find("fake_next_status_calls");
  for (size_t i = 0; i < sizeof status_cases / sizeof status_cases[0]; i++) check_status_case(&status_cases[i]);
}

/* --- Memory mapping --------------------------------------------------------------------- */

static void *map32(size_t length) {
  return mmap(NULL, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
}

/* True when /proc/self/maps has a mapping that starts and ends exactly there. */
static int mapped_exactly(uintptr_t start, uintptr_t end) {
  FILE *maps = fopen("/proc/self/maps", "r");
  if (maps == NULL) return 0;
  char line[512];
  int found = 0;
  while (fgets(line, sizeof line, maps) != NULL) {
    unsigned long from = 0, to = 0;
    if (sscanf(line, "%lx-%lx", &from, &to) == 2 && from == start && to == end) found = 1;
  }
  fclose(maps);
  return found;
}

static void mapping(void) {
  require_shim("mmap");
  require_shim("mmap64");

  /* A fresh process: the first 32-bit mapping sits at 256 MiB and is 16 KiB long. */
  void *first = map32(1);
  CHECK(first == (void *)0x10000000);
  CHECK(mapped_exactly(0x10000000, 0x10004000));
  ((volatile char *)first)[0x3FFF] = 1;
  void *second = mmap64(NULL, 1, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
  CHECK(second == (void *)0x10004000);

  /* With MAP_FIXED the kernel gets the call as it is, even far above 2 GiB. */
  void *fixed = mmap((void *)0x300000000, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT | MAP_FIXED, -1, 0);
  CHECK(fixed == (void *)0x300000000);
  CHECK(map32(1) == (void *)0x10008000);

  /* Mappings without the flag are the kernel's own. */
  void *plain = mmap(NULL, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  CHECK(plain != MAP_FAILED && (uintptr_t)plain >= 0x80000000u);
  errno = 0;
  CHECK(mmap(NULL, 4096, PROT_READ, MAP_PRIVATE, -1, 0) == MAP_FAILED);
  CHECK(errno == EBADF);

  /* A length of 0 rounds to 0, which the kernel refuses at the first probe. */
  errno = 0;
  CHECK(map32(0) == MAP_FAILED);
  CHECK(errno == EINVAL);

  /* A probe that fails for another reason than a taken range ends the emulation. */
  errno = 0;
  CHECK(mmap(NULL, 4096, PROT_READ, MAP_PRIVATE | MAP_32BIT, -1, 0) == MAP_FAILED);
  CHECK(errno == EBADF);

  /* More than 1.75 GiB can never fit. */
  errno = 0;
  CHECK(map32(0x70000001) == MAP_FAILED);
  CHECK(errno == ENOMEM);
}

static void mapping_whole_window(void) {
  require_shim("mmap");
  /* Exactly 1.75 GiB fits only at 256 MiB. PROT_NONE reserves address space, no memory. */
  void *all = mmap(NULL, 0x70000000, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT | MAP_NORESERVE, -1, 0);
  CHECK(all == (void *)0x10000000);
  errno = 0;
  CHECK(map32(1) == MAP_FAILED);
  CHECK(errno == ENOMEM);
}

static void mapping_second_pass(void) {
  require_shim("mmap");
  void *first = map32(1);
  CHECK(first == (void *)0x10000000);
  CHECK(munmap(first, 0x4000) == 0);
  /* Everything from the cursor to 2 GiB is taken: only the gap below the cursor is left. */
  void *rest = mmap((void *)0x10004000, 0x80000000 - 0x10004000, PROT_NONE,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
  CHECK(rest == (void *)0x10004000);
  CHECK(map32(1) == (void *)0x10000000);
  errno = 0;
  CHECK(map32(1) == MAP_FAILED);
  CHECK(errno == ENOMEM);
}

/* --- Clocks ----------------------------------------------------------------------------- */

static void (*set_clock)(clockid_t, time_t, long);
static void (*fail_clock)(int);

static struct timespec read_at(clockid_t clock, time_t sec, long nsec) {
  set_clock(clock, sec, nsec);
  struct timespec ts = {-1, -1};
  CHECK(clock_gettime(clock, &ts) == 0);
  return ts;
}

#define CHECK_TIME(ts, sec, nsec) CHECK((ts).tv_sec == (sec) && (ts).tv_nsec == (nsec))

static void clocks(void) {
  require_shim("clock_gettime");
  require_shim("gettimeofday");
  set_clock = (void (*)(clockid_t, time_t, long))must_find("fake_next_set_clock");
  fail_clock = (void (*)(int))must_find("fake_next_fail_clock");

  /* The first reading becomes the mark; later small steps back read as the mark. */
  CHECK_TIME(read_at(CLOCK_REALTIME, 1000, 0), 1000, 0);
  CHECK_TIME(read_at(CLOCK_REALTIME, 999, 500000000), 1000, 0);
  CHECK_TIME(read_at(CLOCK_REALTIME, 999, 0), 1000, 0);
  /* One nanosecond more than a second back is a real change: read as it is, the new mark. */
  CHECK_TIME(read_at(CLOCK_REALTIME, 998, 999999999), 998, 999999999);
  CHECK_TIME(read_at(CLOCK_REALTIME, 998, 900000000), 998, 999999999);
  /* Forward moves the mark; the coarse clock shares it. */
  CHECK_TIME(read_at(CLOCK_REALTIME, 1001, 250), 1001, 250);
  CHECK_TIME(read_at(CLOCK_REALTIME_COARSE, 1000, 750000000), 1001, 250);

  /* Other clocks are never altered. */
  CHECK_TIME(read_at(CLOCK_MONOTONIC, 50, 0), 50, 0);
  CHECK_TIME(read_at(CLOCK_MONOTONIC, 49, 500000000), 49, 500000000);
  CHECK_TIME(read_at(CLOCK_BOOTTIME, 5, 0), 5, 0);

  /* A failing real clock: its result, nothing clamped. */
  fail_clock(EINVAL);
  struct timespec untouched = {7, 7};
  errno = 0;
  CHECK(clock_gettime(CLOCK_REALTIME, &untouched) == -1);
  CHECK(errno == EINVAL);
  CHECK_TIME(untouched, 7, 7);
  fail_clock(0);

  /* gettimeofday answers from the clamped clock, microseconds truncated. */
  set_clock(CLOCK_REALTIME, 2000, 123456789);
  struct timeval tv = {0, 0};
  CHECK(gettimeofday(&tv, NULL) == 0);
  CHECK(tv.tv_sec == 2000 && tv.tv_usec == 123456);
  set_clock(CLOCK_REALTIME, 1999, 900000000);
  CHECK(gettimeofday(&tv, NULL) == 0);
  CHECK(tv.tv_sec == 2000 && tv.tv_usec == 123456);

  /* Only a time-zone record: filled by the real call, nothing else. */
  /* Called through a pointer: the header declares the time value non-null. */
  int (*time_of_day)(struct timeval *, void *) = (int (*)(struct timeval *, void *))must_find("gettimeofday");
  struct timezone tz;
  memset(&tz, 0x55, sizeof tz);
  CHECK(time_of_day(NULL, &tz) == 0);
  CHECK(!all_bytes(&tz, sizeof tz, 0x55));
}

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: shim_test status|map|map-window|map-second-pass|clock\n");
    return 2;
  }
  if (strcmp(argv[1], "status") == 0) {
    file_status();
  } else if (strcmp(argv[1], "map") == 0) {
    mapping();
  } else if (strcmp(argv[1], "map-window") == 0) {
    mapping_whole_window();
  } else if (strcmp(argv[1], "map-second-pass") == 0) {
    mapping_second_pass();
  } else if (strcmp(argv[1], "clock") == 0) {
    clocks();
  } else {
    fprintf(stderr, "unknown group %s\n", argv[1]);
    return 2;
  }
  return failures == 0 ? 0 : 1;
}
