#!/usr/bin/python3
"""The real program started with files of reports on its command line, as the user sees it.

Runs `vellumark GOOD MISSING BAD` on an X server of its own (run-on-xvfb), with a session bus and
the AT-SPI bus launcher and registry of this test's own, not listening (a file needs no port), and
reads the window through pyatspi: the good file's entries are in the list, the newest selected,
and after start the program tells in message boxes that the missing file cannot be opened (with
the reason) and how many lines of the bad one were skipped; it runs on after each. Keys are pressed
through the X server (xdotool).

usage: tst_openfiles.py PROGRAM
"""

import json
import os
import shutil
import sys
import tempfile
import unittest

from gi.repository import GLib

from atspi_stack import Stack, activate_window, client, descendant, find_app, named, press, wait_until

pyatspi = None
PROGRAM = None

# Entries as the collector writes them, and the rows they give.
ENTRIES = [
    ({"time": "2026-12-22 04:52:100001", "host": "web1", "pid": 11001, "peer": "192.0.2.7", "type": "Notice",
      "file": "/var/www/shop/index.php3", "line": 5, "message": "Uninitialized variable (customer)",
      "stack": [{"function": "main", "file": None, "line": None}]},
     "[Notice] /var/www/shop/index.php3 (5):Uninitialized variable (customer)"),
    ({"time": "2026-12-22 04:53:100002", "host": "web1", "pid": 11002, "peer": "192.0.2.7", "type": "Warning",
      "file": "/var/www/shop/cart.php3", "line": 14, "message": "Division by zero",
      "stack": [{"function": "average_price", "file": "/var/www/shop/cart.php3", "line": 23},
                {"function": "show_cart", "file": "/var/www/shop/cart.php3", "line": 52}]},
     "[Warning] /var/www/shop/cart.php3 (14):Division by zero"),
]
NEWEST_STACK = [
    "average_price (/var/www/shop/cart.php3 at line 23)",
    "show_cart (/var/www/shop/cart.php3 at line 52)",
]
BAD_ROW = "[Parse] /var/www/shop/checkout.php3 (9):parse error"


def line_of(entry):
    return json.dumps(entry, separators=(",", ":")) + "\n"


def message_box():
    """The message box the program shows now, as its text and its OK button; None while there is
    none, or while one goes."""
    try:
        return shown_box()
    except (GLib.GError, IndexError):  # a box's objects asked for as it closes
        return None


def shown_box():
    desktop = pyatspi.Registry.getDesktop(0)
    for i in range(desktop.childCount):
        app = desktop[i]
        if app is None or app.name != "Vellumark":
            continue
        for w in range(app.childCount):
            window = app[w]
            if window is None or window.getRoleName() not in ("alert", "dialog"):
                continue
            label = descendant(window, lambda node: node.getRoleName() == "label" and node.name)
            button = descendant(window, named("push button", "OK"))
            if label and button:
                return label.name, button
    return None


class TestOpenFiles(unittest.TestCase):
    stack = None
    app = None
    folder = None

    @classmethod
    def setUpClass(cls):
        global pyatspi  # pylint: disable=global-statement
        cls.folder = tempfile.mkdtemp(prefix="vellumark-open-")
        cls.good = os.path.join(cls.folder, "good.jsonl")
        cls.missing = os.path.join(cls.folder, "missing.jsonl")
        cls.bad = os.path.join(cls.folder, "bad.jsonl")
        with open(cls.good, "w", encoding="utf-8") as good:
            good.write("".join(line_of(entry) for entry, _row in ENTRIES))
        parse_error = {"type": "Parse", "file": "/var/www/shop/checkout.php3", "line": 9, "message": "parse error",
                       "stack": None, "datetime": "22/12/2026 04:54"}
        with open(cls.bad, "w", encoding="utf-8") as bad:
            bad.write(line_of(parse_error) + '{"line":-1}\n' + "{broken\n")
        cls.stack = Stack(PROGRAM, [cls.good, cls.missing, cls.bad], "[General]\nListenOnStart=0\n")
        try:
            pyatspi = client()
            cls.app = wait_until("the program on the accessibility bus", lambda: find_app(pyatspi))
        except BaseException:
            sys.stderr.write(cls.stack.log_text())
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        if cls.stack:
            cls.stack.end()
            cls.stack = None
        shutil.rmtree(cls.folder, ignore_errors=True)

    def rows(self):
        entries = descendant(self.app, named("list", "Entries"))
        return [entries[i].name for i in range(entries.childCount)] if entries else []

    def close_box(self, text):
        """The box that says text is shown while the program runs; its OK button closes it."""
        def showing():
            box = message_box()
            return box if box and box[0] == text else None

        box = wait_until("the message %r" % text, showing, seen=message_box)
        self.assertIsNone(self.stack.program.poll(), "the program ended")
        box[1].queryAction().doAction(0)
        wait_until("the message %r closed" % text, lambda: not showing(), seen=message_box)

    def test_1_files_in_order(self):
        # The good file's entries are in the list while the first message is up.
        wait_until("the good file's rows", lambda: self.rows()[:len(ENTRIES)] == [row for _e, row in ENTRIES],
                   seen=self.rows)
        self.close_box("Cannot open file %s: No such file or directory." % self.missing)
        self.close_box("%s: 2 lines skipped; the first is line 2: a number not in the form the writer uses."
                       % self.bad)
        wait_until("every row", lambda: self.rows() == [row for _e, row in ENTRIES] + [BAD_ROW], seen=self.rows)
        self.assertIsNone(message_box())
        self.assertIsNone(self.stack.program.poll(), "the program ended")

    def test_2_newest_selected_and_its_stack(self):
        entries = descendant(self.app, named("list", "Entries"))
        table = entries.queryTable()
        wait_until("the newest row selected", lambda: list(table.getSelectedRows()) == [len(ENTRIES)])
        # The good file's newest, chosen by the user, shows its stack in the pane.
        activate_window()
        pane = descendant(self.app, named("text", "Call stack"))
        text = pane.queryText()
        press("Tab")
        wait_until("the list focused", lambda: entries.getState().contains(pyatspi.STATE_FOCUSED))
        press("Up")
        wait_until("the stack in the pane", lambda: text.getText(0, -1).splitlines() == NEWEST_STACK,
                   seen=lambda: text.getText(0, -1))


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    PROGRAM = sys.argv[1]
    unittest.main(argv=sys.argv[:1], verbosity=2)
