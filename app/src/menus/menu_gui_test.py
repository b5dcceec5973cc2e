#!/usr/bin/env python3
"""The window menu of the real zendra-desktop under Xvfb.

Usage: menu_gui_test.py <zendra-desktop> <case> [<artefact folder>]

The GUI test module `zendra_gui` (app/testing/gui, on PYTHONPATH under CTest)
supplies the world (a fresh HOME per case, the program, WebKitWebDriver),
the X11 helpers and the keyboard; this script holds the menu bar's cases.
GTK opens the menu bar with F10 and walks it with the arrow keys, which is
how a user without a mouse reaches every item: the items are found by where
they are, and each is checked by what it does (its dialog, or the clipboard
for Copy, read back by xclip).
"""

import os
import subprocess
import time

from zendra_gui import (X11, broker_healthy, clipboard, drawn, expect_eq, fail, free_port, http_get, main,
                        main_window, press, wait_until, window_pixels)


def case_file_and_help(world):
    """File's fourth item asks to stop the service; Help's item checks for
    updates (the context's endpoint cannot be reached here, so the check
    fails and says so); the File items also stay enabled in embedded mode."""
    x11 = X11()
    world.launch("app")
    wait_until(broker_healthy, 30, "the embedded broker's /livez")
    window = main_window(x11)

    press(x11, window, "F10")
    time.sleep(0.5)
    world.screen_picture("menu-file-open.png")
    press(x11, window, "Down", "Down", "Down", "Down", "Return")
    dialog = wait_until(lambda: x11.windows_titled("Stop Service"), 15, "the stop confirmation")[0][0]
    world.screen_picture("menu-stop-confirmation.png")
    x11.press_alt(dialog, "n")
    wait_until(lambda: not x11.windows_titled("Stop Service"), 10, "the confirmation answered No")
    if not broker_healthy():
        fail("the embedded broker after Stop answered No")

    press(x11, window, "F10", "Left")
    time.sleep(0.5)
    world.screen_picture("menu-help-open.png")
    press(x11, window, "Down", "Return")
    dialog = wait_until(lambda: x11.windows_titled("Update Check Error"), 30, "the update check's error")[0][0]
    world.screen_picture("menu-update-check-error.png")
    x11.press_alt(dialog, "o")
    wait_until(lambda: not x11.windows_titled("Update Check Error"), 10, "the error dialog closed")
    err = world.read("app.err")
    if "Failed to check for updates: " not in err:
        fail(f"no failure line on stderr: {err[-2000:]!r}")


def case_embedded_stop_and_uninstall(world):
    """In embedded mode File's Stop and Uninstall ask first and then refuse,
    since the broker on the liveness address is the application's own: each
    confirmation is followed by its "Error" dialog, and no process is
    touched, neither the application with its broker nor a broker of ours
    started from the executable beside it (which a stop would otherwise end).
    GTK's message labels cannot be selected, so the dialogs' texts are read
    from the screen pictures (menu-embedded-*-refused.png) and pinned by the
    unit tests of the tasks."""
    x11 = X11()
    app = world.launch("app")
    wait_until(broker_healthy, 30, "the embedded broker's /livez")
    window = main_window(x11)

    beside = os.path.join(os.path.dirname(os.path.realpath(world.exe)), "zendra")
    api_port = free_port()
    other = subprocess.Popen([beside, "--api-port", str(api_port), "--tcp-port", str(free_port()),
                              "--watcher-enabled", "false", "--data-dir", os.path.join(world.root, "other-queue")],
                             env=world.env, stdout=open(world.log_path("other.out"), "w"),
                             stderr=open(world.log_path("other.err"), "w"))
    world.processes.append(other)
    other_healthy = lambda: http_get(f"http://127.0.0.1:{api_port}/livez")[0] == 200
    wait_until(other_healthy, 30, "the broker beside the application")

    for name, downs, title in (("stop", 4, "Stop Service"), ("uninstall", 2, "Uninstall Service")):
        press(x11, window, "F10", *["Down"] * downs, "Return")
        confirm = wait_until(lambda: x11.windows_titled(title), 15, f"the {name} confirmation")[0][0]
        world.screen_picture(f"menu-embedded-{name}-confirmation.png")
        x11.press_alt(confirm, "y")
        error = wait_until(lambda: x11.windows_titled("Error"), 15, f"the {name} failure")[0][0]
        world.screen_picture(f"menu-embedded-{name}-refused.png")
        expect_eq([w[1] for w in x11.toplevels() if w[1] and w[1] != "Zendra"], ["Error"],
                  f"the dialogs after the {name} confirmation")
        x11.press_alt(error, "o")
        wait_until(lambda: not x11.windows_titled("Error"), 10, f"the {name} failure closed")

    expect_eq(app.poll(), None, "the application after Stop and Uninstall")
    if not broker_healthy():
        fail("the embedded broker after Stop and Uninstall")
    expect_eq(other.poll(), None, "the broker beside the application after Stop and Uninstall")
    if not other_healthy():
        fail("the broker beside the application no longer answers")


