#!/usr/bin/env python3
"""A stand-in desktop notification server for tests: owns org.freedesktop.Notifications on the
session bus and appends every notification it is asked to show to a file, one JSON line each.

Usage: notification_server.py OUTPUT_FILE [--markup]   (--markup: claim the body-markup capability)
"""
import json
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

IFACE = 'org.freedesktop.Notifications'


class Server(dbus.service.Object):
    def __init__(self, bus, out, markup):
        super().__init__(bus, '/org/freedesktop/Notifications')
        self.out = out
        self.markup = markup
        self.count = 0

    @dbus.service.method(IFACE, in_signature='', out_signature='as')
    def GetCapabilities(self):
        return ['body', 'body-markup'] if self.markup else ['body']

    @dbus.service.method(IFACE, in_signature='susssasa{sv}i', out_signature='u')
    def Notify(self, app_name, replaces_id, app_icon, summary, body, actions, hints, timeout):
        self.count += 1
        with open(self.out, 'a', encoding='utf-8') as f:
            f.write(json.dumps({'app_name': str(app_name), 'summary': str(summary),
                                'body': str(body)}) + '\n')
        return dbus.UInt32(self.count)

    @dbus.service.method(IFACE, in_signature='u', out_signature='')
    def CloseNotification(self, notification_id):
        pass

    @dbus.service.method(IFACE, in_signature='', out_signature='ssss')
    def GetServerInformation(self):
        return ('corvanta-test', 'corvanta', '1', '1.2')


def main():
    out = sys.argv[1]
    markup = '--markup' in sys.argv[2:]
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    name = dbus.service.BusName(IFACE, bus, do_not_queue=True)
    Server(bus, out, markup)
    print('ready', flush=True)
    try:
        GLib.MainLoop().run()
    finally:
        del name


if __name__ == '__main__':
    main()
