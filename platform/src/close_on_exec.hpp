// Marking this process's descriptors close-on-exec before an exec: the one
// routine of the restart (restart.cpp) and of the detached launch's forked
// child (process.cpp).
//
// Thread-safety: async-signal-safe, so the forked child of a process with
// other threads may call it: it makes system calls only, allocates nothing
// and takes no lock.
#pragma once

namespace platform {

// Marks every open descriptor from 3 upwards close-on-exec. It asks
// close_range(2) first; where the kernel lacks it (ENOSYS before 5.9) or its
// close-on-exec flag (EINVAL on 5.9 and 5.10), it walks /proc/self/fd with
// the raw getdents64 system call instead. Returns 0, or the errno of the
// walk when even that cannot run (/proc not mounted, no descriptor free).
int mark_descriptors_close_on_exec() noexcept;

}  // namespace platform