def case_edit_copy(world):
    """A closed menu leaves the page drawn below it; Edit's second item copies
    the page's selection to the clipboard and starts no task; Ctrl+C does the
    same."""
    x11 = X11()
    session = world.new_session()
    session.wait_for_bridge()
    window = main_window(x11)
    wait_until(lambda: session.run("return document.body.innerText.length > 0;"), 30, "the page's text")

    def select(text):
        session.run("""
            const p = document.createElement('p'); p.id = 'copy-me'; p.textContent = arguments[0];
            document.body.prepend(p);
            const range = document.createRange(); range.selectNodeContents(p);
            const s = window.getSelection(); s.removeAllRanges(); s.addRange(range);""", [text])

    # A closed menu leaves the page drawn below it: where WebKit composites
    # the page itself (no compositing manager, as here), the view must draw
    # again once the popup is gone, or the window's plain background stays
    # where the menu was. The page's title lies below the File menu.
    # The page first has to be past its start-up overlay (the broker's first
    # health check); then the screen takes a while to show it: with Mesa's
    # software renderer under Xvfb, WebKit's frames reached the screen 10 to
    # 16 s after the page had changed on a machine loaded at twice its cores.
    below_file_menu = (10, 40, 150, 60)
    if window_pixels(window, below_file_menu) is not None:
        wait_until(lambda: session.run("return !document.querySelector('[data-testid=startup-overlay]');"), 60,
                   "the page past its start-up overlay")
        wait_until(lambda: drawn(window_pixels(window, below_file_menu)), 40, "the page's title below the menu")
        press(x11, window, "F10")
        time.sleep(0.5)
        press(x11, window, "Escape")
        try:
            wait_until(lambda: drawn(window_pixels(window, below_file_menu)), 5,
                         "the page drawn again below the menu")
        except BaseException:
            world.screen_picture("menu-closed-unpainted.png")
            raise

    subprocess.run(["xclip", "-selection", "clipboard"], input=b"before", timeout=10)
    select("Copied through the Edit menu")
    press(x11, window, "F10", "Right")
    time.sleep(0.5)
    world.screen_picture("menu-edit-open.png")
    press(x11, window, "Down", "Down", "Return")
    wait_until(lambda: clipboard() == "Copied through the Edit menu", 15, "the selection on the clipboard")
    world.screenshot(session, "menu-edit-copied.png")

    session.run("document.getElementById('copy-me').remove();")
    select("Copied with Ctrl+C")
    press(x11, window, ("Control_L", "c"))
    wait_until(lambda: clipboard() == "Copied with Ctrl+C", 15, "Ctrl+C on the clipboard")

    # No dialog came of it: Copy is not one of the menu's tasks.
    expect_eq([w for w in x11.toplevels() if w[1] and w[1] != "Zendra"], [], "other windows after Copy")


CASES = {"file_and_help": case_file_and_help, "edit_copy": case_edit_copy,
         "embedded_stop_and_uninstall": case_embedded_stop_and_uninstall}


if __name__ == "__main__":
    main(CASES)
