"""The X server as a user meets it: the few Xlib calls the cases need
(through ctypes over libX11 and libXtst: top-level windows by title, the
window manager's close request, keys), the clipboard (read back by xclip)
and a window's pixels (read back by ImageMagick's import)."""

import ctypes
import ctypes.util
import re
import shutil
import subprocess
import time

from .checks import fail, wait_until


class XClientMessageEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]


class XEvent(ctypes.Union):
    _fields_ = [("xclient", XClientMessageEvent), ("pad", ctypes.c_long * 24)]


class XWindowAttributes(ctypes.Structure):
    _fields_ = [("x", ctypes.c_int), ("y", ctypes.c_int), ("width", ctypes.c_int), ("height", ctypes.c_int),
                ("border_width", ctypes.c_int), ("depth", ctypes.c_int), ("visual", ctypes.c_void_p),
                ("root", ctypes.c_ulong), ("class", ctypes.c_int), ("bit_gravity", ctypes.c_int),
                ("win_gravity", ctypes.c_int), ("backing_store", ctypes.c_int), ("backing_planes", ctypes.c_ulong),
                ("backing_pixel", ctypes.c_ulong), ("save_under", ctypes.c_int), ("colormap", ctypes.c_ulong),
                ("map_installed", ctypes.c_int), ("map_state", ctypes.c_int), ("all_event_masks", ctypes.c_long),
                ("your_event_mask", ctypes.c_long), ("do_not_propagate_mask", ctypes.c_long),
                ("override_redirect", ctypes.c_int), ("screen", ctypes.c_void_p)]


class XImage(ctypes.Structure):
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int), ("format", ctypes.c_int),
                ("data", ctypes.POINTER(ctypes.c_ubyte)), ("byte_order", ctypes.c_int), ("bitmap_unit", ctypes.c_int),
                ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int), ("depth", ctypes.c_int),
                ("bytes_per_line", ctypes.c_int), ("bits_per_pixel", ctypes.c_int)]


# Xlib's default error handler ends the process. A window that goes away
# while the window list is read (a dialog closing) gives BadWindow for it,
# which only means "gone"; the calls that met it report failure and are
# skipped. Kept at module level: the callback must outlive every display.
X_ERROR_HANDLER = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)
IGNORE_X_ERRORS = X_ERROR_HANDLER(lambda display, event: 0)


