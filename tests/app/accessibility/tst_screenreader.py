#!/usr/bin/python3
"""The window as a screen reader meets it.

Runs the real program on an X server of its own (run-on-xvfb) inside a network namespace of its
own (run-in-private-network: the program listens on its fixed port), with a session bus, the
AT-SPI bus launcher and registry of this test's own, and reads the window through pyatspi, the
client library screen readers are written on. Reports reach the program through its listener, a
line per write as the interpreter sends them; keys are pressed through the X server (xdotool).

usage: tst_screenreader.py PROGRAM EXAMPLES_FOLDER
"""

import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import GLib  # noqa: E402  pylint: disable=wrong-import-position

# pyatspi connects to the accessibility bus it finds when it is imported: it is imported once
# this test's own buses are up.
pyatspi = None
STACK_ARGS = []

WAIT_S = 30  # every wait is bounded; a busy machine starts programs slowly
PORT = 7869

# The example reports and the rows they give, in the order they are sent.
REPORTS = [
    ("toplevel_notice.txt",
     "[Notice] /var/www/shop/index.php3 (5):Uninitialized variable or array index or property (customer)"),
    ("parse_error.txt", "[Parse] /var/www/shop/checkout.php3 (9):parse error"),
    ("nested_warning.txt", "[Warning] /var/www/shop/cart.php3 (14):Division by zero"),
]
# The newest entry's call stack, as the pane shows it: a frame per line.
NEWEST_STACK = [
    "average_price (/var/www/shop/cart.php3 at line 23)",
    "cart_summary (/var/www/shop/cart.php3 at line 37)",
    "show_cart (/var/www/shop/cart.php3 at line 52)",
]

