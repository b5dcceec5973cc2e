#!/usr/bin/env python3
"""The pictures of the desktop guide (docs/desktop.md), taken of the real
zendra-desktop under Xvfb.

Usage: docs_screenshots_gui_test.py <zendra-desktop> docs_screenshots <output folder>

CTest runs it as desktop_gui.docs_screenshots with an output folder in the
build; `scripts/docs_screenshots.sh` runs it with docs/images, which is how
the guide's pictures are made again. The case checks what it shows as it
goes, so a picture of a broken window fails the case instead of landing in
the guide.

The window is as a user meets it at its default size: the web UI with a few
HL7 messages sent over MLLP, delivered to a local webhook receiver on the
default sink address (most are taken, one order is refused with 503 and
stays Retrying), and one message that failed for good (taken in by the
headless `zendra` beside the program with one attempt allowed, while no
receiver listened). Every picture is the window's own 1200x800 pixels, menu
bar included, read from the X screen once the screen shows the page as
WebKit renders it (WebDriver's screenshot), or, with a menu or a native
dialog above the page, once it has changed and stopped changing. Without a
window manager (as under Xvfb) a native dialog has no title bar, so its
picture is the dialog alone, framed; the guide names the titles.
"""

import base64
import ctypes
import http.server
import json
import os
import shutil
import signal
import socket
import subprocess
import threading
import time

from zendra_gui import (X11, WebDriverError, broker_healthy, click_button, expect_eq, expect_exit, fail, http_get, main,
                        main_window, open_dialog, page_text, press, send_mllp, wait_until)

# Fictional patients and orders of one hospital, one message of each kind.
FACILITY = "|ADT1|GOOD HEALTH HOSPITAL|EHR|GOOD HEALTH HOSPITAL|"
MESSAGES = {
    "admit": ("MSH|^~\\&" + FACILITY + "20261216081502||ADT^A01^ADT_A01|ADT000184|P|2.5\r"
              "EVN|A01|20261216081500\r"
              "PID|1||MRN448812^^^GHH^MR||EVERYWOMAN^EVE^E||19800302|F|||2222 HOME STREET^^GREENSBORO^NC^27401\r"
              "PV1|1|I|4WEST^402^1^GHH||||1173^MATTHEWS^JAMES^A^^DR|||MED\r"),
    "result": ("MSH|^~\\&|LAB|GOOD HEALTH HOSPITAL|EHR|GOOD HEALTH HOSPITAL|20261216093010||ORU^R01^ORU_R01|"
               "LAB002291|P|2.5\r"
               "PID|1||MRN448812^^^GHH^MR||EVERYWOMAN^EVE^E||19800302|F\r"
               "OBR|1|845439^GHH_OE|1045813^GHH_LAB|1554-5^GLUCOSE^LN|||202612160830\r"
               "OBX|1|NM|1554-5^GLUCOSE^LN||182|mg/dL|70-105|H|||F\r"),
    "update": ("MSH|^~\\&" + FACILITY + "20261216101544||ADT^A08^ADT_A01|ADT000191|P|2.5\r"
               "EVN|A08|20261216101540\r"
               "PID|1||MRN448812^^^GHH^MR||EVERYWOMAN^EVE^E||19800302|F|||2222 HOME STREET^^GREENSBORO^NC^27401"
               "||(336)555-0142\r"
               "PV1|1|I|4WEST^402^1^GHH||||1173^MATTHEWS^JAMES^A^^DR|||MED\r"),
    "order": ("MSH|^~\\&|CPOE|GOOD HEALTH HOSPITAL|RIS|GOOD HEALTH HOSPITAL|20261216104807||ORM^O01^ORM_O01|"
              "ORD007730|P|2.5\r"
              "PID|1||MRN448812^^^GHH^MR||EVERYWOMAN^EVE^E||19800302|F\r"
              "PV1|1|I|4WEST^402^1^GHH\r"
              "ORC|NW|ORD007730^CPOE|||||||20261216104800|||1173^MATTHEWS^JAMES^A^^DR\r"
              "OBR|1|ORD007730^CPOE||71045^XR CHEST 1 VIEW^CPT\r"),
    "schedule": ("MSH|^~\\&|SCHED|GOOD HEALTH HOSPITAL|EHR|GOOD HEALTH HOSPITAL|20261216074005||SIU^S12^SIU_S12|"
                 "SCH000412|P|2.5\r"
                 "SCH|10345^SCHED|||||ROUTINE|||||^^30^20261218090000\r"
                 "PID|1||MRN448812^^^GHH^MR||EVERYWOMAN^EVE^E||19800302|F\r"),
}
REFUSED = "ORM^O01"  # the receiver refuses orders: that message stays Retrying


