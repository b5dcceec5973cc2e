"""A W3C WebDriver client over urllib, for Debian's WebKitWebDriver: a
session's calls, the page's bridge (`window.__ZENDRA__.invoke`), scripts,
and real clicks on the page's buttons."""

import json
import urllib.error
import urllib.request

from .checks import fail, wait_until


class WebDriverError(Exception):
    def __init__(self, error, message):
        super().__init__(f"{error}: {message}")
        self.error = error


class Session:
    def __init__(self, port, session_id):
        self.base = f"http://127.0.0.1:{port}/session/{session_id}"

    def call(self, method, path, body=None, timeout=60):
        return webdriver_call(self.base + path, method, body, timeout)

    def invoke(self, command, args=None):
        """window.__ZENDRA__.invoke in the page: ("ok", value) or ("error", text)."""
        script = ("const done = arguments[arguments.length - 1];"
                  "window.__ZENDRA__.invoke(arguments[0], arguments[1])"
                  ".then(v => done(['ok', v]), e => done(['error', e]));")
        reply = self.call("POST", "/execute/async", {"script": script, "args": [command, args or {}]})
        return [reply[0], reply[1]]

    def run_async(self, body):
        return self.call("POST", "/execute/async", {"script": "const done = arguments[arguments.length - 1];" + body,
                                                    "args": []})

    def run(self, body, args=None):
        return self.call("POST", "/execute/sync", {"script": body, "args": args or []})

    def wait_for_bridge(self):
        wait_until(lambda: self.run("return document.readyState === 'complete' && !!window.__ZENDRA__;"), 30,
                   "the page and its bridge")


def webdriver_call(url, method, body=None, timeout=60):
    data = json.dumps(body).encode() if body is not None else None
    request = urllib.request.Request(url, data=data, method=method, headers={"Content-Type": "application/json"})
    try:
        with urllib.request.urlopen(request, timeout=timeout) as reply:
            return json.loads(reply.read())["value"]
    except urllib.error.HTTPError as error:
        value = json.loads(error.read()).get("value", {})
        raise WebDriverError(value.get("error"), value.get("message")) from None



def click_button(session, text, within="", condition=""):
    """A real click (WebDriver's element click) on the last visible button
    with this text, below `within` and meeting the XPath `condition`."""
    xpath = f"{within}//button[normalize-space()='{text}']{condition}"
    element = wait_until(lambda: (lambda found: found[-1] if found else None)(
        session.call("POST", "/elements", {"using": "xpath", "value": xpath})), 15, f"the button {text!r}")
    element_id = next(iter(element.values()))

    def clicked():
        # A closing dialog's overlay or a notice may still lie over the
        # button for a moment; a person would click again too.
        try:
            session.call("POST", f"/element/{element_id}/click", {})
            return True
        except WebDriverError as error:
            if error.error != "element click intercepted":
                raise
            return False

    wait_until(clicked, 10, f"a click on {text!r} that is not intercepted", pause=0.3)


def open_dialog(session, opener, button):
    """Clicks `opener` until a dialog with `button` is open. A click that
    lands just as an earlier dialog finishes closing can open nothing; a
    person would click again too."""
    xpath = f"//*[@role='alertdialog']//button[normalize-space()='{button}']"
    for attempt in range(3):
        click_button(session, opener, condition="[not(ancestor::*[@role='alertdialog'])]")
        try:
            wait_until(lambda: session.call("POST", "/elements", {"using": "xpath", "value": xpath}), 5,
                       f"the dialog with {button!r}")
            return
        except AssertionError:
            print(f"a click on {opener!r} opened no dialog (attempt {attempt + 1})")
    fail(f"no dialog with {button!r} after three clicks on {opener!r}")


def page_text(session):
    return session.run("return document.body ? document.body.innerText : '';")

