"""The real program on a desktop of a test's own, read as a screen reader reads it.

A session bus, the AT-SPI bus launcher and registry of the test's own, the program started with a
configuration folder of its own (on the X server that run-on-xvfb gives the test), and helpers to
find its objects through pyatspi and to press keys through the X server (xdotool).
"""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import GLib  # noqa: E402  pylint: disable=wrong-import-position

WAIT_S = 30  # every wait is bounded; a busy machine starts programs slowly


def wait_until(what, condition, timeout=WAIT_S, seen=None):
    """Runs the client's event loop until condition() holds; fails after timeout seconds, saying
    what seen() returns then."""
    deadline = time.monotonic() + timeout
    context = GLib.MainContext.default()
    while True:
        while context.iteration(False):
            pass
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what + ("; seen: %r" % (seen(),) if seen else ""))
        time.sleep(0.02)


class Stack:
    """The session bus, the accessibility bus and the program, ended with the test."""

    def __init__(self, program, args=(), ini="[General]\nListenOnStart=1\n"):
        self.work = tempfile.mkdtemp(prefix="vellumark-atspi-")
        self.children = []
        self.logs = []
        bus = os.path.join(self.work, "bus")
        self.start("dbus", ["dbus-daemon", "--session", "--nofork", "--address=unix:path=" + bus])
        self.wait_for_path(bus)
        os.environ["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + bus
        self.start("at-spi-bus-launcher", ["/usr/libexec/at-spi-bus-launcher", "--launch-immediately"])
        self.wait_for_a11y_bus()

        config = os.path.join(self.work, "config")
        os.makedirs(os.path.join(config, "vellumark"))
        with open(os.path.join(config, "vellumark", "Vellumark.ini"), "w", encoding="ascii") as settings:
            settings.write(ini)
        env = dict(os.environ, XDG_CONFIG_HOME=config, QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1",
                   QT_QPA_PLATFORM="xcb", HOME=self.work)
        self.program = self.start("vellumark", [program, *args], env=env)

    def start(self, name, argv, env=None):
        log = open(os.path.join(self.work, name + ".log"), "wb")
        self.logs.append(log.name)
        child = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                                 env=env, start_new_session=True)
        self.children.append(child)
        return child

    def wait_for_path(self, path):
        deadline = time.monotonic() + WAIT_S
        while not os.path.exists(path):
            if time.monotonic() > deadline or self.children[-1].poll() is not None:
                raise RuntimeError("no session bus at " + path + "\n" + self.log_text())
            time.sleep(0.02)

    def wait_for_a11y_bus(self):
        deadline = time.monotonic() + WAIT_S
        while True:
            asked = subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.a11y.Bus",
                                    "/org/a11y/bus", "org.a11y.Bus.GetAddress"],
                                   capture_output=True, timeout=WAIT_S, check=False)
            if asked.returncode == 0 and b"unix:" in asked.stdout:
                return
            if time.monotonic() > deadline:
                raise RuntimeError("the accessibility bus did not come up\n" + self.log_text())
            time.sleep(0.05)

    def log_text(self):
        text = ""
        for path in self.logs:
            with open(path, "rb") as log:
                text += "--- %s ---\n%s\n" % (os.path.basename(path), log.read()[-4000:].decode(errors="replace"))
        return text

    def end(self):
        """Ends the stack after the tests; shows the logs when the program had ended before."""
        if self.program.poll() is not None:
            sys.stderr.write(self.log_text())
        self.close()

    def close(self):
        for child in reversed(self.children):
            if child.poll() is None:
                os.killpg(child.pid, signal.SIGTERM)
                try:
                    child.wait(5)
                except subprocess.TimeoutExpired:
                    os.killpg(child.pid, signal.SIGKILL)
                    child.wait()
        shutil.rmtree(self.work, ignore_errors=True)


def client():
    """pyatspi, which connects to the accessibility bus it finds when it is imported: imported only
    once a Stack's buses are up."""
    import pyatspi  # pylint: disable=import-outside-toplevel

    return pyatspi


def press(*keys):
    """Keys pressed on the X server, into the window that has the focus."""
    xdotool("key", "--clearmodifiers", *keys)


def xdotool(*args):
    return subprocess.run(["xdotool", *args], check=True, timeout=WAIT_S, capture_output=True,
                          text=True).stdout.strip()


def activate_window():
    """Gives the main window the X focus, so that the keys pressed reach it."""
    window = xdotool("search", "--sync", "--onlyvisible", "--name", "^Vellumark$").split()[0]
    xdotool("windowactivate", window)
    wait_until("the window active", lambda: xdotool("getactivewindow") == window)


def descendant(root, predicate):
    """The first accessible under root (not under a list's items) for which predicate holds."""
    pending = [root]
    while pending:
        node = pending.pop(0)
        if node is None:
            continue
        if node is not root and predicate(node):
            return node
        if node.getRoleName() != "list":
            pending.extend(node[i] for i in range(node.childCount))
    return None


def named(role, name):
    return lambda node: node.getRoleName() == role and node.name == name


def find_app(pyatspi):
    """The program on the accessibility bus once its window shows the list of entries."""
    desktop = pyatspi.Registry.getDesktop(0)
    for i in range(desktop.childCount):
        app = desktop[i]
        if app is not None and app.name == "Vellumark":
            window = descendant(app, lambda node: node.getRoleName() == "frame")
            if window and descendant(window, named("list", "Entries")):
                return app
    return None
