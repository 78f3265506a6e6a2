/* Preloaded into the program by the tests: closing a descriptor whose file
 * is now named by $FAILING_CLOSE_PATH fails with EIO (as a network file system
 * may report a lost write), and a SIGTERM is raised inside that close, so the
 * signal lands in the moment between a failed close and what the program does
 * about it. Every other close is the real one. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int close(int fd) {
  static int (*real_close)(int);
  if (!real_close) real_close = (int (*)(int))dlsym(RTLD_NEXT, "close");
  const char* failing = getenv("FAILING_CLOSE_PATH");
  char link[64], name[PATH_MAX];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = failing ? readlink(link, name, sizeof name - 1) : -1;
  if (n <= 0) return real_close(fd);
  name[n] = '\0';
  if (strcmp(name, failing) != 0) return real_close(fd);
  raise(SIGTERM);
  real_close(fd);
  errno = EIO;
  return -1;
}
