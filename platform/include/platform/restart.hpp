// Restarting this process: replacing its image with a program, in place.
//
// `exec_in_place` is the one restart of the tree. The updater runs the new
// `zendra-desktop` with it; the page's restart and the shell run our own
// executable again. Before the exec it flushes the C and C++ standard
// streams and marks every descriptor above standard error close-on-exec, so
// nothing of this run lives on in the next one: not the single-instance
// socket (the new run claims it afresh), not the broker's listening sockets
// (it binds the same ports again), not a database lock, not the web
// engine's channels. The marking uses close_range(2) and, on kernels that
// lack it (before 5.11), walks /proc/self/fd instead. No static destructor
// runs: the exec ends the image as it stands.
//
// Thread-safety: any thread. The functions that exec return only when the
// exec failed.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace platform {

// The arguments this process was started with, argv[0] included, as the
// kernel keeps them (/proc/self/cmdline); empty when they cannot be read.
std::vector<std::string> own_arguments();

// Executes `executable` with `args` (argv[0] included; when `args` is empty,
// argv[0] is the path) in place of this process. Returns only when the exec
// failed, with the system's text of the reason ("No such file or
// directory").
common::Error exec_in_place(const std::filesystem::path& executable, const std::vector<std::string>& args);

// Executes `executable` in place of this process with the arguments this
// run was started with, argv[0] replaced by the path. Returns only the
// error, as `exec_in_place`.
common::Error restart_as(const std::filesystem::path& executable);

}  // namespace platform
