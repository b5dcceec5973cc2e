"""The loopback: a free port, plain HTTP GETs, and the broker's addresses
(its liveness on 7888, its queue's totals, HL7 messages through MLLP on
7700)."""

import json
import socket
import urllib.error
import urllib.request

from .checks import fail


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def http_get(url, timeout=2.0):
    try:
        with urllib.request.urlopen(url, timeout=timeout) as reply:
            return reply.status, reply.read().decode()
    except (OSError, urllib.error.URLError):
        return None, ""


def broker_healthy():
    status, body = http_get("http://127.0.0.1:7888/livez")
    return status == 200 and '"healthy"' in body


def queue_total():
    status, body = http_get("http://127.0.0.1:7888/api/stats")
    if status != 200:
        return None
    return sum(json.loads(body)["queue"].values())


def send_hl7(control_id):
    send_mllp("MSH|^~\\&|LAB|HOSP|EHR|HOSP|20240101120000||ORU^R01|" + control_id +
              "|P|2.5\rPID|1||" + control_id + "^^^HOSP||DOE^JANE\r")


def send_mllp(message):
    """One HL7 message (segments ended by CR) through MLLP on 7700; fails
    unless it is acknowledged AA."""
    with socket.create_connection(("127.0.0.1", 7700), timeout=10) as s:
        s.sendall(b"\x0b" + message.encode() + b"\x1c\x0d")
        reply = b""
        while not reply.endswith(b"\x1c\x0d"):
            chunk = s.recv(4096)
            if not chunk:
                break
            reply += chunk
    if b"MSA|AA" not in reply:
        fail(f"no AA acknowledgement for {message.split(chr(13))[0]!r}: {reply!r}")
