"""The case's world: a fresh HOME and XDG folders, the program started
directly or by WebKitWebDriver, screenshots, and the clean-up that ends
only the copies of the program in the case's own network namespace."""

import base64
import os
import shutil
import signal
import subprocess
import tempfile

from .checks import wait_until
from .net import free_port, http_get
from .webdriver import Session, webdriver_call


def program_pids(exe):
    """The running copies of `exe` in this case's network namespace (as root
    each case has its own, so a case never touches another's programs)."""
    own_namespace = os.readlink("/proc/self/ns/net")
    pids = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                if (os.readlink(f"/proc/{entry}/exe") == exe
                        and os.readlink(f"/proc/{entry}/ns/net") == own_namespace):
                    pids.append(int(entry))
            except OSError:
                pass
    return pids


class World:
    def __init__(self, exe, artefacts):
        self.exe = exe
        self.artefacts = artefacts
        self.root = tempfile.mkdtemp(prefix="zendra-gui-")
        home = os.path.join(self.root, "home")
        runtime_dir = os.path.join(self.root, "run")
        os.makedirs(home)
        os.makedirs(runtime_dir, mode=0o700)
        self.env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"),
                        XDG_DATA_HOME=os.path.join(home, ".local", "share"),
                        XDG_CACHE_HOME=os.path.join(home, ".cache"), XDG_RUNTIME_DIR=runtime_dir,
                        NO_AT_BRIDGE="1", GTK_A11Y="none")
        self.env.pop("WAYLAND_DISPLAY", None)
        self.processes = []
        self.driver = None

    def log_path(self, name):
        return os.path.join(self.root, name)

    def read(self, name):
        with open(self.log_path(name), encoding="utf-8", errors="replace") as f:
            return f.read()

    def launch(self, name, args=(), env=None):
        """The program started directly; its stdout and stderr go to <name>.out / <name>.err."""
        process = subprocess.Popen([self.exe, *args], env=env or self.env,
                                   stdout=open(self.log_path(name + ".out"), "w"),
                                   stderr=open(self.log_path(name + ".err"), "w"))
        self.processes.append(process)
        return process

    def start_driver(self):
        port = free_port()
        self.driver = subprocess.Popen(["WebKitWebDriver", f"--port={port}"], env=self.env,
                                       stdout=open(self.log_path("app.out"), "w"),
                                       stderr=open(self.log_path("app.err"), "w"))
        self.processes.append(self.driver)
        wait_until(lambda: http_get(f"http://127.0.0.1:{port}/status")[0] == 200, 20, "WebKitWebDriver")
        self.driver_port = port
        return port

    def new_session(self, args=("--automation",), timeout=60):
        port = self.driver_port if self.driver else self.start_driver()
        capabilities = {"capabilities": {"alwaysMatch": {
            "webkitgtk:browserOptions": {"binary": self.exe, "args": list(args)}}}}
        value = webdriver_call(f"http://127.0.0.1:{port}/session", "POST", capabilities, timeout)
        session = Session(port, value["sessionId"])
        session.call("POST", "/timeouts", {"script": 30000})
        return session

    def screenshot(self, session, name):
        if not self.artefacts:
            return
        os.makedirs(self.artefacts, exist_ok=True)
        path = os.path.join(self.artefacts, name)
        with open(path, "wb") as f:
            f.write(base64.b64decode(session.call("GET", "/screenshot")))
        print(f"screenshot: {path}")

    def screen_picture(self, name):
        """The whole X screen (windows and dialogs), where ImageMagick is there."""
        if not self.artefacts or not shutil.which("import"):
            return
        os.makedirs(self.artefacts, exist_ok=True)
        path = os.path.join(self.artefacts, name)
        subprocess.run(["import", "-window", "root", path], check=False, timeout=30)
        print(f"screen: {path}")

    def close(self):
        for process in reversed(self.processes):
            if process.poll() is None:
                process.kill()
                process.wait()
        # The program started by WebKitWebDriver is not our child.
        for pid in program_pids(os.path.realpath(self.exe)):
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass

