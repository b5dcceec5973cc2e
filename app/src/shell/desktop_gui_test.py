#!/usr/bin/env python3
"""The real zendra-desktop under Xvfb.

Usage: desktop_gui_test.py <zendra-desktop> <case> [<artefact folder>]

The cases of the window, the bridge, start-up and exit. The helpers come
from the module `zendra_gui` (app/testing/gui, on PYTHONPATH under CTest):
each case gets a fresh HOME and XDG folders and, as root, a network namespace
of its own, so the fixed ports 7700 and 7888 and the abstract
single-instance socket are the case's own. The window is driven through the
W3C WebDriver protocol by Debian's WebKitWebDriver (the session starts the
program with --automation); X11 itself (through libX11 and libXtst) stands
in for the user where WebDriver cannot reach: the window manager's close
request, the native dialogs and the window title.
"""

import http.server
import os
import resource
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

from zendra_gui import (X11, WebDriverError, broker_healthy, click_button, expect_eq, expect_exit, fail,
                        free_port, main, open_dialog, page_text, program_pids, queue_total, send_hl7, wait_until)


def case_window_and_commands(world):
    x11 = X11()
    session = world.new_session()
    session.wait_for_bridge()
    expect_eq(session.call("GET", "/url"), "zendra://localhost/", "start page")

    # The window "main": title, inner size, minimum size.
    rect = session.call("GET", "/window/rect")
    expect_eq((rect["width"], rect["height"]), (1200, 800), "window size at start")
    titled = wait_until(lambda: x11.windows_titled("Zendra"), 10, "a top-level window titled Zendra")
    expect_eq(len(titled), 1, "windows titled Zendra")
    rect = session.call("POST", "/window/rect", {"width": 640, "height": 480})
    expect_eq((rect["width"], rect["height"]), (1000, 700), "window size after shrinking to 640x480")
    session.call("POST", "/window/rect", {"width": 1200, "height": 800})

    # The page's own commands and the broker's API, from the page.
    wait_until(broker_healthy, 30, "the embedded broker's /livez")
    expect_eq(session.invoke("get_service_mode"), ["ok", "embedded"], "get_service_mode")
    live = session.run_async("fetch('http://127.0.0.1:7888/livez').then(r => r.json().then(j => "
                             "done([r.status, j.status]))).catch(e => done(['failed', String(e)]));")
    expect_eq(live, [200, "healthy"], "/livez fetched by the page (cross-origin from zendra://localhost)")
    expect_eq(session.invoke("get_runtime_config"), ["ok", {"zendra_api_url": ""}], "get_runtime_config")

    # Refusals: unknown names, letter case, plug-in commands other than the restart.
    for command, error in [
        ("no_such_command", "Command no_such_command not found"),
        ("Get_service_mode", "Command Get_service_mode not found"),
        ("GET_SERVICE_MODE", "Command GET_SERVICE_MODE not found"),
        ("plugin:clipboard-manager|read_text", "plugin:clipboard-manager|read_text not allowed"),
        ("plugin:process|exit", "plugin:process|exit not allowed"),
        ("plugin:fs|read_file", "plugin:fs|read_file not allowed"),
    ]:
        expect_eq(session.invoke(command), ["error", error], f"invoke {command}")
    bad_args = session.run_async("window.__ZENDRA__.invoke('get_service_mode', [1]).then("
                                 "v => done(['ok', v]), e => done(['error', e]));")
    expect_eq(bad_args, ["error", "Malformed bridge request: the arguments of get_service_mode must be an object"],
              "arguments that are not an object")

    # A reload on one of the UI's routes is served the start page.
    index = session.run_async("fetch('/index.html').then(r => r.text()).then(done);")
    session.call("POST", "/url", {"url": "zendra://localhost/settings"})
    expect_eq(session.call("GET", "/url"), "zendra://localhost/settings", "address after loading /settings")
    served = session.run_async("fetch(location.href).then(r => r.text()).then(done);")
    expect_eq(served, index, "/settings served the start page")
    session.wait_for_bridge()
    expect_eq(session.invoke("get_service_mode"), ["ok", "embedded"], "get_service_mode on /settings")
    session.call("POST", "/url", {"url": "zendra://localhost/"})
    session.wait_for_bridge()
    time.sleep(1.5)  # let the page paint before the picture
    world.screenshot(session, "desktop-window.png")


