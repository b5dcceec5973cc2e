"""The headless broker end to end, through the real `zendra` executable.

Each case runs the program in a fresh home folder (HOME and XDG_* point at
an empty temporary folder), talks to it the way peers do (Debian's
`mllp_send`, plain HTTP) and stops it with SIGTERM.

Usage: zendra_e2e_test.py ZENDRA_EXECUTABLE CASE [LUMO_TOOL]
"""

import http.server
import json
import os
import pwd
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.request

ZENDRA = None
LUMO_TOOL = None

MESSAGE = "MSH|^~\\&|LAB|HOSP|EHR|HOSP|20240101120000||ORU^R01|{id}|P|2.5\rPID|1||{id}^^^HOSP||DOE^JANE\r"


def write_for_mllp_send(path, text):
    # mllp_send reads a file of messages with "\r\n" line ends (--loose).
    with open(path, "w", newline="") as f:
        f.write(text.replace("\r", "\r\n"))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def get_json(port, path):
    with urllib.request.urlopen(f"http://127.0.0.1:{port}{path}", timeout=5) as answer:
        return json.loads(answer.read())


def wait_for(condition, limit, what):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        try:
            if condition():
                return
        except OSError:
            pass
        time.sleep(0.05)
    raise AssertionError(f"timed out waiting for {what}")


def database_in_use(path):
    # The flag byte at offset 9; bit 1 is set while the engine has the file
    # open and cleared by a clean close.
    with open(path, "rb") as f:
        return bool(f.read(10)[9] & 0x02)


class Receiver:
    """A webhook receiver on 127.0.0.1 that records every posted body."""

    def __init__(self, port):
        self.bodies = []
        receiver = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                length = int(self.headers.get("Content-Length", "0"))
                receiver.bodies.append(json.loads(self.rfile.read(length)))
                self.send_response(200)
                self.send_header("Content-Length", "0")
                self.end_headers()

            def log_message(self, *args):
                pass

        http.server.ThreadingHTTPServer.allow_reuse_address = True
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class Broker:
    def __init__(self, home, args):
        env = dict(os.environ)
        env.update(HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"),
                   XDG_DATA_HOME=os.path.join(home, ".local", "share"),
                   XDG_CACHE_HOME=os.path.join(home, ".cache"), XDG_RUNTIME_DIR=home)
        self.process = subprocess.Popen([ZENDRA] + args, env=env, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True)

    def stop(self, limit=15):
        started = time.monotonic()
        self.process.send_signal(signal.SIGTERM)
        out, err = self.process.communicate(timeout=limit)
        return self.process.returncode, time.monotonic() - started, out, err

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.communicate()