class X11:
    """The few Xlib calls the cases need: find top-level windows by title,
    send the close request a window manager sends, type keys."""

    def __init__(self):
        self.x = ctypes.CDLL(ctypes.util.find_library("X11"))
        self.xtst = ctypes.CDLL(ctypes.util.find_library("Xtst"))
        self.x.XOpenDisplay.restype = ctypes.c_void_p
        self.x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.x.XDefaultRootWindow.restype = ctypes.c_ulong
        self.x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        self.x.XInternAtom.restype = ctypes.c_ulong
        self.x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        self.x.XQueryTree.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong),
                                      ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.POINTER(ctypes.c_ulong)),
                                      ctypes.POINTER(ctypes.c_uint)]
        self.x.XFetchName.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_char_p)]
        self.x.XGetWindowAttributes.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(XWindowAttributes)]
        self.x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                                      ctypes.POINTER(XEvent)]
        self.x.XFlush.argtypes = [ctypes.c_void_p]
        self.x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        self.x.XFree.argtypes = [ctypes.c_void_p]
        self.x.XSetInputFocus.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_ulong]
        self.x.XRaiseWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        self.x.XUnmapWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        self.x.XGetInputFocus.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_ulong),
                                          ctypes.POINTER(ctypes.c_int)]
        self.x.XStringToKeysym.restype = ctypes.c_ulong
        self.x.XStringToKeysym.argtypes = [ctypes.c_char_p]
        self.x.XKeysymToKeycode.restype = ctypes.c_ubyte
        self.x.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        self.x.XWarpPointer.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
                                        ctypes.c_uint, ctypes.c_uint, ctypes.c_int, ctypes.c_int]
        self.x.XGetImage.restype = ctypes.POINTER(XImage)
        self.x.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                                     ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
        self.xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
        self.x.XSetErrorHandler.argtypes = [X_ERROR_HANDLER]
        self.x.XSetErrorHandler(IGNORE_X_ERRORS)
        self.dpy = self.x.XOpenDisplay(None)
        if not self.dpy:
            fail("cannot open the X display")
        self.root = self.x.XDefaultRootWindow(self.dpy)

    def toplevels(self):
        """(window, title, width, height) of every mapped child of the root."""
        root_ret, parent_ret = ctypes.c_ulong(), ctypes.c_ulong()
        children, count = ctypes.POINTER(ctypes.c_ulong)(), ctypes.c_uint()
        self.x.XSync(self.dpy, 0)
        if not self.x.XQueryTree(self.dpy, self.root, ctypes.byref(root_ret), ctypes.byref(parent_ret),
                                 ctypes.byref(children), ctypes.byref(count)):
            return []
        found = []
        for i in range(count.value):
            window = children[i]
            attributes = XWindowAttributes()
            if not self.x.XGetWindowAttributes(self.dpy, window, ctypes.byref(attributes)):
                continue
            if attributes.map_state != 2:  # IsViewable
                continue
            name = ctypes.c_char_p()
            title = None
            if self.x.XFetchName(self.dpy, window, ctypes.byref(name)) and name.value is not None:
                title = name.value.decode("utf-8", "replace")
                self.x.XFree(name)
            found.append((window, title, attributes.width, attributes.height))
        if children:
            self.x.XFree(children)
        return found

    def windows_titled(self, title):
        return [w for w in self.toplevels() if w[1] == title]

    def geometry(self, window):
        """(x, y, width, height) of a top-level window on the screen (without a
        window manager its position is its own)."""
        attributes = XWindowAttributes()
        if not self.x.XGetWindowAttributes(self.dpy, window, ctypes.byref(attributes)):
            fail(f"no attributes for window {window}")
        return attributes.x, attributes.y, attributes.width, attributes.height

    def screen_rgb(self, area):
        """The screen's pixels in `area` (x, y, width, height) as 8-bit RGB, as
        drawn now (menus and dialogs above a window included)."""
        x, y, width, height = area
        image = self.x.XGetImage(self.dpy, self.root, x, y, width, height, 0xFFFFFFFF, 2)  # AllPlanes, ZPixmap
        if not image:
            fail(f"cannot read the screen at {area}")
        try:
            line, bits = image.contents.bytes_per_line, image.contents.bits_per_pixel
            if bits != 32 or image.contents.byte_order != 0:  # LSBFirst: B, G, R, pad
                fail(f"a screen of {bits} bits per pixel in byte order {image.contents.byte_order} is not read here")
            raw = ctypes.string_at(image.contents.data, line * height)
        finally:
            self.x.XFree(image.contents.data)
            self.x.XFree(image)
        rgb = bytearray(width * height * 3)
        for row in range(height):
            pixels = raw[row * line:row * line + width * 4]
            out = row * width * 3
            rgb[out:out + width * 3:3] = pixels[2::4]
            rgb[out + 1:out + width * 3:3] = pixels[1::4]
            rgb[out + 2:out + width * 3:3] = pixels[0::4]
        return bytes(rgb)

    def move_pointer(self, x, y):
        """Puts the mouse pointer at (x, y) of the screen, where it hovers over nothing of ours."""
        self.x.XWarpPointer(self.dpy, 0, self.root, 0, 0, 0, 0, x, y)
        self.x.XSync(self.dpy, 0)

    def hide(self, window):
        """Unmaps `window`, as a window manager does when it is minimised or hidden."""
        self.x.XUnmapWindow(self.dpy, window)
        self.x.XSync(self.dpy, 0)

    def focused(self):
        window, revert = ctypes.c_ulong(), ctypes.c_int()
        self.x.XGetInputFocus(self.dpy, ctypes.byref(window), ctypes.byref(revert))
        return window.value

    def request_close(self, window):
        """The WM_DELETE_WINDOW message a window manager sends for the close button."""
        event = XEvent()
        event.xclient.type = 33  # ClientMessage
        event.xclient.window = window
        event.xclient.message_type = self.x.XInternAtom(self.dpy, b"WM_PROTOCOLS", 0)
        event.xclient.format = 32
        event.xclient.data[0] = self.x.XInternAtom(self.dpy, b"WM_DELETE_WINDOW", 0)
        event.xclient.data[1] = 0  # CurrentTime
        self.x.XSendEvent(self.dpy, window, 0, 0, ctypes.byref(event))
        self.x.XFlush(self.dpy)

    def press_alt(self, window, letter):
        """Focuses `window` and types Alt+letter (a dialog button's mnemonic)."""
        self.x.XRaiseWindow(self.dpy, window)
        self.x.XSetInputFocus(self.dpy, window, 2, 0)  # RevertToParent, CurrentTime
        self.x.XSync(self.dpy, 0)
        time.sleep(0.3)
        alt = self.x.XKeysymToKeycode(self.dpy, self.x.XStringToKeysym(b"Alt_L"))
        key = self.x.XKeysymToKeycode(self.dpy, self.x.XStringToKeysym(letter.encode()))
        for code, down in ((alt, 1), (key, 1), (key, 0), (alt, 0)):
            self.xtst.XTestFakeKeyEvent(self.dpy, code, down, 0)
            self.x.XSync(self.dpy, 0)
            time.sleep(0.05)


