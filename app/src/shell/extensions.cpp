// The window menu, the tray and the update check join the window here; until
// they are built, the window has none of them.
#include "shell_services.hpp"

namespace app::shell {

common::Result<void> install_window_extras(const ShellServices&) { return {}; }

}  // namespace app::shell