class ZendraTest(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="zendra-e2e-")
        self.data = os.path.join(self.home, ".local", "share", "zendra", "data")
        self.config_file = os.path.join(self.home, ".config", "zendra", "config", "config.yaml")
        self.tcp_port, self.api_port = free_port(), free_port()
        self.brokers = []

    def tearDown(self):
        for broker in self.brokers:
            broker.kill()
        shutil.rmtree(self.home, ignore_errors=True)

    def start(self, *extra):
        broker = Broker(self.home, ["--tcp-port", str(self.tcp_port), "--api-port", str(self.api_port), *extra])
        self.brokers.append(broker)
        wait_for(lambda: get_json(self.api_port, "/livez")["status"] == "healthy", 5, "/livez")
        return broker

    def stop(self, broker):
        rc, took, out, err = broker.stop()
        self.assertEqual(rc, 0, err[-2000:])
        return took

    def test_fresh_home(self):
        broker = self.start()
        with open(self.config_file, "rb") as f:
            created = f.read()
        self.assertIn(b'directory: "' + os.path.join(self.data, "inbox").encode() + b'"', created)
        self.assertEqual(os.stat(self.config_file).st_mode & 0o777, 0o600)
        self.assertEqual(os.stat(self.data).st_mode & 0o777, 0o700)
        self.stop(broker)

        broker = self.start()
        self.stop(broker)
        with open(self.config_file, "rb") as f:
            self.assertEqual(f.read(), created)

    def test_end_to_end(self):
        # The default configuration delivers to 127.0.0.1:7500.
        receiver = Receiver(7500)
        try:
            broker = self.start()
            ids = [f"E2E{n}" for n in range(3)]
            for control_id in ids:
                path = os.path.join(self.home, control_id + ".hl7")
                write_for_mllp_send(path, MESSAGE.format(id=control_id))
                sent = subprocess.run(["mllp_send", "--loose", "--port", str(self.tcp_port), "--file", path, "127.0.0.1"],
                                      capture_output=True, text=True, timeout=30)
                self.assertEqual(sent.returncode, 0, sent.stderr)
                self.assertIn("MSA|AA|" + control_id, sent.stdout)

            # A file dropped into the inbox is taken in as well.
            inbox = os.path.join(self.data, "inbox")
            with open(os.path.join(inbox, "dropped.tmp"), "w", newline="") as f:
                f.write(MESSAGE.format(id="FILE1"))
            os.rename(os.path.join(inbox, "dropped.tmp"), os.path.join(inbox, "dropped.hl7"))
            wait_for(lambda: os.path.exists(os.path.join(inbox, "processed", "dropped.hl7")), 10, "file taken in")

            wait_for(lambda: get_json(self.api_port, "/api/stats")["queue"]["completed"] == 4, 20, "deliveries")
            delivered = sorted(body["message"].split("|")[9] for body in receiver.bodies)
            self.assertEqual(delivered, sorted(ids + ["FILE1"]))
            listed = get_json(self.api_port, "/api/messages")
            self.assertEqual(listed["total"], 4)
            self.assertTrue(all(m["state"] == "Completed" for m in listed["messages"]), listed)
            # The lines the stop logs just before the process exits are out.
            rc, _, out, err = broker.stop()
            self.assertEqual(rc, 0, err[-2000:])
            self.assertIn("Zendra stopped\n", out)
            self.assertIn(" info app_lib::embedded_service: Embedded Zendra service stopped successfully\n", err)
        finally:
            receiver.close()

    def write_hang_config(self, port, timeout, workers):
        config = os.path.join(self.home, "hang.yaml")
        with open(config, "w") as f:
            f.write("tcp:\n  host: 127.0.0.1\n  port: 7700\nsinks:\n  - type: webhook\n"
                    f"    url: http://127.0.0.1:{port}/hl7\n    timeout: {timeout}\n"
                    f"workers:\n  count: {workers}\n")
        return config

    def start_hanging_delivery(self, timeout, workers, idle_senders=0):
        """A broker whose one message is being delivered to a receiver that
        accepts and never answers, beside `idle_senders` idle MLLP
        connections: (broker, receiver socket, config, queue folder, idle)."""
        silent = socket.socket()
        silent.bind(("127.0.0.1", 0))
        silent.listen(16)
        config = self.write_hang_config(silent.getsockname()[1], timeout, workers)
        queue_dir = os.path.join(self.home, "queue")
        broker = self.start("--config", config, "--data-dir", queue_dir)
        idle = [socket.create_connection(("127.0.0.1", self.tcp_port)) for _ in range(idle_senders)]
        path = os.path.join(self.home, "one.hl7")
        write_for_mllp_send(path, MESSAGE.format(id="HANG1"))
        subprocess.run(["mllp_send", "-q", "--loose", "--port", str(self.tcp_port), "--file", path, "127.0.0.1"],
                       check=True, timeout=30)
        wait_for(lambda: get_json(self.api_port, "/api/stats")["queue"]["processing"] == 1, 10, "delivery under way")
        return broker, silent, config, queue_dir, idle

    def test_stop_limits(self):
        # A receiver that accepts and never answers, and idle MLLP senders.
        broker, silent, config, queue_dir, idle = self.start_hanging_delivery(timeout=5, workers=2, idle_senders=5)

        took = self.stop(broker)
        self.assertLess(took, 15)
        self.assertFalse(database_in_use(os.path.join(queue_dir, "queue.lumo")))
        for s in idle:
            s.close()
        silent.close()

        # The database opens again; the message is still there.
        broker = self.start("--config", config, "--data-dir", queue_dir)
        self.assertEqual(get_json(self.api_port, "/api/messages")["total"], 1)
        self.stop(broker)

    def test_stop_abandons_a_hanging_delivery(self):
        # A receiver that accepts and never answers, behind a sink time-out
        # far beyond the stop's bound: the delivery still under way at the
        # bound is abandoned, the broker ends in order within the bound that
        # running.md states, the database passes `lumo-tool verify`, and the
        # message is delivered after the next start.
        broker, silent, config, queue_dir, _ = self.start_hanging_delivery(timeout=120, workers=1)

        # A ceiling only: the stop comes at the bound, not at the time-out.
        rc, took, out, err = broker.stop(limit=90)
        silent.close()
        self.assertEqual(rc, 0, err[-2000:])
        self.assertIn("Zendra stopped\n", out)
        self.assertNotIn("did not end in time", out)
        self.assertIn("Returned interrupted deliveries to Pending", err)
        self.assertLess(took, 45, "running.md: the stop ends within about 45 s")
        database = os.path.join(queue_dir, "queue.lumo")
        self.assertFalse(database_in_use(database))
        verified = subprocess.run([LUMO_TOOL, "verify", database], capture_output=True, text=True, timeout=60)
        self.assertEqual(verified.returncode, 0, verified.stdout + verified.stderr)

        receiver = Receiver(free_port())
        try:
            self.write_hang_config(receiver.server.server_address[1], timeout=120, workers=1)
            broker = self.start("--config", config, "--data-dir", queue_dir)
            wait_for(lambda: get_json(self.api_port, "/api/stats")["queue"]["completed"] == 1, 20, "delivery")
            self.assertEqual([body["message"].split("|")[9] for body in receiver.bodies], ["HANG1"])
            rc, _, out, err = broker.stop()
            self.assertEqual(rc, 0, err[-2000:])
            self.assertNotIn("Returned interrupted deliveries", err)
        finally:
            receiver.close()

    def env(self):
        env = dict(os.environ)
        env.update(HOME=self.home, XDG_CONFIG_HOME=os.path.join(self.home, ".config"),
                   XDG_DATA_HOME=os.path.join(self.home, ".local", "share"),
                   XDG_CACHE_HOME=os.path.join(self.home, ".cache"), XDG_RUNTIME_DIR=self.home)
        return env

    def test_closed_pipe(self):
        # `zendra 2>&1 | tee log` ended with Ctrl-C: the reader goes first.
        args = [ZENDRA, "--tcp-port", str(self.tcp_port), "--api-port", str(self.api_port)]
        process = subprocess.Popen(args, env=self.env(), stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        try:
            line = b""
            deadline = time.monotonic() + 10
            while b"Zendra is running" not in line and time.monotonic() < deadline:
                line = process.stdout.readline()
                self.assertNotEqual(line, b"", "the broker ended before it ran")
            process.stdout.close()
            # Log lines now go to a pipe nobody reads: every write fails.
            path = os.path.join(self.home, "pipe.hl7")
            write_for_mllp_send(path, MESSAGE.format(id="PIPE1"))
            subprocess.run(["mllp_send", "-q", "--loose", "--port", str(self.tcp_port), "--file", path, "127.0.0.1"],
                           check=True, timeout=30)
            # One reading of the counts: the record moves between these
            # states while the worker tries to deliver it.
            queue = get_json(self.api_port, "/api/stats")["queue"]
            self.assertEqual(queue["pending"] + queue["retrying"] + queue["processing"], 1, queue)
            self.assertIsNone(process.poll(), "a failed log write ended the broker")
            process.send_signal(signal.SIGINT)
            self.assertEqual(process.wait(timeout=20), 0)
        finally:
            if process.poll() is None:
                process.kill()
                process.wait()
        database = os.path.join(self.data, "queue", "queue.lumo")
        self.assertFalse(database_in_use(database), "the database was not closed cleanly")
        broker = self.start()
        self.assertEqual(get_json(self.api_port, "/api/messages")["total"], 1)
        rc, _, out, err = broker.stop()
        self.assertEqual(rc, 0, err[-2000:])
        self.assertNotIn("repair", (out + err).lower())

    def test_hostile_start_input(self):
        fifo = os.path.join(self.home, "fifo.yaml")
        os.mkfifo(fifo)
        cases = [
            (["--config", "/dev/zero"], "not a regular file"),
            (["--config", fifo], "not a regular file"),
            (["--workers", "18446744073709551615"], "Worker count must be at most 1024"),
        ]
        for extra, expected in cases:
            with self.subTest(extra=extra):
                started = time.monotonic()
                done = subprocess.run([ZENDRA, "--tcp-port", str(self.tcp_port), "--api-port", str(self.api_port),
                                       *extra], env=self.env(), capture_output=True, text=True, timeout=20)
                self.assertEqual(done.returncode, 1, done.stderr)
                self.assertIn(expected, done.stderr)
                self.assertLess(time.monotonic() - started, 10)

    def test_stop_signal_at_any_moment(self):
        # SIGTERM at moments from before the start to the running broker:
        # the process always ends, in order, and never hangs.
        for delay in (0.0, 0.05, 0.1, 0.2, 0.4, 0.8):
            with self.subTest(delay=delay):
                process = subprocess.Popen([ZENDRA, "--tcp-port", str(self.tcp_port), "--api-port",
                                            str(self.api_port)], env=self.env(),
                                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                time.sleep(delay)
                process.send_signal(signal.SIGTERM)
                try:
                    rc = process.wait(timeout=15)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()
                    self.fail("SIGTERM was not honoured")
                # Before the signals are blocked (the first instructions of
                # the process) the default action ends it.
                self.assertIn(rc, (0, -signal.SIGTERM))
        database = os.path.join(self.data, "queue", "queue.lumo")
        if os.path.exists(database):
            self.assertFalse(database_in_use(database))

    def test_descriptor_limit(self):
        import resource
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if hard <= 256:
            self.skipTest("the hard limit leaves nothing to raise")
        lowered = lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (256, hard))
        process = subprocess.Popen([ZENDRA, "--tcp-port", str(self.tcp_port), "--api-port", str(self.api_port)],
                                   env=self.env(), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                   preexec_fn=lowered)
        try:
            wait_for(lambda: get_json(self.api_port, "/livez")["status"] == "healthy", 5, "/livez")
            with open(f"/proc/{process.pid}/limits") as f:
                line = next(l for l in f if l.startswith("Max open files"))
            self.assertEqual(line.split()[3:5], [str(hard), str(hard)], line)
            process.send_signal(signal.SIGTERM)
            self.assertEqual(process.wait(timeout=15), 0)
        finally:
            if process.poll() is None:
                process.kill()
                process.wait()

    def test_non_utf8_file_name(self):
        receiver = Receiver(0)
        hook = receiver.server.server_address[1]
        inbox = os.path.join(self.home, "inbox")
        config = os.path.join(self.home, "names.yaml")
        with open(config, "w") as f:
            f.write(f"tcp:\n  host: 127.0.0.1\nwatcher:\n  enabled: true\n  directory: \"{inbox}\"\n"
                    f"sinks:\n  - type: webhook\n    url: http://127.0.0.1:{hook}/hl7\n")
        try:
            broker = self.start("--config", config, "--data-dir", os.path.join(self.home, "queue"))
            name = os.fsencode(inbox) + b"/caf\xe9-\xff.hl7"
            with open(name + b".tmp", "w", newline="") as f:
                f.write(MESSAGE.format(id="LATIN1"))
            os.rename(name + b".tmp", name)
            wait_for(lambda: get_json(self.api_port, "/api/stats")["queue"]["completed"] == 1, 20, "the delivery")
            self.assertTrue(os.path.exists(os.fsencode(inbox) + b"/processed/caf\xe9-\xff.hl7"))
            listed = get_json(self.api_port, "/api/messages")
            self.assertEqual(listed["total"], 1)
            self.assertEqual(listed["messages"][0]["source"]["details"], "file:" + inbox + "/caf\\xE9-\\xFF.hl7")
            self.assertEqual(receiver.bodies[0]["message"].split("|")[9], "LATIN1")
            self.stop(broker)
            # And after a restart, the stored record still reads.
            broker = self.start("--config", config, "--data-dir", os.path.join(self.home, "queue"))
            self.assertEqual(get_json(self.api_port, "/api/messages")["total"], 1)
            self.stop(broker)
        finally:
            receiver.close()

    def test_service_account(self):
        # The broker as a service account: `nobody`, whose home does not
        # exist, with a configuration file and a database folder of its own.
        # It must start, take a message in and deliver it, and write nothing
        # outside those two folders: not below HOME, the XDG folders or the
        # temporary folder, even where those are writable.
        if os.geteuid() != 0:
            self.skipTest("needs root to become nobody")
        nobody = pwd.getpwnam("nobody")
        receiver = Receiver(0)
        hook = receiver.server.server_address[1]
        # The test's folder is root's; nobody may pass through it to the
        # folders made for it, and nothing else.
        os.chmod(self.home, 0o711)
        zendra = ZENDRA
        if subprocess.run(["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "test", "-x", zendra]
                          ).returncode != 0:
            # A build tree nobody cannot reach: run a copy from here.
            zendra = os.path.join(self.home, "zendra")
            shutil.copy(ZENDRA, zendra)
            os.chmod(zendra, 0o755)

        def folder(name):
            path = os.path.join(self.home, name)
            os.mkdir(path, 0o700)
            os.chown(path, nobody.pw_uid, nobody.pw_gid)
            return path

        etc, data = folder("etc"), folder("data")
        config = os.path.join(etc, "config.yaml")
        text = (f"tcp:\n  host: 127.0.0.1\n  port: {self.tcp_port}\napi:\n  port: {self.api_port}\n"
                f"sinks:\n  - type: webhook\n    url: http://127.0.0.1:{hook}/hl7\nworkers:\n  count: 1\n")
        with open(config, "w") as f:
            f.write(text)
        os.chown(config, nobody.pw_uid, nobody.pw_gid)
        # First with nothing but a home that does not exist, then with every
        # folder a program may write to by default set and writable.
        elsewhere = ["xdg-config", "xdg-data", "xdg-cache", "xdg-state", "runtime", "tmp"]
        environments = [
            {"TMPDIR": "tmp"},
            {"XDG_CONFIG_HOME": "xdg-config", "XDG_DATA_HOME": "xdg-data", "XDG_CACHE_HOME": "xdg-cache",
             "XDG_STATE_HOME": "xdg-state", "XDG_RUNTIME_DIR": "runtime", "TMPDIR": "tmp"},
        ]
        paths = {name: folder(name) for name in elsewhere}
        try:
            for n, variables in enumerate(environments):
                with self.subTest(environment=sorted(variables)):
                    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": "/nonexistent"}
                    env.update({k: paths[v] for k, v in variables.items()})
                    for key in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
                        if key in os.environ:
                            env[key] = os.environ[key]
                    process = subprocess.Popen(
                        ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", zendra, "--config", config,
                         "--data-dir", data], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                    self.addCleanup(lambda p=process: p.poll() is None and (p.kill(), p.communicate()))
                    wait_for(lambda: process.poll() is not None or get_json(self.api_port, "/livez")["status"] ==
                             "healthy", 10, "/livez")
                    if process.poll() is not None:
                        out, err = process.communicate()
                        self.fail(f"the broker did not start as nobody:\n{out[-2000:]}{err[-2000:]}")
                    path = os.path.join(self.home, f"service{n}.hl7")
                    write_for_mllp_send(path, MESSAGE.format(id=f"SVC{n}"))
                    sent = subprocess.run(["mllp_send", "--loose", "--port", str(self.tcp_port), "--file", path,
                                           "127.0.0.1"], capture_output=True, text=True, timeout=30)
                    os.unlink(path)
                    self.assertIn(f"MSA|AA|SVC{n}", sent.stdout, sent.stderr)
                    wait_for(lambda: get_json(self.api_port, "/api/stats")["queue"]["completed"] == n + 1, 20,
                             "the delivery")
                    process.send_signal(signal.SIGTERM)
                    out, err = process.communicate(timeout=45)
                    self.assertEqual(process.returncode, 0, err[-2000:])

                    self.assertFalse(os.path.lexists("/nonexistent"))
                    for name in elsewhere:
                        self.assertEqual(os.listdir(paths[name]), [], name)
                    self.assertEqual(sorted(os.listdir(self.home)), sorted(["etc", "data", *elsewhere] +
                                                                           (["zendra"] if zendra != ZENDRA else [])))
                    self.assertEqual(os.listdir(etc), ["config.yaml"])
                    with open(config) as f:
                        self.assertEqual(f.read(), text)
                    self.assertEqual(os.listdir(data), ["queue.lumo"])
                    self.assertEqual(os.stat(os.path.join(data, "queue.lumo")).st_uid, nobody.pw_uid)
            self.assertEqual(sorted(body["message"].split("|")[9] for body in receiver.bodies), ["SVC0", "SVC1"])
        finally:
            receiver.close()

    def test_hostile_memory(self):
        # Senders that hold huge unterminated frames, then large messages at
        # once, beside a well-behaved sender; the broker's peak resident
        # memory is read from /proc (VmHWM).
        receiver = Receiver(0)
        hook = receiver.server.server_address[1]
        config = os.path.join(self.home, "memory.yaml")
        with open(config, "w") as f:
            f.write(f"tcp:\n  host: 127.0.0.1\n  port: {self.tcp_port}\nsinks:\n  - type: webhook\n"
                    f"    url: http://127.0.0.1:{hook}/hl7\nworkers:\n  count: 2\n")
        budget = 256 << 20
        broker = self.start("--config", config, "--data-dir", os.path.join(self.home, "queue"))
        pid = broker.process.pid

        def peak():
            with open(f"/proc/{pid}/status") as f:
                return next(int(l.split()[1]) * 1024 for l in f if l.startswith("VmHWM:"))

        def small_sender(control_id):
            started = time.monotonic()
            answer = exchange(self.tcp_port, MESSAGE.format(id=control_id).rstrip("\r").encode())
            return "MSA|AA|" + control_id in answer.decode(errors="replace"), time.monotonic() - started

        held = [socket.create_connection(("127.0.0.1", self.tcp_port)) for _ in range(16)]
        writers = [threading.Thread(target=send_quietly, args=(s, b"\x0b" + b"x" * (63 << 20)), daemon=True)
                   for s in held]
        for w in writers:
            w.start()
        time.sleep(3)
        answered, took = small_sender("SMALL1")
        self.assertTrue(answered)
        self.assertLess(took, 5)
        held_peak = peak()
        for s in held:
            s.close()

        answers = []
        def large(i):
            text = f"MSH|^~\\&|A|B|||20240101||ORU^R01|BIG{i}|P|2.5\rOBX|1|ED|||".encode() + bytes([65 + i]) * 60_000_000
            answers.append(b"MSA|AA|BIG" in exchange(self.tcp_port, text))
        threads = [threading.Thread(target=large, args=(i,)) for i in range(4)]
        for t in threads:
            t.start()
        answered, took = small_sender("SMALL2")
        self.assertTrue(answered)
        for t in threads:
            t.join(timeout=120)
        self.assertEqual(answers, [True] * 4)
        wait_for(lambda: get_json(self.api_port, "/api/stats")["queue"]["completed"] == 6, 60, "deliveries")
        large_peak = peak()
        self.stop(broker)
        receiver.close()
        print(f"peak RSS: held frames {held_peak / 1e6:.0f} MB, 4 x 60 MB {large_peak / 1e6:.0f} MB;"
              f" budget {budget / 1e6:.0f} MB", file=sys.stderr)
        self.assertLess(held_peak, budget + 200_000_000)
        # The frames, the store of a large message and the workers' large
        # records all draw on the one budget, so whatever overlaps the
        # broker stays within it plus one frame beside its idle memory.
        self.assertLess(large_peak, budget + 200_000_000)


def send_quietly(sock, data):
    try:
        sock.sendall(data)
    except OSError:
        pass


def exchange(port, text):
    with socket.create_connection(("127.0.0.1", port)) as s:
        s.sendall(b"\x0b" + text + b"\x1c\r")
        answer = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                return answer
            answer += chunk


if __name__ == "__main__":
    ZENDRA = sys.argv[1]
    case = sys.argv[2]
    # The cases that check the database file with the engine's tool get it
    # as a third argument.
    LUMO_TOOL = sys.argv[3] if len(sys.argv) > 3 else None
    suite = unittest.TestSuite([ZendraTest(case)])
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    sys.exit(0 if result.wasSuccessful() else 1)
