"""What a case expects: a failure is an AssertionError with the text."""

import subprocess
import time


def fail(text):
    raise AssertionError(text)


def expect_eq(actual, expected, what):
    if actual != expected:
        fail(f"{what}: expected {expected!r}, got {actual!r}")


def wait_until(predicate, limit, what, pause=0.1):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(pause)
    fail(f"timed out after {limit} s waiting for {what}")


def expect_exit(process, code, limit, what):
    try:
        actual = process.wait(timeout=limit)
    except subprocess.TimeoutExpired:
        fail(f"{what}: still running after {limit} s")
    expect_eq(actual, code, f"{what}: exit code")
