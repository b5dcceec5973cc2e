// Resource limits of this process (see resource_limits.hpp).
#include "platform/resource_limits.hpp"

#include <sys/resource.h>

#include <cerrno>
#include <cstring>

namespace platform {

// Raises the soft limit on open descriptors to the hard one and returns the result, or the
// system's error text.
common::Result<std::uint64_t> raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return common::unexpected(common::Error{std::strerror(errno)});
  // A soft limit of 64 under a hard 4096 goes on to setrlimit.
  if (limit.rlim_cur >= limit.rlim_max) return static_cast<std::uint64_t>(limit.rlim_cur);
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return common::unexpected(common::Error{std::strerror(errno)});
  return static_cast<std::uint64_t>(limit.rlim_cur);
}

}  // namespace platform