def case_foreign_pages(world):
    """No page of another origin is shown, in the main frame or a subframe, so
    none can reach a command."""
    requests = []

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            requests.append(self.path)
            body = (b"<html><body><script>window.webkit.messageHandlers.zendra.postMessage("
                    b"JSON.stringify({command: 'get_service_mode', args: {}})).then("
                    b"r => fetch('/reached?' + encodeURIComponent(r)));</script></body></html>")
            self.send_response(200)
            self.send_header("Content-Type", "text/html")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    foreign = f"http://127.0.0.1:{server.server_address[1]}/page.html"

    session = world.new_session()
    session.wait_for_bridge()
    session.run("const f = document.createElement('iframe'); f.src = arguments[0]; document.body.appendChild(f);",
                [foreign])
    session.run("window.open(arguments[0]);", [foreign])
    session.run("location.href = arguments[0];", [foreign])
    time.sleep(3)
    expect_eq(requests, [], "requests that reached the foreign page's server")
    expect_eq(session.call("GET", "/url"), "zendra://localhost/", "address after the navigation attempts")
    expect_eq(session.invoke("get_service_mode"), ["ok", "embedded"], "the bridge of our own page")
    server.shutdown()


def case_automation_flag(world):
    """WebKit automation only with --automation; never an inspector server."""
    world.start_driver()
    try:
        world.new_session(args=(), timeout=15)
        fail("a WebDriver session started without --automation")
    except (WebDriverError, TimeoutError, OSError):
        pass
    world.close()
    world.processes = []
    world.driver = None

    port = free_port()
    env = dict(world.env, WEBKIT_INSPECTOR_SERVER=f"127.0.0.1:{port}",
               WEBKIT_INSPECTOR_HTTP_SERVER=f"127.0.0.1:{port + 1 if port < 65535 else port - 1}")
    app = world.launch("direct", env=env)
    # A launch that ends (one that handed over to a program still dying
    # from the clean-up above, say) fails the case at once with its code.
    wait_until(lambda: broker_healthy() or app.poll() is not None, 60, "the embedded broker's /livez")
    if app.poll() is not None:
        print(world.read("direct.out"), world.read("direct.err"), sep="\n", file=sys.stderr)
        fail(f"the direct launch ended with {app.returncode} before its broker answered")
    time.sleep(1)
    for p in (port, port + 1 if port < 65535 else port - 1):
        with socket.socket() as s:
            s.settimeout(1)
            if s.connect_ex(("127.0.0.1", p)) == 0:
                fail(f"an inspector server listens on 127.0.0.1:{p}")
    expect_eq(app.poll(), None, "the program is still running")


def case_second_launch(world):
    # Started with a low soft limit of open descriptors, which the program
    # raises to the hard limit.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(256, hard), hard))
    try:
        first = world.launch("first")
    finally:
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
    wait_until(broker_healthy, 30, "the first instance's broker")
    expect_eq(open_files_limit(first.pid), (hard, hard), "the first instance's open files limit (soft, hard)")
    x11 = X11()
    window = wait_until(lambda: x11.windows_titled("Zendra"), 10, "the first window")[0][0]
    # Hidden (as a minimised window is, without a window manager) and without
    # the input focus: the second launch brings it back.
    x11.hide(window)
    wait_until(lambda: not x11.windows_titled("Zendra"), 10, "the first window to be hidden")
    expect_eq(x11.focused() == window, False, "the hidden window has the focus")
    second = world.launch("second", args=("--some", "ignored", "arguments"))
    expect_exit(second, 0, 20, "second launch")
    shown = wait_until(lambda: x11.windows_titled("Zendra"), 10, "the first window shown again")
    expect_eq([w[0] for w in shown], [window], "windows titled Zendra after the second launch")
    wait_until(lambda: x11.focused() == window, 10, "the input focus on the first window")
    expect_eq(first.poll(), None, "the first instance keeps running")
    if "Starting Zendra" in world.read("second.out"):
        fail("the second launch started a broker")