LISTENING_HINT = "Listening on port 7869. Reports appear here."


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

    def __init__(self, program, examples):
        self.work = tempfile.mkdtemp(prefix="vellumark-atspi-")
        self.children = []
        self.examples = examples
        self.logs = []
        bus = os.path.join(self.work, "bus")
        self.start("dbus", ["dbus-daemon", "--session", "--nofork", "--address=unix:path=" + bus])
        self.wait_for_path(bus)
        os.environ["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + bus
        self.start("at-spi-bus-launcher", ["/usr/libexec/at-spi-bus-launcher", "--launch-immediately"])
        self.wait_for_a11y_bus()

        config = os.path.join(self.work, "config")
        os.makedirs(os.path.join(config, "vellumark"))
        with open(os.path.join(config, "vellumark", "Vellumark.ini"), "w", encoding="ascii") as ini:
            ini.write("[General]\nListenOnStart=1\n")
        env = dict(os.environ, XDG_CONFIG_HOME=config, QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1",
                   QT_QPA_PLATFORM="xcb", HOME=self.work)
        self.program = self.start("vellumark", [program], env=env)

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

    def send_report(self, name, message=None):
        """One connection, a line per write, as the interpreter sends a report; with message, the
        report's message line says that instead."""
        with open(os.path.join(self.examples, name), "rb") as report:
            lines = report.read().splitlines(keepends=True)
        if message is not None:
            lines = [line.split(b" message: ")[0] + b" message: " + message.encode() + b"\n"
                     if b" message: " in line else line for line in lines]
        with socket.create_connection(("127.0.0.1", PORT), timeout=WAIT_S) as peer:
            for line in lines:
                peer.sendall(line)

    def log_text(self):
        text = ""
        for path in self.logs:
            with open(path, "rb") as log:
                text += "--- %s ---\n%s\n" % (os.path.basename(path), log.read()[-4000:].decode(errors="replace"))
        return text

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


def defunct(node):
    """Whether the object behind node is gone from the program."""
    try:
        return node.getState().contains(pyatspi.STATE_DEFUNCT) or (node.name == "" and node.getRole() == 0)
    except Exception:  # pylint: disable=broad-except
        return True


def named(role, name):
    return lambda node: node.getRoleName() == role and node.name == name


class TestScreenReader(unittest.TestCase):
    stack = None
    app = None
    focused = []  # names of what focus events named, in order
    focus_events = []  # the names of the focus events alone (not the state changes)

    @classmethod
    def setUpClass(cls):
        global pyatspi  # pylint: disable=global-statement
        cls.stack = Stack(*STACK_ARGS)
        try:
            import pyatspi as client  # pylint: disable=import-outside-toplevel

            pyatspi = client
            cls.app = wait_until("the program on the accessibility bus", cls.find_app)
            pyatspi.Registry.registerEventListener(cls.on_focus, "focus:", "object:state-changed:focused")
            # The window has the X focus, so that the keys pressed reach it.
            activate_window()
        except BaseException:
            sys.stderr.write(cls.stack.log_text())
            cls.stack.close()
            cls.stack = None
            raise

    @classmethod
    def tearDownClass(cls):
        if cls.stack:
            if cls.stack.program.poll() is not None:
                sys.stderr.write(cls.stack.log_text())
            cls.stack.close()

    @classmethod
    def find_app(cls):
        desktop = pyatspi.Registry.getDesktop(0)
        for i in range(desktop.childCount):
            app = desktop[i]
            if app is not None and app.name == "Vellumark":
                window = descendant(app, lambda node: node.getRoleName() == "frame")
                if window and descendant(window, named("list", "Entries")):
                    return app
        return None

    @classmethod
    def on_focus(cls, event):
        if event.type.startswith("object:state-changed") and not event.detail1:
            return
        try:
            cls.focused.append(event.source.name)
            if event.type.startswith("focus"):
                cls.focus_events.append(event.source.name)
        except Exception:  # an object that went meanwhile  pylint: disable=broad-except
            pass

    def find(self, role, name):
        return wait_until("a %s named %r" % (role, name), lambda: descendant(self.app, named(role, name)))

    def focus_after(self, keys, name):
        """Presses keys; the focus event that follows names `name`."""
        del self.focused[:]
        press(*keys)
        wait_until("a focus event for %r after %s" % (name, keys), lambda: name in self.focused,
                   seen=lambda: self.focused)

    def test_1_empty_list(self):
        entries = self.find("list", "Entries")
        self.assertEqual(entries.childCount, 0)
        wait_until("the hint as the description", lambda: entries.description == LISTENING_HINT)
        # The status bar, named, says that the program listens.
        status = self.find("status bar", "Status")
        wait_until("the status text", lambda: descendant(status, lambda node: node.name.startswith(
            "Listening on port 7869")))
        pane = self.find("text", "Call stack")
        # The call-stack pane has the focus at start.
        wait_until("the pane focused", lambda: pane.getState().contains(pyatspi.STATE_FOCUSED))

    def test_2_rows_as_they_arrive(self):
        entries = self.find("list", "Entries")
        for name, _row in REPORTS:
            self.stack.send_report(name)
        wait_until("every row", lambda: entries.childCount == len(REPORTS))
        self.assertEqual([entries[i].name for i in range(entries.childCount)], [row for _n, row in REPORTS])
        for i in range(entries.childCount):
            self.assertEqual(entries[i].getRoleName(), "list item")
        # The newest is selected, as the table tells it and as its item's state says.
        newest = len(REPORTS) - 1
        table = entries.queryTable()
        wait_until("the newest row selected", lambda: list(table.getSelectedRows()) == [newest])
        self.assertEqual(table.nRows, len(REPORTS))
        self.assertEqual(table.nColumns, 1)
        self.assertTrue(entries[newest].getState().contains(pyatspi.STATE_SELECTED))
        self.assertFalse(entries[0].getState().contains(pyatspi.STATE_SELECTED))
        # No row hints any more: the description is the list's own.
        self.assertNotEqual(entries.description, LISTENING_HINT)

    def test_3_keys_through_the_list(self):
        # Call stack -> list; then Up and Down name the rows they reach.
        self.focus_after(["Tab"], REPORTS[2][1])
        self.focus_after(["Up"], REPORTS[1][1])
        self.focus_after(["Up"], REPORTS[0][1])
        self.focus_after(["Down"], REPORTS[1][1])
        self.focus_after(["Down"], REPORTS[2][1])
        table = self.find("list", "Entries").queryTable()
        wait_until("the row reached selected", lambda: list(table.getSelectedRows()) == [2])

    def test_4_pane_text(self):
        # The row the keys reached is the user's choice: the pane shows its stack.
        text = self.find("text", "Call stack").queryText()
        wait_until("the stack in the pane", lambda: text.getText(0, -1).splitlines() == NEWEST_STACK,
                   seen=lambda: text.getText(0, -1))

    def test_5_filter_and_tab_order(self):
        press("ctrl+f")
        filter_field = self.find("text", "Filter")
        wait_until("the filter focused", lambda: filter_field.getState().contains(pyatspi.STATE_FOCUSED))
        press("D", "i", "v")
        entries = self.find("list", "Entries")
        wait_until("the filtered rows", lambda: entries.childCount == 1)
        self.assertEqual(entries[0].name, REPORTS[2][1])
        clear = self.find("push button", "Clear filter")
        self.assertIsNotNone(clear)
        # From the filter: the source pane, the call stack, then the list; Shift+Tab back the
        # other way.
        self.focus_after(["Tab"], "Source")
        self.focus_after(["Tab"], "Call stack")
        self.focus_after(["Tab"], REPORTS[2][1])
        self.focus_after(["shift+Tab"], "Call stack")
        self.focus_after(["shift+Tab"], "Source")
        self.focus_after(["shift+Tab"], "Filter")
        # Esc closes the bar, straight back to the list: the focus passes nothing on the way.
        del self.focused[:]
        press("Escape")
        wait_until("every row again", lambda: entries.childCount == len(REPORTS))
        rows = [row for _n, row in REPORTS]
        wait_until("a row focused", lambda: self.focused and self.focused[-1] in rows, seen=lambda: self.focused)
        self.assertTrue(all(name in rows + ["Entries"] for name in self.focused), self.focused)


    def test_6_new_log(self):
        entries = self.find("list", "Entries")
        before = entries[0]
        self.assertEqual(before.name, REPORTS[0][1])
        self.assertFalse(defunct(before))
        # File > New log, through the menu's keys.
        press("alt+f")
        press("n")
        wait_until("no rows", lambda: entries.childCount == 0)
        wait_until("the hint back", lambda: entries.description == LISTENING_HINT, seen=lambda: entries.description)
        # The items of the rows that went are gone with their ids.
        self.assertTrue(defunct(before), "an item of a row that went still answers")


    def test_7_flood_follows_the_newest(self):
        # The list has the focus; reports that arrive together are announced by their newest.
        entries = self.find("list", "Entries")
        wait_until("the list focused", lambda: entries.getState().contains(pyatspi.STATE_FOCUSED))
        del self.focus_events[:]
        count = 40
        for i in range(count):
            self.stack.send_report("nested_warning.txt", "Division by zero %d" % i)
        newest = "[Warning] /var/www/shop/cart.php3 (14):Division by zero %d" % (count - 1)
        wait_until("every row", lambda: entries.childCount == count)
        wait_until("the newest focused", lambda: self.focus_events and self.focus_events[-1] == newest,
                   seen=lambda: self.focus_events)
        # One focus event per batch of rows at most, not one per row.
        self.assertLess(len(self.focus_events), count // 2, self.focus_events)


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    STACK_ARGS = sys.argv[1:]
    unittest.main(argv=sys.argv[:1], verbosity=2)
