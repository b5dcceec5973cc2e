"""The examples of the user documentation (docs/*.md), run against the real
`zendra` executable so that they cannot drift from the code.

- configuration.md: every YAML block that begins "# example: NAME" starts
  the broker (or, for "# example: refused "TEXT"", is refused with TEXT);
- webhooks.md: the HL7 block is sent over MLLP and the receiver must get
  exactly the JSON block, with the documented headers; the example
  receiver, on its port 7500, prints the message's first segment;
- mllp.md and folder-intake.md: the shell blocks are run as they stand
  (mllp.md's sends three messages, one per call of `mllp_send`);
- http-api.md: each "# answers NNN" comment and the curl call under it;
- metrics.md: the scrape configuration passes `promtool check config`;
- running.md: the service unit passes `systemd-analyze verify` (with
  ExecStart aimed at this build) and its TimeoutStopSec covers the broker's
  own stop bound; the start that keeps the process id and the backup that
  stops exactly that broker run as they stand (paths aimed at the test's
  folders) beside a second broker, which stays untouched, and a broker
  started on the copy delivers what was pending; run without its stop, the
  backup copies the running broker's file and `lumo-tool verify` ends it
  with status 2, leaving the copy as it was taken;
- every page: no code block finds a process by its name (pidof, pgrep,
  pkill, killall);
- releasing.md: the shell blocks make a key (without a password here),
  configure the build with the update settings (into a folder of the
  test's, without the web UI and the benchmarks; the build itself is left to
  the build stages), package this build's `zendra` with a stand-in
  `zendra-desktop`, sign it and write the manifest; the real updater (the
  test helper given as UPDATER_HELPER) then installs that release from a
  local server with the key as the build holds it.

Each broker runs in a fresh home folder; ports are chosen by the system and
put in place of 7700 and 7888.

Usage: docs_examples_test.py ZENDRA_EXECUTABLE DOCS_FOLDER [UPDATER_HELPER [LUMO_TOOL]]
"""

import base64
import ctypes
import functools
import http.server
import json
import os
import re
import shlex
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
DOCS = None
UPDATER_HELPER = None
LUMO_TOOL = None


def blocks(page, language):
    with open(os.path.join(DOCS, page)) as f:
        text = f.read()
    return re.findall(r"^```" + language + r"\n(.*?)^```", text, re.S | re.M)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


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


def get_json(port, path):
    with urllib.request.urlopen(f"http://127.0.0.1:{port}{path}", timeout=5) as answer:
        return json.loads(answer.read())


class Receiver:
    def __init__(self):
        self.requests = []
        receiver = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                receiver.requests.append((dict(self.headers), body))
                self.send_response(204)
                self.end_headers()

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class QuietFileHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


