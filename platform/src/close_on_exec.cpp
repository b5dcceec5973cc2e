// Marking descriptors close-on-exec (see close_on_exec.hpp).
#include "close_on_exec.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>

namespace platform {
namespace {

// The descriptor that the name of an entry of /proc/self/fd gives, or -1 for
// "." and "..". Parsed by hand: the C library's conversions are not
// async-signal-safe.
int descriptor_of(const char* name) {
  if (*name == '\0') return -1;
  int fd = 0;
  for (; *name != '\0'; ++name) {
    if (*name < '0' || *name > '9' || fd > (INT_MAX - 9) / 10) return -1;
    fd = fd * 10 + (*name - '0');
  }
  return fd;
}

}  // namespace

int mark_descriptors_close_on_exec() noexcept {
  if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return 0;
  // opendir and readdir allocate, so they cannot run in the forked child of
  // a process with other threads: the table is read with getdents64 into a
  // buffer on the stack. The kernel's records have the layout of glibc's
  // `dirent64` (inode, offset, record length, type, name), each aligned to
  // eight bytes.
  int dir = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return errno;
  alignas(dirent64) char buffer[4096];
  for (;;) {
    long got = ::syscall(SYS_getdents64, dir, buffer, sizeof buffer);
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      int error = errno;
      ::close(dir);
      return error;
    }
    for (long at = 0; at < got;) {
      const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
      at += entry->d_reclen;
      int fd = descriptor_of(entry->d_name);
      if (fd <= 2 || fd == dir) continue;
      int flags = ::fcntl(fd, F_GETFD);
      if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
  }
  ::close(dir);
  return 0;
}

}  // namespace platform