def queue_counts():
    status, body = http_get("http://127.0.0.1:7888/api/stats")
    return json.loads(body)["queue"] if status == 200 else None


class Receiver(http.server.BaseHTTPRequestHandler):
    """The webhook on the default sink address: takes every message but orders."""

    def do_POST(self):
        body = json.loads(self.rfile.read(int(self.headers["Content-Length"])))
        refused = REFUSED in body["message"].split("\r")[0]
        reply = b"order interface paused for maintenance" if refused else b""
        self.send_response(503 if refused else 204)
        self.send_header("Content-Length", str(len(reply)))
        self.end_headers()
        self.wfile.write(reply)

    def log_message(self, *args):
        pass


def page_drawn(pixels, width):
    """Whether the web view below the menu bar holds more than its
    background: WebKit draws the window's pixels a little after the page is
    built, longer so while the program starts."""
    page = pixels[width * 3 * 40:]
    return any(page[i:i + 3] != page[:3] for i in range(0, len(page), 3 * 7))


class Pictures:
    """The window's pixels read from the X screen into the output folder."""

    def __init__(self, world, x11):
        if not world.artefacts:
            fail("the case needs an output folder")
        if not shutil.which("convert"):
            fail("ImageMagick's convert is needed for the pictures")
        self.folder = world.artefacts
        self.scratch = world.log_path("picture")
        self.x11 = x11
        self.last = None
        self.started = time.monotonic()
        os.makedirs(self.folder, exist_ok=True)

    def grab(self, area):
        pixels = self.x11.screen_rgb(area)
        with open(self.scratch, "wb") as f:
            f.write(pixels)
        return pixels

    def page(self, session):
        """The web view as WebKit renders the page now (WebDriver's screenshot)."""
        png = base64.b64decode(session.call("GET", "/screenshot"))
        return subprocess.run(["convert", "png:-", "-depth", "8", "rgb:-"], input=png, capture_output=True,
                              check=True, timeout=30).stdout

    def shown(self, session, area, moving):
        """The window's pixels once the screen shows the page as it is now and
        stays so: WebKit puts its frames on the screen a little after it has
        rendered them, seconds after while the program starts. A page that
        keeps moving (a spinner) is taken as it is after a while."""
        deadline = time.monotonic() + (5 if moving else 30)
        last = None
        while True:
            page = self.page(session)
            now = self.grab(area)
            if now[len(now) - len(page):] == page and now == last:
                return now
            if time.monotonic() > deadline:
                if moving and page_drawn(now, area[2]):
                    return now
                fail(f"the screen never showed the page as WebKit renders it ({area})")
            last = now
            time.sleep(0.3)

    def sync(self, window, session):
        """Waits until the screen shows the page as it is now, before a menu or
        a dialog opens above it."""
        self.last = self.shown(session, self.x11.geometry(window), False)

    def above(self, area, settle):
        """The window's pixels with a menu or a native dialog above it, once
        they have changed since the last picture and two reads a little apart
        agree."""
        now = wait_until(lambda: (lambda g: g if g != self.last and page_drawn(g, area[2]) else None)(
            self.grab(area)), 20, "the window drawn and changed", pause=0.2)
        deadline = time.monotonic() + settle
        while time.monotonic() < deadline:
            time.sleep(0.3)
            before, now = now, self.grab(area)
            if now == before:
                break
        return now

    def take(self, window, name, session=None, part=None, moving=False, settle=3):
        """A picture of the window: with `session`, the page alone, as it is
        now; without, what lies above the page too (a menu, a native dialog).
        `part` is a rectangle of the window, or a native dialog's window,
        which is then taken alone with a thin frame (it has no title bar
        without a window manager)."""
        self.x11.move_pointer(1, 1)
        area = self.x11.geometry(window)
        self.last = self.shown(session, area, moving) if session else self.above(area, settle)
        x, y, width, height = area
        frame = []
        if isinstance(part, int):
            dx, dy, dw, dh = self.x11.geometry(part)
            part = (dx - x, dy - y, dw, dh)
            frame = ["-bordercolor", "#9ca3af", "-border", "1"]
        crop = ["-crop", "{2}x{3}+{0}+{1}".format(*part), "+repage"] if part else []
        path = os.path.join(self.folder, name)
        # A palette of 256 colours keeps a picture of this page at a third of
        # its size; the page has few colours, and its text stays sharp.
        subprocess.run(["convert", "-size", f"{width}x{height}", "-depth", "8", f"rgb:{self.scratch}", *crop, *frame,
                        "-strip", "+dither", "-colors", "256", "-define", "png:compression-level=9", f"png8:{path}"],
                       check=True, timeout=30)
        print(f"picture: {path} ({time.monotonic() - self.started:.1f} s)")


