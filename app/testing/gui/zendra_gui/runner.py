"""The case runner of a GUI test script.

    <script> <zendra-desktop> <case> [<artefact folder>]

As root the script re-runs itself in a new network namespace (`unshare -n`),
so the fixed ports 7700 and 7888 and the abstract single-instance socket are
the case's own. The case then runs in a fresh `World` under a time limit;
when it fails, the tail of every log of its world is printed."""

import os
import shutil
import signal
import subprocess
import sys

from .checks import fail
from .world import World

INNER_LIMIT = 150  # seconds for one case; CTest's own limit is above this


def main(cases):
    """Runs the case named on the command line, one of `cases` (name: function of the world)."""
    exe, case = os.path.realpath(sys.argv[1]), sys.argv[2]
    artefacts = sys.argv[3] if len(sys.argv) > 3 else None
    if os.geteuid() == 0 and not os.environ.get("ZENDRA_GUI_NETNS"):
        # A network namespace of our own: the fixed ports and the abstract
        # sockets belong to this case alone.
        env = dict(os.environ, ZENDRA_GUI_NETNS="1")
        os.execvpe("unshare", ["unshare", "-n", sys.executable, *sys.argv], env)
    if os.environ.get("ZENDRA_GUI_NETNS"):
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    if case not in cases:
        fail(f"unknown case {case}; known: {', '.join(cases)}")
    signal.signal(signal.SIGALRM, lambda *_: (_ for _ in ()).throw(AssertionError(f"case exceeded {INNER_LIMIT} s")))
    signal.alarm(INNER_LIMIT)
    world = World(exe, artefacts)
    try:
        cases[case](world)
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
