// Start-up of the desktop application and its setup step.
//
// `run_application` goes through start-up in this order and never returns:
//  1. records the command line (for a restart) and reads `--automation`;
//     without it the variables that would make WebKit open an inspector
//     server are removed from our environment;
//  2. ignores SIGPIPE, raises the soft limit of open descriptors to the
//     hard limit and installs the SIGINT/SIGTERM handlers, before any other
//     thread exists;
//  3. builds the generated context on its own thread (8 MiB stack);
//  4. claims the single-instance guard; a launch that the running instance
//     acknowledges ends with exit code 0, one that cannot hand over fails
//     like any start-up step;
//  5. opens the display (`gtk_init_check`), starts the shared runtime,
//     creates the window "main" and loads the start page;
//  6. runs `setup_application` once on the main thread as the event loop
//     starts, then the event loop until the process ends.
// Every start-up failure prints a line naming its step and the cause to
// standard error and ends the process with exit code 101.
//
// Threads: the main thread runs GTK, the setup step, the window, menu and
// tray handlers and the two synchronous commands; every task runs on the
// shared runtime.
#pragma once

namespace app::shell {

[[noreturn]] void run_application(int argc, char** argv);

}  // namespace app::shell