def settle_page(session):
    """No focus ring and no hover: the page as it looks before the user acts."""
    session.run("document.activeElement && document.activeElement.blur && document.activeElement.blur();")
    session.call("POST", "/actions", {"actions": [{"type": "pointer", "id": "mouse", "actions": [
        {"type": "pointerMove", "x": 1, "y": 1, "origin": "viewport"}]}]})
    session.call("DELETE", "/actions")


def open_row(session, state):
    """Opens the details of the first listed message in `state`."""
    xpath = f"//*[@data-testid='message-row'][.//*[normalize-space()='{state}']]/td[1]"
    found = wait_until(lambda: session.call("POST", "/elements", {"using": "xpath", "value": xpath}), 15,
                       f"a {state} row")
    session.call("POST", f"/element/{next(iter(found[0].values()))}/click", {})
    wait_until(lambda: "HL7 Message" in page_text(session) and "segments" in page_text(session), 15,
               f"the details of the {state} message")


def close_dialog(session):
    click_button(session, "Close", "//*[@role='dialog']")
    wait_until(lambda: not session.run("return !!document.querySelector('[role=dialog]');"), 10,
               "the dialog to close")


def look_like_a_workstation(world):
    """As root the case runs in a network namespace of its own, where it also
    takes a mount namespace with an empty /home, so the per-user folders in
    the pictures are those of a user "clinic" (/home/clinic/...) and not of a
    temporary folder, and gives the namespace a network card with a LAN
    address, which the dashboard shows in place of 0.0.0.0. Where either
    cannot be made, the pictures show the test's own home or 127.0.0.1."""
    if os.geteuid() != 0 or not os.environ.get("ZENDRA_GUI_NETNS"):
        return
    for command in (["ip", "link", "add", "eth0", "type", "veth", "peer", "name", "eth1"],
                    ["ip", "addr", "add", "192.168.10.24/24", "dev", "eth0"], ["ip", "link", "set", "eth1", "up"],
                    ["ip", "link", "set", "eth0", "up"], ["ip", "route", "add", "default", "via", "192.168.10.1"]):
        if subprocess.run(command, capture_output=True).returncode != 0:
            print(f"no LAN address in the pictures: {' '.join(command)} failed")
            break
    libc = ctypes.CDLL(None, use_errno=True)
    libc.mount.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_ulong, ctypes.c_char_p]
    clone_newns, ms_rec, ms_private = 0x00020000, 0x4000, 1 << 18
    if (libc.unshare(clone_newns) != 0 or libc.mount(b"none", b"/", None, ms_rec | ms_private, None) != 0
            or libc.mount(b"tmpfs", b"/home", b"tmpfs", 0, b"mode=0755") != 0):
        print(f"the pictures show the test's home: no private /home ({os.strerror(ctypes.get_errno())})")
        return
    home = "/home/clinic"
    os.makedirs(home, mode=0o700)
    world.env.update(HOME=home, XDG_CONFIG_HOME=f"{home}/.config", XDG_DATA_HOME=f"{home}/.local/share",
                     XDG_CACHE_HOME=f"{home}/.cache")


