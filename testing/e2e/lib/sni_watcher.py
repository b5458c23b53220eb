#!/usr/bin/env python3
"""A stand-in StatusNotifierWatcher for tests: owns org.kde.StatusNotifierWatcher on the session
bus, says a host is registered (so toolkits export their tray icons over D-Bus) and reports every
item that registers. It also reads an item for the test, so the test needs no D-Bus of its own.

Usage: sni_watcher.py

stdout, one JSON object a line: {"ready": true} once the name is owned, then
{"registered": {"service": ..., "path": ..., "first": properties}} for each
RegisterStatusNotifierItem call, with the item's properties as read right then, and
{"reply": N, ...} for each request.

stdin, one JSON request a line, each with a number "id" that its reply carries as "reply":
  {"id": N, "op": "item", "service": S, "path": P}     -> "item": the item's properties
  {"id": N, "op": "layout", "service": S, "path": P}   -> "layout": the dbusmenu tree
  {"id": N, "op": "event", "service": S, "path": P, "item": I, "event": "clicked"}
  {"id": N, "op": "activate", "service": S, "path": P}
A failed call replies {"reply": N, "error": text}.
"""
import json
import os
import sys
import time

from gi.repository import Gio, GLib

WATCHER = 'org.kde.StatusNotifierWatcher'
ITEM = 'org.kde.StatusNotifierItem'
MENU = 'com.canonical.dbusmenu'

# Toolkits read IsStatusNotifierHostRegistered through introspection, so it must be declared.
INTROSPECTION = """
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>
"""

CALL_TIMEOUT_MS = 5000


def emit(obj):
    sys.stdout.write(json.dumps(obj) + '\n')
    sys.stdout.flush()


class Watcher:
    def __init__(self, conn):
        self.conn = conn
        self.items = []
        node = Gio.DBusNodeInfo.new_for_xml(INTROSPECTION)
        conn.register_object('/StatusNotifierWatcher', node.interfaces[0], self.on_call,
                             self.on_get, None)

    def on_call(self, conn, sender, path, iface, method, params, invocation):
        if method == 'RegisterStatusNotifierItem':
            (arg,) = params.unpack()
            # The argument is a bus name (the item lives at the usual path) or an object path
            # on the caller's own connection.
            if arg.startswith('/'):
                service, item_path = sender, arg
            else:
                service, item_path = arg, '/StatusNotifierItem'
            key = f'{service}{item_path}'
            if key not in self.items:
                self.items.append(key)
            conn.emit_signal(None, '/StatusNotifierWatcher', WATCHER, 'StatusNotifierItemRegistered',
                             GLib.Variant('(s)', (key,)))
            invocation.return_value(None)
            self.report(service, item_path, sender)
        elif method == 'RegisterStatusNotifierHost':
            invocation.return_value(None)
        else:
            invocation.return_dbus_error('org.freedesktop.DBus.Error.UnknownMethod', method)

    # Reported with the item's properties read at once, before the program can change them.
    def report(self, service, item_path, sender):
        def finish(conn, res):
            record = {'service': service, 'path': item_path, 'sender': sender}
            try:
                record['first'] = item_properties(conn.call_finish(res).unpack()[0])
            except GLib.Error as e:
                record['first_error'] = e.message
            emit({'registered': record})

        self.conn.call(service, item_path, 'org.freedesktop.DBus.Properties', 'GetAll',
                       GLib.Variant('(s)', (ITEM,)), GLib.VariantType('(a{sv})'),
                       Gio.DBusCallFlags.NONE, CALL_TIMEOUT_MS, None, finish)

    def on_get(self, conn, sender, path, iface, prop):
        if prop == 'RegisteredStatusNotifierItems':
            return GLib.Variant('as', self.items)
        if prop == 'IsStatusNotifierHostRegistered':
            return GLib.Variant('b', True)
        if prop == 'ProtocolVersion':
            return GLib.Variant('i', 0)
        return None


def item_properties(props):
    tip = props.get('ToolTip')
    pixmaps = props.get('IconPixmap') or []
    return {
        'Id': props.get('Id'),
        'Title': props.get('Title'),
        'Status': props.get('Status'),
        'Category': props.get('Category'),
        'IconName': props.get('IconName'),
        'IconPixmapSizes': [[p[0], p[1]] for p in pixmaps],
        'ToolTip': None if tip is None else {'icon': tip[0], 'title': tip[2], 'description': tip[3]},
        'Menu': props.get('Menu'),
        'ItemIsMenu': props.get('ItemIsMenu'),
    }


def menu_node(node):
    item_id, props, children = node
    keep = {k: v for k, v in props.items() if k in ('label', 'type', 'enabled', 'visible', 'shortcut')}
    return {'id': item_id, 'props': keep, 'children': [menu_node(c) for c in children]}


class Requests:
    def __init__(self, conn):
        self.conn = conn
        self.buf = b''

    def call(self, req, iface, method, params, reply_type, done):
        def finish(conn, res):
            try:
                out = conn.call_finish(res).unpack()
                emit({'reply': req['id'], **done(out)})
            except GLib.Error as e:
                emit({'reply': req['id'], 'error': e.message})

        self.conn.call(req['service'], req['path'], iface, method, params,
                       GLib.VariantType(reply_type) if reply_type else None,
                       Gio.DBusCallFlags.NONE, CALL_TIMEOUT_MS, None, finish)

    def handle(self, req):
        op = req.get('op')
        if op == 'item':
            self.call(req, 'org.freedesktop.DBus.Properties', 'GetAll', GLib.Variant('(s)', (ITEM,)),
                      '(a{sv})', lambda out: {'item': item_properties(out[0])})
        elif op == 'layout':
            self.call(req, MENU, 'GetLayout', GLib.Variant('(iias)', (0, -1, [])), '(u(ia{sv}av))',
                      lambda out: {'revision': out[0], 'layout': menu_node(out[1])})
        elif op == 'event':
            params = GLib.Variant('(isvu)', (req['item'], req['event'], GLib.Variant('s', ''),
                                             int(time.time()) & 0xFFFFFFFF))
            self.call(req, MENU, 'Event', params, None, lambda out: {'ok': True})
        elif op == 'activate':
            self.call(req, ITEM, 'Activate', GLib.Variant('(ii)', (0, 0)), None, lambda out: {'ok': True})
        else:
            emit({'reply': req.get('id'), 'error': f'unknown op {op}'})

    def on_stdin(self, channel, condition):
        chunk = os.read(sys.stdin.fileno(), 65536) if condition & GLib.IO_IN else b''
        if not chunk:
            loop.quit()
            return False
        self.buf += chunk
        while b'\n' in self.buf:
            line, self.buf = self.buf.split(b'\n', 1)
            if line.strip():
                self.handle(json.loads(line))
        return True


loop = GLib.MainLoop()


def main():
    conn = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    Watcher(conn)
    requests = Requests(conn)

    def acquired(*_):
        emit({'ready': True})

    def lost(*_):
        sys.stderr.write('sni_watcher: could not own ' + WATCHER + '\n')
        loop.quit()

    Gio.bus_own_name_on_connection(conn, WATCHER, Gio.BusNameOwnerFlags.DO_NOT_QUEUE, acquired, lost)
    stdin = GLib.IOChannel.unix_new(sys.stdin.fileno())
    GLib.io_add_watch(stdin, GLib.PRIORITY_DEFAULT, GLib.IO_IN | GLib.IO_HUP | GLib.IO_ERR,
                      requests.on_stdin)
    loop.run()


if __name__ == '__main__':
    main()