def open_files_limit(pid):
    """(soft, hard) of "Max open files" in /proc/PID/limits."""
    with open(f"/proc/{pid}/limits") as f:
        row = next(line for line in f if line.startswith("Max open files"))
    soft, hard = row.split()[3:5]
    return tuple(resource.RLIM_INFINITY if v == "unlimited" else int(v) for v in (soft, hard))


# A listener on a single-instance rendezvous that never answers: it prints
# "ready" once it listens and, when its standard input closes, how many bytes
# its connections brought. With a lock path it first holds that lock, as a
# running instance does.
RENDEZVOUS_LISTENER = r"""
import fcntl, os, select, socket, sys
address, lock = sys.argv[1], sys.argv[2]
if lock:
    fcntl.flock(os.open(lock, os.O_RDWR | os.O_CREAT, 0o600), fcntl.LOCK_EX)
listener = socket.socket(socket.AF_UNIX)
listener.bind(b"\0" + address[1:].encode() if address.startswith("@") else address)
listener.listen(8)
print("ready", flush=True)
peers, received = [], 0
while True:
    ready, _, _ = select.select([listener, sys.stdin, *peers], [], [])
    if sys.stdin in ready:
        break
    if listener in ready:
        peers.append(listener.accept()[0])
    for peer in (p for p in peers if p in ready):
        data = peer.recv(65536)
        received += len(data)
        if not data:
            peers.remove(peer)
print(f"received {received}", flush=True)
"""


class RendezvousListener:
    def __init__(self, address, lock="", uid=None):
        def drop():
            os.setgid(uid)
            os.setuid(uid)

        # Debian's own interpreter: one below root's home is out of another user's reach.
        python = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable
        self.process = subprocess.Popen([python, "-c", RENDEZVOUS_LISTENER, address, lock], cwd="/",
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                        preexec_fn=drop if uid is not None else None)
        expect_eq(self.process.stdout.readline(), "ready\n", f"the listener on {address}")

    def received(self):
        """Ends the listener; the bytes its connections brought."""
        self.process.stdin.close()
        out = self.process.stdout.read()
        self.process.wait(timeout=10)
        return int(out.split()[-1])


def case_instance_guard(world):
    """The launch never hands over to a process it cannot trust, and a hand-over
    that is not acknowledged is a failure with its line, never a silent exit.
    As root, another user is nobody (65534): it listens first on the abstract
    name, and in a runtime folder of its own."""
    identifier = os.environ["ZENDRA_APP_IDENTIFIER"]
    guard_line = "Failed to run the application: single-instance guard: "
    abstract = f"@{identifier}-{os.getuid()}"
    without_runtime = {k: v for k, v in world.env.items() if k != "XDG_RUNTIME_DIR"}

    # A listener of our own that takes the hand-over and never answers.
    runtime = world.env["XDG_RUNTIME_DIR"]
    silent = RendezvousListener(os.path.join(runtime, identifier + ".sock"), os.path.join(runtime, identifier + ".lock"))
    app = world.launch("unanswered")
    expect_exit(app, 101, 30, "a launch whose hand-over is not acknowledged")
    expect_eq(world.read("unanswered.err").splitlines()[-1],
              f"{guard_line}the running instance at {runtime}/{identifier}.sock did not acknowledge the hand-over "
              "within 5 s", "its line")
    if silent.received() == 0:
        fail("the launch handed nothing over to its own user's instance")
    if os.geteuid() != 0:
        print("not root: the cases of another user are left out")
        return

    # Nobody holds the abstract name: nothing is sent to it; the launch fails.
    squatter = RendezvousListener(abstract, uid=65534)
    app = world.launch("squatted", env=without_runtime)
    expect_exit(app, 101, 30, "a launch that finds another user's listener")
    expect_eq(world.read("squatted.err").splitlines()[-1],
              f"{guard_line}{abstract} is held by a process of user 65534; nothing was handed over to it", "its line")
    expect_eq(squatter.received(), 0, "bytes another user's listener got")

    # Nobody's runtime folder, with nobody listening in it: not used; the
    # launch takes the abstract name and opens its own window.
    theirs = tempfile.mkdtemp(prefix="zendra-gui-nobody-")
    os.chown(theirs, 65534, 65534)
    planted = RendezvousListener(os.path.join(theirs, identifier + ".sock"), uid=65534)
    app = world.launch("own-window", env=dict(world.env, XDG_RUNTIME_DIR=theirs))
    wait_until(lambda: broker_healthy() or app.poll() is not None, 60, "the launch's own broker")
    expect_eq(app.poll(), None, "the launch beside another user's runtime folder")
    wait_until(lambda: X11().windows_titled("Zendra"), 10, "its own window")
    if "it belongs to user 65534" not in world.read("own-window.err"):
        fail("the log does not say why the runtime folder was not used")
    expect_eq(planted.received(), 0, "bytes the listener in another user's folder got")
    shutil.rmtree(theirs, ignore_errors=True)