class DocsExamples(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="zendra-docs-")
        self.env = dict(os.environ, HOME=self.home, XDG_CONFIG_HOME=os.path.join(self.home, ".config"),
                        XDG_DATA_HOME=os.path.join(self.home, ".local", "share"),
                        XDG_CACHE_HOME=os.path.join(self.home, ".cache"), XDG_RUNTIME_DIR=self.home)
        self.tcp_port, self.api_port = free_port(), free_port()
        self.processes = []

    def tearDown(self):
        for p in self.processes:
            if p.poll() is None:
                p.kill()
                p.wait()
        shutil.rmtree(self.home, ignore_errors=True)

    def ports(self, text):
        return text.replace("7700", str(self.tcp_port)).replace("7888", str(self.api_port))

    def start(self, config_text, *extra):
        path = os.path.join(self.home, "config.yaml")
        with open(path, "w") as f:
            f.write(config_text)
        process = subprocess.Popen([ZENDRA, "--config", path, "--tcp-port", str(self.tcp_port), "--api-port",
                                    str(self.api_port), *extra], env=self.env, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, text=True)
        self.processes.append(process)
        wait_for(lambda: get_json(self.api_port, "/livez")["status"] == "healthy", 10, "/livez")
        return process

    def stop(self, process):
        process.send_signal(signal.SIGTERM)
        out, err = process.communicate(timeout=30)
        self.assertEqual(process.returncode, 0, err[-2000:])

    def test_configuration_examples(self):
        examples = [b for b in blocks("configuration.md", "yaml") if b.startswith("# example: ")]
        self.assertGreaterEqual(len(examples), 3)
        for example in examples:
            name = example.splitlines()[0][len("# example: "):]
            text = example.replace("/srv/zendra", os.path.join(self.home, "srv"))
            with self.subTest(example=name):
                refused = re.match(r'refused "(.*)"', name)
                if refused:
                    path = os.path.join(self.home, "refused.yaml")
                    with open(path, "w") as f:
                        f.write(text)
                    done = subprocess.run([ZENDRA, "--config", path], env=self.env, capture_output=True,
                                          text=True, timeout=30)
                    self.assertEqual(done.returncode, 1)
                    self.assertIn(refused.group(1), done.stderr)
                else:
                    self.stop(self.start(text, "--data-dir", os.path.join(self.home, "queue-" + name)))

    def test_delivery_mllp_folder_and_api_examples(self):
        receiver = Receiver()
        inbox = os.path.join(self.home, ".local", "share", "zendra", "data", "inbox")
        broker = self.start("tcp:\n  host: 127.0.0.1\nwatcher:\n  enabled: true\n"
                            f"  directory: \"{inbox}\"\nsinks:\n  - type: webhook\n"
                            f"    url: http://127.0.0.1:{receiver.port}/hl7-messages\n    secret: change-me\n"
                            "workers:\n  count: 1\n")
        try:
            # The webhook body, byte for byte.
            hl7 = blocks("webhooks.md", "hl7")[0].strip("\n").replace("\n", "\r")
            body = blocks("webhooks.md", "json")[0].strip("\n")
            with socket.create_connection(("127.0.0.1", self.tcp_port)) as s:
                s.sendall(b"\x0b" + hl7.encode() + b"\x1c\r")
                answer = s.recv(65536)
            self.assertIn(b"MSA|AA|MSG0001", answer)
            wait_for(lambda: len(receiver.requests) == 1, 20, "the delivery")
            headers, received = receiver.requests[0]
            self.assertEqual(received.decode(), body)
            self.assertEqual(headers.get("Content-Type"), "application/json")
            self.assertEqual(headers.get("Authorization"), "Bearer change-me")

            # The MLLP example as it stands.
            script = self.ports(blocks("mllp.md", "sh")[0])
            done = subprocess.run(["bash", "-euo", "pipefail", "-c", script], cwd=self.home, env=self.env,
                                  capture_output=True, text=True, timeout=60)
            self.assertEqual(done.returncode, 0, done.stderr)
            # One message per call, each acknowledged.
            for control_id in ("MSG0001", "MSG0002", "MSG0003"):
                self.assertIn(f"MSA|AA|{control_id}|", done.stdout)

            # The folder example: a file copied in and renamed.
            with open(os.path.join(self.home, "lab-result.hl7"), "w", newline="") as f:
                f.write(hl7.replace("MSG0001", "FILE0001"))
            done = subprocess.run(["bash", "-euo", "pipefail", "-c", blocks("folder-intake.md", "sh")[0]],
                                  cwd=self.home, env=self.env, capture_output=True, text=True, timeout=30)
            self.assertEqual(done.returncode, 0, done.stderr)
            wait_for(lambda: os.path.exists(os.path.join(inbox, "processed", "lab-result.hl7")), 10, "the file")
            wait_for(lambda: len(receiver.requests) == 5, 20, "five deliveries")

            # Every curl call answers what the page says.
            record = get_json(self.api_port, "/api/messages?limit=1")["messages"][0]["id"]
            calls = []
            for block in blocks("http-api.md", "sh"):
                lines = block.splitlines()
                for comment, command in zip(lines[::2], lines[1::2]):
                    expected = re.fullmatch(r"# answers (\d{3})", comment)
                    self.assertIsNotNone(expected, comment)
                    calls.append((int(expected.group(1)), self.ports(command).replace("{id}", record)))
            self.assertGreaterEqual(len(calls), 10)
            for status, command in calls:
                with self.subTest(command=command):
                    args = shlex.split(command)
                    self.assertEqual(args[0], "curl")
                    done = subprocess.run(args + ["-s", "-o", "/dev/null", "-w", "%{http_code}"],
                                          capture_output=True, text=True, timeout=30)
                    self.assertEqual(done.stdout, str(status), command)

            # Repeated Host and Origin headers, which curl does not send.
            for headers, status in (("Host: 127.0.0.1\r\nHost: evil.example", b" 400 "),
                                    ("Host: 127.0.0.1\r\nOrigin: zendra://localhost\r\nOrigin: http://evil.example",
                                     b" 403 ")):
                with socket.create_connection(("127.0.0.1", self.api_port)) as s:
                    s.sendall(f"DELETE /api/messages/{record} HTTP/1.1\r\n{headers}\r\n\r\n".encode())
                    self.assertIn(status, s.recv(65536).split(b"\r\n")[0] + b" ")
            self.stop(broker)
        finally:
            receiver.close()

    def test_override_examples(self):
        # configuration.md's examples of what an override replaces, sent
        # through a broker and read from the delivered copy.
        with open(os.path.join(DOCS, "configuration.md")) as f:
            page = " ".join(f.read().split())
        expected = {3: "ZENDRA^2.16.840.1.113883.19.4.6^ISO", 4: "CLINIC&1.2.3&ISO^X", 5: "^A^B"}
        for text in ("`LAB^2.16.840.1.113883.19.4.6^ISO` into `ZENDRA^2.16.840.1.113883.19.4.6^ISO`",
                     "`HOSP&1.2.3&ISO^X` into `CLINIC&1.2.3&ISO^X`", "`EHR^A^B` into `^A^B`", "`20240101120000^S`"):
            self.assertIn(text, page)
        receiver = Receiver()
        broker = self.start("tcp:\n  host: 127.0.0.1\nmsh_overrides:\n  sending_application: \"ZENDRA\"\n"
                            "  sending_facility: \"CLINIC\"\n  receiving_application: \"\"\n"
                            "  regenerate_timestamp: true\nsinks:\n  - type: webhook\n"
                            f"    url: http://127.0.0.1:{receiver.port}/hl7\n",
                            "--data-dir", os.path.join(self.home, "queue-overrides"))
        try:
            sent = ("MSH|^~\\&|LAB^2.16.840.1.113883.19.4.6^ISO|HOSP&1.2.3&ISO^X|EHR^A^B|HOSP|20240101120000^S||"
                    "ORU^R01|OVR1|P|2.5\rPID|1")
            with socket.create_connection(("127.0.0.1", self.tcp_port)) as s:
                s.sendall(b"\x0b" + sent.encode() + b"\x1c\r")
                self.assertIn(b"MSA|AA|OVR1|", s.recv(65536))
            wait_for(lambda: len(receiver.requests) == 1, 20, "the delivery")
            # Split on "|", the header's element n - 1 is MSH-n (MSH-1 is the separator itself).
            header = json.loads(receiver.requests[0][1])["message"].split("\r")[0].split("|")
            for field, value in expected.items():
                self.assertEqual(header[field - 1], value, field)
            self.assertRegex(header[7 - 1], r"^\d{14}\^S$")
            self.assertNotEqual(header[7 - 1], "20240101120000^S")
            self.stop(broker)
        finally:
            receiver.close()

    def test_webhook_receiver_example(self):
        # The page's receiver on its own port 7500, fed by the smallest
        # configuration of configuration.md, which delivers there.
        receiver = subprocess.Popen([sys.executable, "-u", "-c", blocks("webhooks.md", "python")[0]],
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.processes.append(receiver)

        def listening():
            with socket.create_connection(("127.0.0.1", 7500), timeout=1):
                return True

        wait_for(listening, 10, "the example receiver")
        minimal = next(b for b in blocks("configuration.md", "yaml") if b.startswith("# example: minimal"))
        broker = self.start(minimal, "--data-dir", os.path.join(self.home, "queue-receiver"))
        hl7 = blocks("webhooks.md", "hl7")[0].strip("\n").replace("\n", "\r")
        with socket.create_connection(("127.0.0.1", self.tcp_port)) as s:
            s.sendall(b"\x0b" + hl7.encode() + b"\x1c\r")
            self.assertIn(b"MSA|AA|MSG0001", s.recv(65536))
        wait_for(lambda: get_json(self.api_port, "/api/stats")["queue"]["completed"] == 1, 20, "the delivery")
        self.stop(broker)
        receiver.kill()
        out, _ = receiver.communicate(timeout=10)
        self.assertEqual(out, hl7.split("\r")[0] + "\n")

    def block_starting(self, page, language, first_line):
        found = [b for b in blocks(page, language) if b.startswith(first_line + "\n")]
        self.assertEqual(len(found), 1, f"{page}: one {language} block beginning {first_line!r}")
        return found[0]

    def test_no_recipe_finds_a_process_by_name(self):
        # On a shared host a name matches other users' brokers too.
        for page in sorted(os.listdir(DOCS)):
            if not page.endswith(".md"):
                continue
            with open(os.path.join(DOCS, page)) as f:
                code = re.findall(r"^```\w*\n(.*?)^```", f.read(), re.S | re.M)
            for block in code:
                with self.subTest(page=page):
                    self.assertIsNone(re.search(r"\b(pidof|pgrep|pkill|killall)\b", block), block)

    def test_systemd_unit(self):
        # running.md's unit passes `systemd-analyze verify` with ExecStart
        # aimed at this build's broker, and its stop limit covers the
        # broker's own bound, read from the code that sets it.
        analyze = shutil.which("systemd-analyze")
        if not analyze:
            self.skipTest("systemd-analyze is not installed")
        unit = self.block_starting("running.md", "ini", "# /etc/systemd/system/zendra.service")
        settings = {}
        for line in unit.splitlines():
            if "=" in line and not line.startswith("#"):
                key, value = line.split("=", 1)
                settings.setdefault(key, value)
        self.assertTrue("User" in settings or settings.get("DynamicUser") == "yes", settings)
        self.assertEqual(settings["StateDirectory"], "zendra")
        self.assertEqual(settings["Restart"], "on-failure")
        self.assertIn(settings.get("KillSignal", "SIGTERM"), ("SIGTERM", "TERM", "15"))
        exec_start = shlex.split(settings["ExecStart"])
        self.assertEqual(exec_start[0], "/usr/local/bin/zendra")
        self.assertEqual(exec_start[exec_start.index("--config") + 1], "/etc/zendra/config.yaml")
        self.assertEqual(exec_start[exec_start.index("--data-dir") + 1], "/var/lib/zendra")

        source = os.path.dirname(os.path.abspath(DOCS))
        with open(os.path.join(source, "app", "include", "app", "hosting", "embedded_service.hpp")) as f:
            timings = f.read()
        with open(os.path.join(source, "app", "src", "hosting", "zendra_main.cpp")) as f:
            main = f.read()
        stop = int(re.search(r"\bstop_limit\{([\d']+)\}", timings).group(1).replace("'", ""))
        parts = int(re.search(r"\bparts_stop_limit\{([\d']+)\}", timings).group(1).replace("'", ""))
        grace = int(re.search(r"kStartInterruptGrace\{(\d+)\}", main).group(1))
        bound = (stop + parts) / 1000 + grace
        self.assertEqual(bound, 45, "running.md states the stop bound as about 45 s")
        self.assertGreater(int(settings["TimeoutStopSec"]), bound)

        units = os.path.join(self.home, "units")
        os.mkdir(units)

        def verify(text):
            path = os.path.join(units, "zendra.service")
            with open(path, "w") as f:
                f.write(text.replace("/usr/local/bin/zendra", os.path.realpath(ZENDRA)))
            done = subprocess.run([analyze, "verify", "--man=no", path], capture_output=True, text=True,
                                  timeout=60)
            # Warnings about other units of this machine are not ours.
            ours = [l for l in (done.stdout + done.stderr).splitlines() if "zendra.service" in l]
            return done.returncode == 0 and not ours, done.stdout + done.stderr

        ok, output = verify(unit)
        self.assertTrue(ok, output)
        # The check itself catches a broken unit: a misspelt key, a missing
        # program.
        for broken in (unit.replace("TimeoutStopSec=", "TimeoutStopSecs="),
                       unit.replace("/usr/local/bin/zendra", "/nonexistent/zendra")):
            self.assertFalse(verify(broken)[0], broken)

    def test_backup_and_restore_recipe(self):
        # running.md's recipe for a broker started by hand, run as it stands
        # (paths aimed at the test's folders) beside a second broker of the
        # same program that must stay untouched. The copy must pass
        # `lumo-tool verify`, and a broker started on it delivers what was
        # still pending. Without its stop, the recipe copies the file of the
        # running broker, and `lumo-tool verify` ends it with status 2.
        if not LUMO_TOOL:
            self.skipTest("no lumo-tool was given")
        srv = os.path.join(self.home, "srv")
        backup = os.path.join(self.home, "backup")
        os.mkdir(srv, 0o700)
        os.mkdir(backup, 0o700)

        def aimed(script):
            return (script.replace("/usr/local/bin/zendra", os.path.realpath(ZENDRA))
                    .replace("/srv/zendra", srv).replace("/backup/", backup + "/")
                    .replace("lumo-tool ", shlex.quote(LUMO_TOOL) + " "))

        def run(script):
            return subprocess.run(["bash", "-euo", "pipefail", "-c", aimed(script)], env=self.env,
                                  capture_output=True, text=True, timeout=60)

        # The other broker: its own folders and ports, one message delivered.
        receiver = Receiver()
        self.addCleanup(receiver.close)
        other_tcp, other_api = free_port(), free_port()
        other_dir = os.path.join(self.home, "other")
        other_config = os.path.join(self.home, "other.yaml")
        with open(other_config, "w") as f:
            f.write(f"tcp:\n  host: 127.0.0.1\n  port: {other_tcp}\napi:\n  port: {other_api}\nsinks:\n"
                    f"  - type: webhook\n    url: http://127.0.0.1:{receiver.port}/other\n")
        other = subprocess.Popen([ZENDRA, "--config", other_config, "--data-dir", other_dir], env=self.env,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.processes.append(other)
        wait_for(lambda: get_json(other_api, "/livez")["status"] == "healthy", 10, "the other broker")
        hl7 = blocks("webhooks.md", "hl7")[0].strip("\n").replace("\n", "\r")

        def send(port, control_id):
            with socket.create_connection(("127.0.0.1", port)) as s:
                s.sendall(b"\x0b" + hl7.replace("MSG0001", control_id).encode() + b"\x1c\r")
                self.assertIn(b"MSA|AA|" + control_id.encode(), s.recv(65536))

        send(other_tcp, "OTHER1")
        wait_for(lambda: get_json(other_api, "/api/stats")["queue"]["completed"] == 1, 20, "the other delivery")
        other_file = os.path.join(other_dir, "queue.lumo")
        with open(other_file, "rb") as f:
            other_bytes = f.read()

        # This broker, started as the page says. One worker, held by a
        # webhook that never answers (3 s limit): the first message is being
        # delivered at the stop, the second is still Pending.
        silent = socket.socket()
        silent.bind(("127.0.0.1", 0))
        silent.listen(4)
        self.addCleanup(silent.close)
        with open(os.path.join(srv, "config.yaml"), "w") as f:
            f.write(f"tcp:\n  host: 127.0.0.1\n  port: {self.tcp_port}\napi:\n  port: {self.api_port}\n"
                    f"workers:\n  count: 1\nsinks:\n  - type: webhook\n"
                    f"    url: http://127.0.0.1:{silent.getsockname()[1]}/held\n    timeout: 3\n")
        # The started broker outlives the shell that started it; as the
        # subreaper the test inherits it and reaps it when it ends, as an
        # operator's shell or init would.
        ctypes.CDLL(None, use_errno=True).prctl(36, 1, 0, 0, 0)  # PR_SET_CHILD_SUBREAPER
        start = self.block_starting("running.md", "sh", "# start the broker and keep its process id")
        done = run(start)
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(os.path.join(srv, "zendra.pid")) as f:
            pid = int(f.read())
        ended = {}
        reaper = threading.Thread(target=lambda: ended.setdefault("status", os.waitpid(pid, 0)[1]))
        reaper.start()
        self.addCleanup(lambda: reaper.is_alive() and os.kill(pid, signal.SIGKILL))
        wait_for(lambda: get_json(self.api_port, "/livez")["status"] == "healthy", 10, "the started broker")
        send(self.tcp_port, "HELD1")
        wait_for(lambda: get_json(self.api_port, "/api/stats")["queue"]["processing"] == 1, 10, "HELD1 in flight")
        send(self.tcp_port, "PENDING1")
        self.assertEqual(get_json(self.api_port, "/api/stats")["queue"]["pending"], 1)

        recipe = self.block_starting("running.md", "sh", "# back up the broker started above")
        stop_lines = [l for l in recipe.splitlines() if l.startswith(("kill -TERM", "tail --pid"))]
        self.assertEqual(len(stop_lines), 2, recipe)
        unstopped = "\n".join(l for l in recipe.splitlines() if l not in stop_lines) + "\n"
        early = run(unstopped)
        self.assertEqual(early.returncode, 2, early.stdout + early.stderr)
        self.assertEqual(early.stderr, "the file was not closed cleanly: it needs a repair; a copy taken while a "
                                       "broker held the file may miss its last messages\n")
        self.assertEqual(get_json(self.api_port, "/livez")["status"], "healthy")
        early_copies = sorted(os.listdir(backup))
        self.assertEqual([c.split("-")[0] for c in early_copies], ["config", "queue"], early_copies)
        # The copy was left as it was taken: still marked in use.
        again = subprocess.run([LUMO_TOOL, "verify", os.path.join(backup, early_copies[1])], env=self.env,
                               capture_output=True, text=True, timeout=60)
        self.assertEqual(again.returncode, 2, again.stderr)
        for name in early_copies:
            os.remove(os.path.join(backup, name))

        done = run(recipe)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertIn("checksums match", done.stdout)
        # A copy of a file that was closed cleanly needs no repair.
        self.assertNotIn("needs a repair", done.stderr)
        reaper.join(30)
        self.assertFalse(reaper.is_alive(), "the recipe ended before its broker")
        self.assertEqual(ended["status"], 0, "the broker's orderly stop")

        # The other broker was not touched.
        self.assertIsNone(other.poll())
        self.assertEqual(get_json(other_api, "/livez")["status"], "healthy")
        with open(other_file, "rb") as f:
            self.assertEqual(f.read(), other_bytes)

        copies = sorted(os.listdir(backup))
        self.assertEqual([c.split("-")[0] for c in copies], ["config", "queue"], copies)
        # A stale id is refused before anything is ended: the broker it
        # named is gone.
        refused = run(recipe)
        self.assertNotEqual(refused.returncode, 0)
        self.assertEqual(sorted(os.listdir(backup)), copies)

        # Restored, the copy delivers what was pending.
        restored = os.path.join(self.home, "restored")
        os.mkdir(restored)
        shutil.copy(os.path.join(backup, copies[1]), os.path.join(restored, "queue.lumo"))
        broker = self.start(f"tcp:\n  host: 127.0.0.1\nsinks:\n  - type: webhook\n"
                            f"    url: http://127.0.0.1:{receiver.port}/restored\n", "--data-dir", restored)
        wait_for(lambda: any(b"PENDING1" in body for _, body in receiver.requests), 20, "the pending message")
        self.assertEqual(get_json(self.api_port, "/api/messages")["total"], 2)
        self.stop(broker)
        self.stop(other)

    def test_release_procedure(self):
        if not UPDATER_HELPER:
            self.skipTest("no updater test helper was given")
        for tool in ("minisign", "jq", "cmake", "tar"):
            if not shutil.which(tool):
                self.skipTest(f"{tool} is not installed")
        work = os.path.join(self.home, "release")
        os.mkdir(work)

        def run(script):
            done = subprocess.run(["bash", "-euo", "pipefail", "-c", script], cwd=work, env=self.env,
                                  capture_output=True, text=True, timeout=240)
            self.assertEqual(done.returncode, 0, script + "\n" + done.stdout[-2000:] + done.stderr[-2000:])

        key, build, package, sign, manifest = blocks("releasing.md", "sh")
        # A key of the test's own, without a password, so that signing asks
        # for none.
        self.assertEqual(key.strip(), "minisign -G -p release.pub -s release.key")
        run(key.replace("minisign -G", "minisign -G -W"))

        # The build settings: the configuration step, whose settings must
        # reach the generated context; the build command is the last line.
        configure, build_command = build.replace("\\\n", " ").strip().splitlines()
        self.assertEqual(build_command, "cmake --build build/release --target zendra-desktop zendra-broker")
        build_dir = os.path.join(self.home, "build-release")
        configure = configure.replace("-S .", "-S " + shlex.quote(os.path.dirname(os.path.abspath(DOCS))))
        run(configure.replace("-B build/release", "-B " + build_dir) + " -DZENDRA_UI=OFF -DZENDRA_BENCH=OFF")
        with open(os.path.join(build_dir, "context", "generated", "build_settings.hpp")) as f:
            settings = dict(re.findall(r'(kUpdater\w+) = "([^"]*)"', f.read()))
        with open(os.path.join(work, "release.pub"), "rb") as f:
            self.assertEqual(settings["kUpdaterPubkey"], base64.b64encode(f.read()).decode())
        endpoint = settings["kUpdaterEndpoint"]
        self.assertEqual(endpoint, "https://downloads.example.org/zendraapp/desktop/{{target}}_{{arch}}/latest.json")

        # The package, of this build's broker and a stand-in desktop program.
        bin_dir = os.path.join(work, "build", "release", "bin")
        os.makedirs(bin_dir)
        shutil.copy(ZENDRA, os.path.join(bin_dir, "zendra"))
        with open(os.path.join(bin_dir, "zendra-desktop"), "w") as f:
            f.write("#!/bin/sh\necho zendra-desktop 0.2.0\n")
        os.chmod(os.path.join(bin_dir, "zendra-desktop"), 0o755)
        run(package)
        run(sign)

        # The download host, on a local server.
        served = os.path.join(self.home, "served")
        release_dir = os.path.join(served, "zendraapp", "desktop", "linux_x86_64")
        os.makedirs(release_dir)
        handler = functools.partial(QuietFileHandler, directory=served)
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        host = f"http://127.0.0.1:{server.server_address[1]}"
        try:
            run(manifest.replace("https://downloads.example.org", host))
            for name in ("zendra-0.2.0.tar", "latest.json"):
                shutil.move(os.path.join(work, name), release_dir)

            # The running 0.1.0 installs it into its folder.
            install = os.path.join(self.home, "installed")
            os.mkdir(install)
            for name in ("zendra-desktop", "zendra"):
                with open(os.path.join(install, name), "w") as f:
                    f.write("#!/bin/sh\necho 0.1.0\n")
                os.chmod(os.path.join(install, name), 0o755)
            done = subprocess.run([UPDATER_HELPER, settings["kUpdaterPubkey"],
                                   endpoint.replace("https://downloads.example.org", host), install],
                                  env=self.env, capture_output=True, text=True, timeout=60)
            self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
            self.assertEqual(done.stdout, "offered 0.2.0\ninstalled\n")
        finally:
            server.shutdown()
            server.server_close()
        self.assertEqual(sorted(os.listdir(install)), ["zendra", "zendra-desktop"])
        with open(ZENDRA, "rb") as a, open(os.path.join(install, "zendra"), "rb") as b:
            self.assertEqual(a.read(), b.read())
        done = subprocess.run([os.path.join(install, "zendra-desktop")], capture_output=True, text=True, timeout=10)
        self.assertEqual(done.stdout, "zendra-desktop 0.2.0\n")
        done = subprocess.run([os.path.join(install, "zendra"), "--help"], env=self.env, capture_output=True,
                              text=True, timeout=30)
        self.assertEqual(done.returncode, 0, done.stderr)

    def test_scrape_configuration(self):
        promtool = shutil.which("promtool")
        if not promtool:
            self.skipTest("promtool is not installed")
        path = os.path.join(self.home, "prometheus.yml")
        with open(path, "w") as f:
            f.write(blocks("metrics.md", "yaml")[0])
        done = subprocess.run([promtool, "check", "config", path], capture_output=True, text=True, timeout=30)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)


if __name__ == "__main__":
    ZENDRA = sys.argv[1]
    DOCS = sys.argv[2]
    UPDATER_HELPER = sys.argv[3] if len(sys.argv) > 3 else None
    LUMO_TOOL = sys.argv[4] if len(sys.argv) > 4 else None
    suite = unittest.TestLoader().loadTestsFromTestCase(DocsExamples)
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    sys.exit(0 if result.wasSuccessful() else 1)