def case_docs_screenshots(world):
    look_like_a_workstation(world)
    x11 = X11()
    pictures = Pictures(world, x11)
    zendra = os.path.join(os.path.dirname(world.exe), "zendra")

    # A message that failed for good: the headless broker beside the program,
    # one attempt allowed, and no receiver yet on the sink's address. It uses
    # the same per-user files as the desktop program that follows.
    broker = subprocess.Popen([zendra, "--max-attempts", "1"], env=world.env,
                              stdout=open(world.log_path("zendra.out"), "w"),
                              stderr=open(world.log_path("zendra.err"), "w"))
    world.processes.append(broker)
    wait_until(broker_healthy, 30, "the headless broker")
    send_mllp(MESSAGES["schedule"])
    wait_until(lambda: (queue_counts() or {}).get("failed") == 1, 20, "the message to fail")
    broker.send_signal(signal.SIGTERM)
    expect_exit(broker, 0, 40, "the headless broker after SIGTERM")

    http.server.ThreadingHTTPServer.allow_reuse_address = True
    receiver = http.server.ThreadingHTTPServer(("127.0.0.1", 7500), Receiver)
    threading.Thread(target=receiver.serve_forever, daemon=True).start()

    # The messages go in while the page is still starting, so its first
    # requests already count and list them.
    session = world.new_session()
    wait_until(broker_healthy, 30, "the embedded broker")
    for kind in ("admit", "result", "update", "order"):
        send_mllp(MESSAGES[kind])
    expected = {"completed": 3, "retrying": 1, "failed": 1}
    wait_until(lambda: {k: (queue_counts() or {}).get(k) for k in expected} == expected, 20,
               "three delivered, one retrying, one failed")
    session.wait_for_bridge()
    window = main_window(x11)
    expect_eq(x11.geometry(window)[2:], (1200, 800), "the window's size")
    wait_until(lambda: session.run("return !!document.querySelector('[data-testid=config-summary]');"), 40,
               "the dashboard")
    cards = "return document.querySelector('[data-testid=stats-completed-count]')?.textContent;"
    wait_until(lambda: session.run(cards) == "3", 15, "the cards counting the delivered messages")
    if "Showing 5 messages" not in page_text(session):
        # The tables do not poll: showing the tab again builds its table afresh.
        click_button(session, "Failed Messages")
        click_button(session, "Active Queue")
    wait_until(lambda: "Showing 5 messages" in page_text(session), 15, "the five messages listed")
    settle_page(session)
    pictures.take(window, "desktop-dashboard.png", session)

    def retrying_details():
        open_row(session, "Retrying")
        if "Expected in ~" in page_text(session) and "HTTP 503" in page_text(session):
            return True
        close_dialog(session)  # opened in the moment of a retry, while it was Processing
        return False

    wait_until(retrying_details, 30, "the details of the retrying message", pause=1)
    pictures.take(window, "desktop-message-details.png", session)
    close_dialog(session)

    # The failed message, scrolled to its HL7 text: the segments and Retry.
    open_row(session, "Failed")
    # The heading to the top of the dialog's scrolling part; the segment
    # list itself is left as it opens, with its first segment open.
    session.run("""
        const heading = [...document.querySelectorAll('[data-testid=message-details] h3')].find(
          e => e.textContent.trim() === 'HL7 Message');
        heading.scrollIntoView({block: 'start'});""")
    wait_until(lambda: session.run(
        "return [...document.querySelectorAll('[role=dialog] button')].some(b => b.textContent.trim() === 'Retry');"),
        10, "the Retry button of the failed message")
    pictures.take(window, "desktop-message-hl7.png", session)
    close_dialog(session)
    settle_page(session)

    # The window menu's File menu, and its install confirmation.
    pictures.sync(window, session)
    press(x11, window, "F10")
    pictures.take(window, "desktop-file-menu.png", part=(0, 0, 420, 136))
    press(x11, window, "Down", "Return")
    dialog = wait_until(lambda: x11.windows_titled("Install Service"), 15, "the install confirmation")[0][0]
    pictures.take(window, "desktop-install-service.png", part=dialog)
    x11.press_alt(dialog, "n")
    wait_until(lambda: not x11.windows_titled("Install Service"), 10, "the confirmation answered No")

    # The settings page: the top of the form, the intake and overrides, the end.
    click_button(session, "Settings")
    wait_until(lambda: "Danger Zone" in page_text(session), 20, "the settings page")
    wait_until(lambda: session.run("return document.querySelector('#worker-count')?.value;") == "2", 20,
               "the form filled from the running configuration")
    settle_page(session)
    pictures.take(window, "desktop-settings.png", session)
    session.run("""
        const title = [...document.querySelectorAll('h1, h2, h3, div')].find(
          e => e.children.length === 0 && e.textContent.trim() === 'File Watcher');
        title.scrollIntoView({block: 'start'});
        window.scrollBy(0, -40);""")
    settle_page(session)
    pictures.take(window, "desktop-settings-intake.png", session)
    session.run("window.scrollTo(0, document.body.scrollHeight);")
    settle_page(session)
    pictures.take(window, "desktop-settings-end.png", session)

    # A save: the confirmation, then the offer to restart.
    open_dialog(session, "Save Configuration", "Save Configuration")
    click_button(session, "Save Configuration", "//*[@role='alertdialog']")
    wait_until(lambda: "Configuration Saved Successfully" in page_text(session), 20, "the saved dialog")
    wait_until(lambda: "Configuration saved successfully" not in page_text(session), 10, "the notice to go")
    pictures.take(window, "desktop-settings-saved.png", session)
    click_button(session, "Restart Later", "//*[@role='alertdialog']")
    wait_until(lambda: not session.run("return !!document.querySelector('[role=alertdialog]');"), 10,
               "the saved dialog to close")

    open_dialog(session, "Reset Database", "Yes, reset database")
    pictures.take(window, "desktop-reset-database.png", session)
    click_button(session, "Cancel", "//*[@role='alertdialog']")
    wait_until(lambda: not session.run("return !!document.querySelector('[role=alertdialog]');"), 10,
               "the reset confirmation to close")
    click_button(session, "Dashboard")
    wait_until(lambda: "Showing 5 messages" in page_text(session), 15, "the dashboard again")
    settle_page(session)

    # Closing the window asks first; Yes ends the program.
    pictures.sync(window, session)
    x11.request_close(window)
    dialog = wait_until(lambda: x11.windows_titled("Confirm Exit"), 15, "the close confirmation")[0][0]
    pictures.take(window, "desktop-confirm-exit.png", part=dialog)
    x11.press_alt(dialog, "y")
    wait_until(lambda: not x11.windows_titled("Zendra"), 15, "the window to go")
    wait_until(lambda: not broker_healthy(), 15, "the embedded broker to go")
    receiver.shutdown()
    try:
        session.call("DELETE", "")  # the driver takes one session at a time
    except WebDriverError:
        pass

    # A port taken by another program: the start-up error, over the
    # connection screen that takes the dashboard's place.
    holder = socket.socket()
    holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    holder.bind(("0.0.0.0", 7700))
    holder.listen()
    session = world.new_session()
    session.wait_for_bridge()
    window = main_window(x11)
    dialog = wait_until(lambda: x11.windows_titled("Zendra Service Error"), 30, "the start error")[0][0]
    pictures.take(window, "desktop-start-error.png", part=dialog)
    x11.press_alt(dialog, "o")
    wait_until(lambda: not x11.windows_titled("Zendra Service Error"), 10, "the error dialog answered")
    wait_until(lambda: "Retrying in" in page_text(session), 20, "the connection screen's countdown")
    pictures.take(window, "desktop-connection-screen.png", session, moving=True)
    holder.close()


if __name__ == "__main__":
    main({"docs_screenshots": case_docs_screenshots})
