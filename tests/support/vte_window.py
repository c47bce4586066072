#!/usr/bin/python3
# A GTK window holding a terminal widget (VTE), as an editor with a built-in
# terminal has one, for the desktop tests: the window's class and title are
# its first two arguments, and the rest is the command the terminal runs.
# It prints "READY <window id>" once the window shows, and ends with it.
#
#   vte_window.py CLASS TITLE PROGRAM [ARGUMENT ...]
import sys
import warnings

import gi

# set_wmclass is deprecated but is the one way to name the window's class.
warnings.simplefilter("ignore", DeprecationWarning)

gi.require_version("Gtk", "3.0")
gi.require_version("Vte", "2.91")
from gi.repository import GLib, Gtk, Vte  # noqa: E402


def main():
    if len(sys.argv) < 4:
        print("usage: vte_window.py CLASS TITLE PROGRAM [ARGUMENT ...]", file=sys.stderr)
        return 2
    klass, title, command = sys.argv[1], sys.argv[2], sys.argv[3:]
    GLib.set_prgname(klass.lower())
    window = Gtk.Window(title=title)
    window.set_wmclass(klass.lower(), klass)
    window.set_default_size(640, 240)
    window.move(60, 60)
    terminal = Vte.Terminal()
    terminal.spawn_async(Vte.PtyFlags.DEFAULT, None, command, None, GLib.SpawnFlags.SEARCH_PATH,
                         None, None, -1, None, None, None)
    terminal.connect("child-exited", lambda *_: Gtk.main_quit())
    window.add(terminal)
    window.connect("destroy", Gtk.main_quit)
    window.show_all()

    def ready():
        print("READY", window.get_window().get_xid(), flush=True)
        return False

    GLib.idle_add(ready)
    Gtk.main()
    return 0


if __name__ == "__main__":
    sys.exit(main())
