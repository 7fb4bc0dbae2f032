#!/usr/bin/python3
"""Stand-ins for the desktop's power services on a private D-Bus daemon.

usage: fake_power_bus.py LOGFILE MODE
  MODE screensaver  org.freedesktop.ScreenSaver (Inhibit/UnInhibit) and logind's
                    PrepareForSleep signal (sent on request)
  MODE logind       only org.freedesktop.login1 (Inhibit returning a lock fd)

Every call is appended to LOGFILE as one line; "ready" is written once the
names are owned. A call of org.qivtest.Control.Sleep(b) on /control emits
PrepareForSleep(b) from the login1 manager object.
"""
import os
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

LOG = sys.argv[1]
MODE = sys.argv[2]


def log(line):
    with open(LOG, "a") as f:
        f.write(line + "\n")


class ScreenSaver(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, "/org/freedesktop/ScreenSaver")
        self.next = 41

    @dbus.service.method("org.freedesktop.ScreenSaver", in_signature="ss", out_signature="u")
    def Inhibit(self, app, reason):
        self.next += 1
        log("Inhibit %s|%s -> %d" % (app, reason, self.next))
        return dbus.UInt32(self.next)

    @dbus.service.method("org.freedesktop.ScreenSaver", in_signature="u", out_signature="")
    def UnInhibit(self, cookie):
        log("UnInhibit %d" % cookie)


class Manager(dbus.service.Object):
    def __init__(self, bus, offer_inhibit):
        super().__init__(bus, "/org/freedesktop/login1")
        self.offer_inhibit = offer_inhibit

    @dbus.service.signal("org.freedesktop.login1.Manager", signature="b")
    def PrepareForSleep(self, start):
        pass

    @dbus.service.method("org.freedesktop.login1.Manager", in_signature="ssss", out_signature="h")
    def Inhibit(self, what, who, why, mode):
        if not self.offer_inhibit:
            raise dbus.exceptions.DBusException("not here", name="org.freedesktop.DBus.Error.NotSupported")
        log("logind Inhibit %s|%s|%s|%s" % (what, who, why, mode))
        r, w = os.pipe()
        # The lock is held while the client keeps its end open.
        GLib.io_add_watch(r, GLib.IO_HUP | GLib.IO_ERR, self.released)
        fd = dbus.types.UnixFd(w)
        os.close(w)
        return fd

    def released(self, fd, cond):
        log("logind lock released")
        os.close(fd)
        return False


class Control(dbus.service.Object):
    def __init__(self, bus, manager):
        super().__init__(bus, "/control")
        self.manager = manager

    @dbus.service.method("org.qivtest.Control", in_signature="b", out_signature="")
    def Sleep(self, start):
        self.manager.PrepareForSleep(start)


def main():
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    names = [dbus.service.BusName("org.freedesktop.login1", bus), dbus.service.BusName("org.qivtest.Control", bus)]
    objects = []
    if MODE == "screensaver":
        names.append(dbus.service.BusName("org.freedesktop.ScreenSaver", bus))
        objects.append(ScreenSaver(bus))
    manager = Manager(bus, MODE == "logind")
    objects += [manager, Control(bus, manager)]
    log("ready")
    GLib.MainLoop().run()


if __name__ == "__main__":
    main()
