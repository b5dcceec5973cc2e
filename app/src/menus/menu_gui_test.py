#!/usr/bin/env python3
"""The window menu of the real zendra-desktop under Xvfb.

Usage: menu_gui_test.py <zendra-desktop> <desktop_gui_test.py> <case> [<artefact folder>]

The shell's own GUI test script supplies the world (a fresh HOME per case,
the program, WebKitWebDriver) and the X11 helpers; this script adds the
keyboard on the menu bar. GTK opens the menu bar with F10 and walks it with
the arrow keys, which is how a user without a mouse reaches every item:
the items are found by where they are, and each is checked by what it does
(its dialog, or the clipboard for Copy, read back by xclip).
"""

import importlib.util
import os
import re
import shutil
import signal
import subprocess
import sys
import time


def load_shell_helpers(path):
    spec = importlib.util.spec_from_file_location("desktop_gui_test", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def press(x11, window, *keys):
    """Focuses `window` and types each key; a tuple is a chord (modifier first)."""
    x = x11.x
    x.XRaiseWindow(x11.dpy, window)
    x.XSetInputFocus(x11.dpy, window, 2, 0)
    x.XSync(x11.dpy, 0)
    time.sleep(0.3)
    for key in keys:
        chord = key if isinstance(key, tuple) else (key,)
        codes = [x.XKeysymToKeycode(x11.dpy, x.XStringToKeysym(k.encode())) for k in chord]
        for code in codes:
            x11.xtst.XTestFakeKeyEvent(x11.dpy, code, 1, 0)
            x.XSync(x11.dpy, 0)
            time.sleep(0.05)
        for code in reversed(codes):
            x11.xtst.XTestFakeKeyEvent(x11.dpy, code, 0, 0)
            x.XSync(x11.dpy, 0)
            time.sleep(0.05)
        time.sleep(0.25)


def clipboard():
    done = subprocess.run(["xclip", "-o", "-selection", "clipboard"], capture_output=True, timeout=10)
    return done.stdout.decode("utf-8", "replace") if done.returncode == 0 else None


def window_pixels(window, crop):
    """The pixels of `crop` (x, y, width, height) of an X window as ImageMagick's
    import reads them, or None without ImageMagick."""
    if not shutil.which("import"):
        return None
    x, y, width, height = crop
    done = subprocess.run(["import", "-window", str(window), "-crop", f"{width}x{height}+{x}+{y}", "+repage",
                           "-depth", "8", "ppm:-"], capture_output=True, timeout=30)
    return done.stdout if done.returncode == 0 else None


def drawn(pixels):
    """Whether an 8-bit binary PPM picture holds more than one colour."""
    if not pixels:
        return False
    header = re.match(rb"P6\s+\d+\s+\d+\s+\d+\s", pixels)
    if not header:
        return False
    body = pixels[header.end():]
    return any(body[i:i + 3] != body[:3] for i in range(0, len(body), 3))


def main_window(h, x11):
    return h.wait_until(lambda: x11.windows_titled("Zendra"), 30, "the main window")[0][0]


def case_file_and_help(h, world):
    """File's fourth item asks to stop the service; Help's item checks for
    updates (the context's endpoint cannot be reached here, so the check
    fails and says so); the File items also stay enabled in embedded mode."""
    x11 = h.X11()
    world.launch("app")
    h.wait_until(h.broker_healthy, 30, "the embedded broker's /livez")
    window = main_window(h, x11)

    press(x11, window, "F10")
    time.sleep(0.5)
    world.screen_picture("menu-file-open.png")
    press(x11, window, "Down", "Down", "Down", "Down", "Return")
    dialog = h.wait_until(lambda: x11.windows_titled("Stop Service"), 15, "the stop confirmation")[0][0]
    world.screen_picture("menu-stop-confirmation.png")
    x11.press_alt(dialog, "n")
    h.wait_until(lambda: not x11.windows_titled("Stop Service"), 10, "the confirmation answered No")
    if not h.broker_healthy():
        h.fail("the embedded broker after Stop answered No")

    press(x11, window, "F10", "Left")
    time.sleep(0.5)
    world.screen_picture("menu-help-open.png")
    press(x11, window, "Down", "Return")
    dialog = h.wait_until(lambda: x11.windows_titled("Update Check Error"), 30, "the update check's error")[0][0]
    world.screen_picture("menu-update-check-error.png")
    x11.press_alt(dialog, "o")
    h.wait_until(lambda: not x11.windows_titled("Update Check Error"), 10, "the error dialog closed")
    err = world.read("app.err")
    if "Failed to check for updates: " not in err:
        h.fail(f"no failure line on stderr: {err[-2000:]!r}")


def case_edit_copy(h, world):
    """A closed menu leaves the page drawn below it; Edit's second item copies
    the page's selection to the clipboard and starts no task; Ctrl+C does the
    same."""
    x11 = h.X11()
    session = world.new_session()
    session.wait_for_bridge()
    window = main_window(h, x11)
    h.wait_until(lambda: session.run("return document.body.innerText.length > 0;"), 30, "the page's text")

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
    below_file_menu = (10, 40, 150, 60)
    if window_pixels(window, below_file_menu) is not None:
        h.wait_until(lambda: drawn(window_pixels(window, below_file_menu)), 20, "the page's title below the menu")
        press(x11, window, "F10")
        time.sleep(0.5)
        press(x11, window, "Escape")
        try:
            h.wait_until(lambda: drawn(window_pixels(window, below_file_menu)), 5,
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
    h.wait_until(lambda: clipboard() == "Copied through the Edit menu", 15, "the selection on the clipboard")
    world.screenshot(session, "menu-edit-copied.png")

    session.run("document.getElementById('copy-me').remove();")
    select("Copied with Ctrl+C")
    press(x11, window, ("Control_L", "c"))
    h.wait_until(lambda: clipboard() == "Copied with Ctrl+C", 15, "Ctrl+C on the clipboard")

    # No dialog came of it: Copy is not one of the menu's tasks.
    h.expect_eq([w for w in x11.toplevels() if w[1] and w[1] != "Zendra"], [], "other windows after Copy")


CASES = {"file_and_help": case_file_and_help, "edit_copy": case_edit_copy}


def main():
    exe, helpers, case = os.path.realpath(sys.argv[1]), sys.argv[2], sys.argv[3]
    artefacts = sys.argv[4] if len(sys.argv) > 4 else None
    if os.geteuid() == 0 and not os.environ.get("ZENDRA_GUI_NETNS"):
        env = dict(os.environ, ZENDRA_GUI_NETNS="1")
        os.execvpe("unshare", ["unshare", "-n", sys.executable, *sys.argv], env)
    if os.environ.get("ZENDRA_GUI_NETNS"):
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    h = load_shell_helpers(helpers)
    if case not in CASES:
        h.fail(f"unknown case {case}; known: {', '.join(CASES)}")
    signal.signal(signal.SIGALRM, lambda *_: (_ for _ in ()).throw(AssertionError(f"case exceeded {h.INNER_LIMIT} s")))
    signal.alarm(h.INNER_LIMIT)
    world = h.World(exe, artefacts)
    try:
        CASES[case](h, world)
    except BaseException:
        for name in sorted(os.listdir(world.root)):
            path = world.log_path(name)
            if os.path.isfile(path):
                print(f"---- {name} ----")
                print(world.read(name)[-4000:])
        raise
    finally:
        world.close()
    shutil.rmtree(world.root, ignore_errors=True)
    print(f"{case}: passed")


if __name__ == "__main__":
    main()