def showing_web_processes(pid):
    """The WebKitWebProcess children of `pid` that show the page: they have
    laid out its text, so they have mapped a font. A case kills only such a
    one: a web process that dies while WebKit is still starting it ends the
    whole program (WebKit's own rule)."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                parent = int(f.read().rsplit(")", 1)[1].split()[1])
            if parent != pid or os.path.basename(os.readlink(f"/proc/{entry}/exe")) != "WebKitWebProcess":
                continue
            with open(f"/proc/{entry}/maps") as f:
                if "/fonts/" in f.read():
                    found.append(int(entry))
        except (OSError, ValueError, IndexError):
            pass
    return found


def case_web_process_crash(world):
    """The window's web process killed again and again: the page is reloaded
    three times; at the fourth crash within the minute an error dialog names
    it, and the window stays open."""
    x11 = X11()
    app = world.launch("app")
    wait_until(broker_healthy, 60, "the embedded broker's /livez")
    wait_until(lambda: x11.windows_titled("Zendra"), 10, "the main window")
    reloaded = "The web content process ended; reloading the page"
    killed = []
    for crash in range(4):
        pid = wait_until(lambda: [p for p in showing_web_processes(app.pid) if p not in killed], 30,
                         f"the web process before crash {crash + 1}")[0]
        handle = os.pidfd_open(pid)
        os.kill(pid, signal.SIGKILL)
        select.select([handle], [], [], 30)
        os.close(handle)
        killed.append(pid)
        if crash < 3:
            wait_until(lambda: world.read("app.err").count(reloaded) == crash + 1, 30, f"reload {crash + 1}")
    dialog = wait_until(lambda: x11.windows_titled("Zendra Window Error"), 30, "the error dialog")
    time.sleep(0.5)  # let the dialog paint before the picture
    world.screen_picture("desktop-web-process-crash-screen.png")
    expect_eq(len(dialog), 1, "error dialogs")
    expect_eq(world.read("app.err").count(reloaded), 3, "reloads")
    if "the page is not reloaded" not in world.read("app.err"):
        fail("the fourth crash was not logged as the last")
    expect_eq(len(x11.windows_titled("Zendra")), 1, "the main window after the crashes")
    expect_eq(app.poll(), None, "the program after the crashes")


def case_signals(world):
    for signal_number, line in [(signal.SIGINT, "Received Ctrl+C signal"),
                                (signal.SIGTERM, "Received terminate signal")]:
        name = f"signal-{signal_number}"
        app = world.launch(name)
        wait_until(broker_healthy, 30, "the embedded broker's /livez")
        app.send_signal(signal_number)
        expect_exit(app, 0, 15, name)
        out = world.read(name + ".out")
        if not out.endswith(f"{line}\nGraceful shutdown initiated: system signal\n"):
            fail(f"{name}: printed {out!r}")
        wait_until(lambda: not broker_healthy(), 5, "the port to be free again")


def case_no_display(world):
    env = dict(world.env)
    env.pop("DISPLAY", None)
    env.pop("WAYLAND_DISPLAY", None)
    app = world.launch("headless", env=env)
    expect_exit(app, 101, 20, "start without a display")
    err = world.read("headless.err")
    if "cannot open the display" not in err:
        fail(f"stderr does not name the display step: {err!r}")


def case_port_taken(world):
    holder = socket.socket()
    holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    holder.bind(("0.0.0.0", 7700))
    holder.listen()
    x11 = X11()
    session = world.new_session()
    session.wait_for_bridge()
    expected_error = "❌ Failed to start embedded service: "
    wait_until(lambda: expected_error in world.read("app.err"), 30, "the start failure on stderr")
    err = world.read("app.err")
    lines = err.splitlines()
    failure = [l for l in lines if l.startswith(expected_error)]
    details = [l for l in lines if l.startswith("   Error details: ")]
    if not failure or "7700" not in failure[0] or not details:
        fail(f"start failure lines: {failure!r} {details!r}")
    wait_until(lambda: x11.windows_titled("Zendra Service Error"), 10, "the error dialog")
    expect_eq(session.invoke("get_zendra_configuration"),
              ["error", "State for argument `service` of command `get_zendra_configuration` is not available yet"],
              "get_zendra_configuration after a failed start")
    expect_eq(session.invoke("get_service_mode"), ["ok", "embedded"], "get_service_mode after a failed start")
    world.screenshot(session, "desktop-port-taken.png")
    world.screen_picture("desktop-port-taken-screen.png")
    holder.close()


def case_foreign_broker(world):
    """A program of another user (uid 65534) that answers on 7888 as a broker
    does is not taken for an external broker: the mode is embedded, and the
    embedded start finds the API port taken and says so."""
    if os.geteuid() != 0:
        print("foreign_broker: skipped (needs root to play another user)")
        return
    # Python's file server, as that user, serves a broker's health answer as
    # the file "livez" from a folder it may read.
    served = tempfile.mkdtemp(prefix="zendra-foreign-")
    try:
        os.chmod(served, 0o755)
        with open(os.path.join(served, "livez"), "w") as f:
            f.write('{"status":"healthy","version":"0.1.0","uptime_seconds":1}')
        os.chmod(os.path.join(served, "livez"), 0o644)
        # Debian's python3: the one running this script may lie under a home
        # that user 65534 cannot enter.
        foreign = subprocess.Popen(["/usr/bin/python3", "-m", "http.server", "7888", "--bind", "127.0.0.1",
                                    "--directory", served], user=65534, group=65534, extra_groups=[], cwd="/",
                                   stdout=subprocess.DEVNULL, stderr=open(world.log_path("foreign.err"), "w"))
        world.processes.append(foreign)
        wait_until(broker_healthy, 20, "the other user's program answering on 7888")
        x11 = X11()
        session = world.new_session()
        session.wait_for_bridge()
        expect_eq(session.invoke("get_service_mode"), ["ok", "embedded"], "get_service_mode")
        expected_error = "❌ Failed to start embedded service: API port 127.0.0.1:7888 is already in use."
        wait_until(lambda: expected_error in world.read("app.err"), 30, "the start failure on stderr")
        wait_until(lambda: x11.windows_titled("Zendra Service Error"), 10, "the error dialog")
        warning = [l for l in world.read("app.err").splitlines()
                   if "A program of another user listens on the broker's address" in l]
        if not warning or "uid=65534" not in warning[0]:
            fail(f"no warning naming uid 65534: {warning!r}")
        expect_eq(session.invoke("check_service_status"), ["ok", '{"installed":false,"running":false}'],
                  "check_service_status")
        expect_eq(foreign.poll(), None, "the other user's program is still running")
    finally:
        shutil.rmtree(served, ignore_errors=True)


def case_confirm_exit(world):
    x11 = X11()
    app = world.launch("app")
    wait_until(broker_healthy, 30, "the embedded broker's /livez")
    window = wait_until(lambda: x11.windows_titled("Zendra"), 10, "the main window")[0][0]

    # Every close request opens its own confirmation and leaves the window
    # open. More dialogs than the runtime has threads are open at once, and
    # the broker still answers: a waiting dialog holds no runtime thread.
    count = (os.cpu_count() or 4) + 4
    for _ in range(count):
        x11.request_close(window)
    dialogs = wait_until(lambda: (lambda d: d if len(d) == count else None)(x11.windows_titled("Confirm Exit")),
                         15, f"{count} confirmation dialogs")
    expect_eq(len(x11.windows_titled("Zendra")), 1, "the main window while confirmations are open")
    time.sleep(0.5)
    world.screen_picture("desktop-confirm-exit-screen.png")
    if not broker_healthy():
        fail("the broker stopped answering while confirmations were open")

    # No: that dialog goes, nothing else changes.
    x11.press_alt(dialogs[0][0], "n")
    wait_until(lambda: len(x11.windows_titled("Confirm Exit")) == count - 1, 10, "one dialog answered No")
    expect_eq(app.poll(), None, "the program after No")
    if not broker_healthy():
        fail("the broker after No")
    expect_eq(world.read("app.out").count("Graceful shutdown"), 0, "shutdown lines after No")

    # Yes: the process ends at once with 0.
    x11.press_alt(x11.windows_titled("Confirm Exit")[0][0], "y")
    expect_exit(app, 0, 15, "after Yes")
    out = world.read("app.out")
    if not out.endswith("Graceful shutdown initiated: user confirmation\n"):
        fail(f"printed {out!r}")


def case_external_events(world):
    """A broker that already answers on 7888 means external mode; the shell's
    events reach the page as DOM CustomEvents whose detail is the text."""

    class Broker(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            body = b'{"status":"healthy","version":"0.1.0","uptime_seconds":1}'
            self.send_response(200 if self.path == "/livez" else 404)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    http.server.ThreadingHTTPServer.allow_reuse_address = True
    broker = http.server.ThreadingHTTPServer(("127.0.0.1", 7888), Broker)
    threading.Thread(target=broker.serve_forever, daemon=True).start()
    session = world.new_session()
    session.wait_for_bridge()
    expect_eq(session.invoke("get_service_mode"), ["ok", "external"], "get_service_mode")
    session.run("window.__seen = []; for (const name of ['service:checking', 'service:ready']) "
                "window.addEventListener(name, e => window.__seen.push([e.type, e.detail, e instanceof CustomEvent]));")
    expect_eq(session.invoke("setup_daemon_service"), ["ok", None], "setup_daemon_service")
    # The launch task's own "Connected to external Zendra service!" may come
    # before or after the listeners; only the command's events are counted.
    launch_ready = ["service:ready", "Connected to external Zendra service!", True]

    def ours():
        return [e for e in session.run("return window.__seen;") if e != launch_ready]

    seen = wait_until(lambda: (lambda v: v if len(v) >= 2 else None)(ours()), 10, "two events on the page")
    expect_eq(seen, [["service:checking", "Checking service status", True],
                     ["service:ready", "Service already running", True]], "events seen by the page")
    broker.shutdown()


def case_restart(world):
    """The one plug-in command the page may call restarts the program: the
    same process runs our executable again, and the broker comes back."""
    session = world.new_session()
    session.wait_for_bridge()
    wait_until(broker_healthy, 30, "the embedded broker's /livez")
    before = program_pids(world.exe)
    expect_eq(len(before), 1, "running programs")
    try:
        session.run("setTimeout(() => window.__ZENDRA__.invoke('plugin:process|restart'), 100); return true;")
    except WebDriverError:
        # On a loaded machine the restart can replace the process before
        # WebDriver has carried the script's answer back; the session then
        # ends with an error. What counts is that the program starts again.
        pass
    started = "🚀 Starting Zendra in embedded mode"
    wait_until(lambda: world.read("app.out").count(started) == 2, 30, "the broker starting a second time")
    wait_until(broker_healthy, 30, "the restarted broker's /livez")
    expect_eq(program_pids(world.exe), before, "the program's process after the restart")
    if "Failed to restart" in world.read("app.err"):
        fail("the restart reported a failure")


def case_ui_flows(world):
    """The web UI inside the window: the start-up overlay gives way to the
    dashboard; a save writes config.yaml and its backup; the reset empties the
    queue."""
    session = world.new_session()
    session.wait_for_bridge()
    overlay = "return !!document.querySelector('[aria-label=\"Starting Zendra\"]');"
    wait_until(lambda: session.run(overlay), 10, "the start-up overlay")
    wait_until(lambda: not session.run(overlay), 40, "the overlay to give way")
    wait_until(lambda: "Settings" in page_text(session) and "Pending" in page_text(session), 20, "the dashboard")

    for i in range(3):
        send_hl7(f"GUI{i}")
    wait_until(lambda: queue_total() == 3, 10, "three messages in the queue")
    cards = ("return ['pending', 'processing', 'retrying', 'completed', 'failed', 'cancelled'].reduce((n, k) =>"
             " n + Number(document.querySelector(`[data-testid=stats-${k}-count]`)?.textContent ?? 0), 0);")
    wait_until(lambda: session.run(cards) == 3, 15, "the cards counting the three messages")
    # The tables do not poll: showing the tab again builds its table afresh.
    click_button(session, "Failed Messages")
    click_button(session, "Active Queue")
    wait_until(lambda: "Showing 3 messages" in page_text(session), 15, "the three messages listed")
    world.screenshot(session, "desktop-dashboard.png")
    session.run("document.querySelector('[data-testid=message-row]').click();")
    wait_until(lambda: "2 segments" in page_text(session), 15, "the details dialog with the segments")
    world.screenshot(session, "desktop-details.png")
    click_button(session, "Close", "//*[@role='dialog']")
    wait_until(lambda: not session.run("return !!document.querySelector('[role=dialog]');"), 10, "the dialog to close")

    config_dir = os.path.join(world.env["XDG_CONFIG_HOME"], "zendra", "config")
    with open(os.path.join(config_dir, "config.yaml")) as f:
        original = f.read()
    click_button(session, "Settings")
    wait_until(lambda: "Danger Zone" in page_text(session), 20, "the settings page")
    workers = "return document.querySelector('#worker-count')?.value;"
    running = session.invoke("get_zendra_configuration")
    expect_eq(running[0], "ok", "get_zendra_configuration")
    wait_until(lambda: session.run(workers) == str(running[1]["workers"]["count"]), 20,
               "the form filled from the running configuration")
    field = next(iter(session.call("POST", "/element", {"using": "css selector", "value": "#worker-count"}).values()))
    session.call("POST", f"/element/{field}/clear", {})
    session.call("POST", f"/element/{field}/value", {"text": "3"})
    wait_until(lambda: session.run(workers) == "3", 5, "the worker count typed in")
    open_dialog(session, "Save Configuration", "Save Configuration")
    click_button(session, "Save Configuration", "//*[@role='alertdialog']")
    wait_until(lambda: "Configuration Saved Successfully" in page_text(session), 20, "the saved dialog")
    backup = os.path.join(config_dir, "config.yaml.backup")
    if not os.path.isfile(backup):
        fail(f"no backup after the save: {os.listdir(config_dir)}")
    with open(backup) as f:
        expect_eq(f.read(), original, "the backup holds the file as it was")
    if os.path.exists(os.path.join(config_dir, "config.yaml.tmp")):
        fail("the temporary file stayed")
    with open(os.path.join(config_dir, "config.yaml")) as f:
        saved = f.read()
    if "count: 3" not in saved:
        fail(f"config.yaml does not hold the edited worker count:\n{saved}")
    click_button(session, "Restart Later", "//*[@role='alertdialog']")
    wait_until(lambda: not session.run("return !!document.querySelector('[role=alertdialog]');"), 10,
               "the saved dialog to close")
    world.screenshot(session, "desktop-settings.png")

    open_dialog(session, "Reset Database", "Yes, reset database")
    click_button(session, "Yes, reset database", "//*[@role='alertdialog']")
    wait_until(lambda: "Database reset successfully" in page_text(session), 30, "the reset notice")
    wait_until(lambda: queue_total() == 0, 30, "an empty queue after the reset")


CASES = {name[len("case_"):]: fn for name, fn in globals().items() if name.startswith("case_")}


if __name__ == "__main__":
    main(CASES)
