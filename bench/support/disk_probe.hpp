// The disk's raw durable-write rate, for benchmarks that compare what the
// broker achieves with what the disk allows: 4 KiB written at the same
// offset, then fdatasync, `count` times, in a file inside `dir`.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <vector>

namespace zendra::bench {

// Durable writes per second, or 0 when the probe file cannot be used.
inline double fdatasync_rate(const std::filesystem::path& dir, int count) {
  auto path = dir / "fdatasync.probe";
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return 0;
  std::vector<char> page(4096, 'x');
  auto begin = std::chrono::steady_clock::now();
  int done = 0;
  for (; done < count; ++done) {
    if (::pwrite(fd, page.data(), page.size(), 0) != static_cast<ssize_t>(page.size()) || ::fdatasync(fd) != 0) break;
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  ::close(fd);
  std::filesystem::remove(path);
  return seconds > 0 ? done / seconds : 0;
}

}  // namespace zendra::bench
