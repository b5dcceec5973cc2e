// Process control: the exit and restart that the page may request.
//
// `restart_process` re-executes our own executable (the file behind
// /proc/self/exe) with the arguments this run was started with. Before the
// exec every descriptor above standard error is marked close-on-exec, so
// nothing of this run survives into the next one: not the single-instance
// socket (the new run must claim it afresh), not the broker's listening
// sockets (it binds the same ports again), not the web engine's channels.
// Like the other immediate exits it flushes the standard streams and runs
// no static destructor.
//
// Thread-safety: any thread; neither function returns on success.
#pragma once

#include <string>
#include <vector>

#include "common/result.hpp"

namespace app::shell {

// The command line to restart with; recorded once by start-up.
void remember_command_line(int argc, char** argv);
const std::vector<std::string>& remembered_command_line();

// Marks every descriptor from 3 upwards close-on-exec.
void mark_descriptors_close_on_exec();

// Executes `executable` with `args` (args[0] included) in place of this
// process. Returns only with the error, "Failed to restart application: ...".
common::Error restart_with(const std::string& executable, const std::vector<std::string>& args);

// Restarts with our own executable and the remembered command line.
common::Error restart_process();

// Flushes and ends the process with `code`, without static destructors.
[[noreturn]] void exit_process(int code);

}  // namespace app::shell
