/* What the fake next object (fake_next.c) records of the latest file-status call it
 * received; the checks read it through fake_next_status_calls. */
#pragma once

struct fake_status_call {
  unsigned count;
  int version;
  int dirfd;
  int flags;
  unsigned mask;
  const char *path;
};
