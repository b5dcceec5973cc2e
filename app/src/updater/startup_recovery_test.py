"""The real `zendra-desktop` rolls back an update that was killed before it
was committed, as it starts and before anything runs the broker.

Usage: startup_recovery_test.py <zendra-desktop>

A copy of the program is the old `zendra-desktop` of an install folder in
which an update was killed after it had renamed the new `zendra` into place
(the state the updater's journal describes; its format is in
app/src/updater/install.hpp). Started there without a display, the program
recovers and then ends because it cannot open one. Afterwards the folder
holds the old pair alone, and the program logged the roll-back. As root the
script runs in a network namespace of its own, so the single-instance socket
of another running instance is out of reach.
"""

import os
import shutil
import subprocess
import sys
import tempfile


def main(exe):
    if os.geteuid() == 0 and not os.environ.get("ZENDRA_RECOVERY_NETNS"):
        env = dict(os.environ, ZENDRA_RECOVERY_NETNS="1")
        os.execvpe("unshare", ["unshare", "-n", sys.executable, *sys.argv], env)
    root = tempfile.mkdtemp(prefix="zendra-recovery-")
    try:
        folder = os.path.join(root, "bin")
        os.mkdir(folder)
        shutil.copy(exe, os.path.join(folder, "zendra-desktop"))

        def script(name, text):
            with open(os.path.join(folder, name), "w") as f:
                f.write(f"#!/bin/sh\necho {text}\n")
            os.chmod(os.path.join(folder, name), 0o755)

        # The old broker, its backup link, the new broker renamed over it,
        # the staged new desktop that was never renamed, and the journal.
        script("zendra", "old broker")
        os.link(os.path.join(folder, "zendra"), os.path.join(folder, ".zendra-update.backup.00112233aabbccdd"))
        script("zendra.new", "new broker")
        os.rename(os.path.join(folder, "zendra.new"), os.path.join(folder, "zendra"))
        script(".zendra-update.desktop.Ab12Cd", "new desktop")
        with open(os.path.join(folder, ".zendra-update.journal"), "w") as f:
            f.write("zendra-update-journal 1\n"
                    "desktop .zendra-update.desktop.Ab12Cd\n"
                    "broker .zendra-update.broker.Ef34Gh\n"
                    "backup .zendra-update.backup.00112233aabbccdd\n")

        home = os.path.join(root, "home")
        os.mkdir(home)
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        env.update(HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"),
                   XDG_DATA_HOME=os.path.join(home, ".local", "share"),
                   XDG_CACHE_HOME=os.path.join(home, ".cache"), XDG_RUNTIME_DIR=home)
        done = subprocess.run([os.path.join(folder, "zendra-desktop")], env=env, capture_output=True, text=True,
                              timeout=60)
        problems = []
        if done.returncode != 101 or "cannot open the display" not in done.stderr:
            problems.append(f"expected the start without a display to fail with 101, got {done.returncode}")
        if "Rolled back an interrupted update" not in done.stderr:
            problems.append("the roll-back was not logged")
        names = sorted(os.listdir(folder))
        if names != ["zendra", "zendra-desktop"]:
            problems.append(f"the folder holds {names}")
        broker = subprocess.run([os.path.join(folder, "zendra")], capture_output=True, text=True, timeout=10)
        if broker.stdout != "old broker\n":
            problems.append(f"zendra says {broker.stdout!r}, not the old broker's line")
        if problems:
            print("\n".join(problems + ["stderr of zendra-desktop:", done.stderr[-4000:]]))
            return 1
        print("the interrupted update was rolled back at start-up")
        return 0
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
