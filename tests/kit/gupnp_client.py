#!/usr/bin/python3
# A GUPnP control point that the kit's discovery test runs inside its network
# namespace. It finds the test device on each interface named on the command
# line, introspects it, calls its actions, subscribes to its events, and then
# waits for the device to say goodbye. Every finding is one line on stdout;
# the test reads them.
#
# usage: gupnp_client.py <device type> <interface>...
import sys

import gi

gi.require_version("GUPnP", "1.6")
gi.require_version("GSSDP", "1.6")
from gi.repository import GLib, GObject, GUPnP  # noqa: E402

SERVICE = "urn:schemas-tundo-test:service:Echo:1"
device_type = sys.argv[1]
interfaces = sys.argv[2:]
loop = GLib.MainLoop()
found = {}
gone = set()
keep = []


def say(*words):
    print(" ".join(str(w) for w in words), flush=True)


def call(proxy, name, names, values):
    gvalues = []
    for v in values:
        g = GObject.Value(GObject.TYPE_STRING)
        g.set_string(v)
        gvalues.append(g)
    action = GUPnP.ServiceProxyAction.new_from_list(name, names, gvalues)
    try:
        proxy.call_action(action, None)
    except GLib.Error as e:
        return ("FAULT", e.code)
    if name != "Echo":
        return ("OK", "")
    ok, results = action.get_result_list(["Result"], [GObject.TYPE_STRING])
    return ("OK", results[0] if ok else "?")


def on_notify(proxy, variable, value, iface):
    say("NOTIFY", iface, variable, value)


def exercise(iface, proxy):
    def introspected(p, result):
        try:
            info = p.introspect_finish(result)
            say("ACTIONS", iface, ",".join(sorted(info.list_action_names())))
        except GLib.Error as e:
            say("INTROSPECT-FAILED", iface, e.message)
        status, value = call(p, "Echo", ["Text"], ["hello " + iface])
        say("ECHO", iface, status, value)
        say("FAIL-UNKNOWN", iface, *call(p, "NoSuchAction", [], []))
        say("FAIL-MISSING", iface, *call(p, "Echo", [], []))
        p.add_notify("Moderated", GObject.TYPE_STRING, on_notify, iface)
        p.set_subscribed(True)
        # Changes the moderated variable three times at once: one
        # notification with the last value must follow.
        GLib.timeout_add(1500, lambda: (call(p, "Echo", ["Text"], ["bump"]), False)[1])

    proxy.introspect_async(None, introspected)


def on_available(cp, device, iface):
    if iface in found:
        return
    found[iface] = device.get_location()
    say("FOUND", iface, device.get_location(), device.get_friendly_name())
    proxy = device.get_service(SERVICE)
    keep.append(proxy)
    if len(found) == len(interfaces):
        say("ALL-FOUND")
    exercise(iface, proxy)


def on_unavailable(cp, device, iface):
    say("BYEBYE", iface)
    gone.add(iface)
    if len(gone) == len(interfaces):
        loop.quit()


for name in interfaces:
    context = GUPnP.Context.new(name, 0)  # noqa
    cp = GUPnP.ControlPoint.new(context, device_type)
    cp.connect("device-proxy-available", on_available, name)
    cp.connect("device-proxy-unavailable", on_unavailable, name)
    cp.set_active(True)
    keep.extend([context, cp])

GLib.timeout_add_seconds(120, lambda: (say("TIMEOUT"), loop.quit()))
loop.run()
