// Resource limits of this process.
//
// `raise_descriptor_limit` raises the soft limit of open descriptors
// (RLIMIT_NOFILE) to the hard limit. Every MLLP sender, API client, webhook
// connection and database file is one descriptor, and the usual soft limit
// of 1,024 is far below what a busy broker may hold; the MLLP intake sizes
// its connection cap from the soft limit in force. Both programs call it once
// at start-up, before their runtime threads start.
//
// Thread-safety: changes the whole process; call it from the main thread
// while no other thread opens descriptors.
#pragma once

#include <cstdint>

#include "common/result.hpp"

namespace platform {

// The soft limit now in force (unchanged when it already was the hard
// limit), or the system's error text when it could not be raised.
common::Result<std::uint64_t> raise_descriptor_limit();

}  // namespace platform