def press(x11, window, *keys):
    """Focuses `window` and types each key; a tuple is a chord (modifier first)."""
    x = x11.x
    x.XRaiseWindow(x11.dpy, window)
    x.XSetInputFocus(x11.dpy, window, 2, 0)
    x.XSync(x11.dpy, 0)
    time.sleep(0.3)
    for key in keys:
        chord = key if isinstance(key, tuple) else (key,)
        codes = [x.XKeysymToKeycode(x11.dpy, x.XStringToKeysym(k.encode())) for k in chord]
        for code in codes:
            x11.xtst.XTestFakeKeyEvent(x11.dpy, code, 1, 0)
            x.XSync(x11.dpy, 0)
            time.sleep(0.05)
        for code in reversed(codes):
            x11.xtst.XTestFakeKeyEvent(x11.dpy, code, 0, 0)
            x.XSync(x11.dpy, 0)
            time.sleep(0.05)
        time.sleep(0.25)


def clipboard():
    done = subprocess.run(["xclip", "-o", "-selection", "clipboard"], capture_output=True, timeout=10)
    return done.stdout.decode("utf-8", "replace") if done.returncode == 0 else None


def window_pixels(window, crop):
    """The pixels of `crop` (x, y, width, height) of an X window as ImageMagick's
    import reads them, or None without ImageMagick."""
    if not shutil.which("import"):
        return None
    x, y, width, height = crop
    done = subprocess.run(["import", "-window", str(window), "-crop", f"{width}x{height}+{x}+{y}", "+repage",
                           "-depth", "8", "ppm:-"], capture_output=True, timeout=30)
    return done.stdout if done.returncode == 0 else None


def drawn(pixels):
    """Whether an 8-bit binary PPM picture holds more than one colour."""
    if not pixels:
        return False
    header = re.match(rb"P6\s+\d+\s+\d+\s+\d+\s", pixels)
    if not header:
        return False
    body = pixels[header.end():]
    return any(body[i:i + 3] != body[:3] for i in range(0, len(body), 3))


def main_window(x11):
    return wait_until(lambda: x11.windows_titled("Zendra"), 30, "the main window")[0][0]
