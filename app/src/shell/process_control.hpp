// Process control: the exit and restart that the page may request.
//
// `restart_process` runs our own executable again (the file behind
// /proc/self/exe) with the arguments this run was started with, through
// the one restart of the tree, `platform::restart_as`: the standard streams
// are flushed and every descriptor above standard error is closed on exec,
// so nothing of this run survives into the next one (not the
// single-instance socket, not the broker's listening sockets, not the web
// engine's channels). Like the other immediate exits it runs no static
// destructor.
//
// Thread-safety: any thread; neither function returns on success.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace app::shell {

// The command line of this run; recorded once by start-up.
void remember_command_line(int argc, char** argv);
const std::vector<std::string>& remembered_command_line();

// Runs `executable` in place of this process with this run's arguments.
// Returns only with the error, "Failed to restart application: ...".
common::Error restart_into(const std::filesystem::path& executable);

// Restarts with our own executable.
common::Error restart_process();

// Flushes and ends the process with `code`, without static destructors.
[[noreturn]] void exit_process(int code);

}  // namespace app::shell
