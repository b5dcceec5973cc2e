"""The GUI test helpers of zendra-desktop: the real program under Xvfb.

The case scripts (`app/src/shell/desktop_gui_test.py`,
`app/src/menus/menu_gui_test.py`) import them by name, `from zendra_gui
import ...`; CTest puts `app/testing/gui` on PYTHONPATH. One file per
concern:

- `checks`: `fail`, `expect_eq`, `expect_exit`, `wait_until`.
- `net`: `free_port`, `http_get`, and the broker's addresses
  (`broker_healthy`, `queue_total`, `send_hl7`, `send_mllp`).
- `x11`: `X11` (libX11 and libXtst through ctypes: windows by title and
  their geometry, the window manager's close request, Alt+letter, the
  pointer), `press` (keys and chords),
  `main_window`, `clipboard` (xclip), `window_pixels` and `drawn`
  (ImageMagick's import).
- `webdriver`: `Session`, `webdriver_call`, `WebDriverError` (W3C
  WebDriver to Debian's WebKitWebDriver over urllib), `click_button`,
  `open_dialog`, `page_text`.
- `world`: `World` (fresh HOME and XDG folders, launches, WebKitWebDriver
  sessions, screenshots, a clean-up that waits until the killed programs are
  gone) and `program_pids`.
- `runner`: `main(cases)`, the command line, the namespace re-exec, the
  time limit (`INNER_LIMIT`) and the logs of a failed case.
"""

from .checks import expect_eq, expect_exit, fail, wait_until
from .net import broker_healthy, free_port, http_get, queue_total, send_hl7, send_mllp
from .runner import INNER_LIMIT, main
from .webdriver import Session, WebDriverError, click_button, open_dialog, page_text, webdriver_call
from .world import World, program_pids
from .x11 import X11, clipboard, drawn, main_window, press, window_pixels

__all__ = [
    "INNER_LIMIT", "Session", "WebDriverError", "World", "X11", "broker_healthy", "click_button", "clipboard",
    "drawn", "expect_eq", "expect_exit", "fail", "free_port", "http_get", "main", "main_window", "open_dialog",
    "page_text", "press", "program_pids", "queue_total", "send_hl7", "send_mllp", "wait_until", "webdriver_call",
    "window_pixels",
]
