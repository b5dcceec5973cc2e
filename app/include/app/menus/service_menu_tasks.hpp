// The File menu's four tasks on the external broker: install, uninstall,
// start and stop. Each asks for confirmation where it must, runs one
// operation of external broker control and reports the outcome in a message
// dialog. Dialogs are awaited through `app::ask`, so an open dialog holds no
// thread of the runtime; the tasks do not exclude one another.
//
// In embedded mode the liveness address is answered by the application's
// own broker, so an install would "find" a running service and launch
// nothing, and a stop or an uninstall would report that broker as one it
// cannot end: the install, the uninstall and the stop run the procedures
// of the `setup_daemon_service`, `cleanup_daemon_service` and
// `stop_daemon_service_cmd` commands, which refuse there (the uninstall and
// the stop after their confirmation) without touching any process; each
// shows the refusal in its failure dialog.
//
// Thread-safety: the tasks run on the runtime's threads, each with its own
// copy of the `DesktopApp`.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string_view>

#include "app/updater/desktop_app.hpp"

namespace app {

boost::asio::awaitable<void> install_service_from_menu(DesktopApp app);
boost::asio::awaitable<void> uninstall_service_from_menu(DesktopApp app);
boost::asio::awaitable<void> start_service_from_menu(DesktopApp app);
boost::asio::awaitable<void> stop_service_from_menu(DesktopApp app);

}  // namespace app
