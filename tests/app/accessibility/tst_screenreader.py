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
import socket
import sys
import unittest

from atspi_stack import WAIT_S, Stack, activate_window, client, descendant, find_app, named, press, wait_until

# pyatspi connects to the accessibility bus it finds when it is imported: it is imported once
# this test's own buses are up.
pyatspi = None
STACK_ARGS = []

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


def send_report(examples, name, message=None):
    """One connection, a line per write, as the interpreter sends a report; with message, the
    report's message line says that instead."""
    with open(os.path.join(examples, name), "rb") as report:
        lines = report.read().splitlines(keepends=True)
    if message is not None:
        lines = [line.split(b" message: ")[0] + b" message: " + message.encode() + b"\n"
                 if b" message: " in line else line for line in lines]
    with socket.create_connection(("127.0.0.1", PORT), timeout=WAIT_S) as peer:
        for line in lines:
            peer.sendall(line)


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
    examples = None
    app = None
    focused = []  # names of what focus events named, in order
    focus_events = []  # the names of the focus events alone (not the state changes)

    @classmethod
    def setUpClass(cls):
        global pyatspi  # pylint: disable=global-statement
        program, cls.examples = STACK_ARGS
        cls.stack = Stack(program)
        try:
            pyatspi = client()
            cls.app = wait_until("the program on the accessibility bus", lambda: find_app(pyatspi))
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
            cls.stack.end()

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
            send_report(self.examples, name)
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
            send_report(self.examples, "nested_warning.txt", "Division by zero %d" % i)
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
