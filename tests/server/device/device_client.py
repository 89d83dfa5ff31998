#!/usr/bin/python3
# A GUPnP control point that the media server's end-to-end test runs inside
# its network namespace. It finds the server by its name, walks the browse
# tree and parses every Result with GUPnP-AV (writing each Result into a
# folder, for the test to validate), pages an album through Search, compares
# a Search for "*" with a Browse, then follows SystemUpdateID (by asking and
# by subscribing) until the server says goodbye. In the mode "subscribe" it
# only subscribes to the ContentDirectory and unsubscribes again, ROUNDS times
# in a row, and says what the first notification of each round carried.
# Every finding is one line on stdout; the test reads them.
#
# usage: device_client.py <friendly name> <results folder> walk|find|subscribe
import os
import sys
import time

import warnings

import gi

gi.require_version("GUPnP", "1.6")
gi.require_version("GUPnPAV", "1.0")
from gi.repository import GLib, GObject, GUPnP, GUPnPAV  # noqa: E402

warnings.simplefilter("ignore", DeprecationWarning)

MEDIA_SERVER = "urn:schemas-upnp-org:device:MediaServer:1"
DIRECTORY = "urn:schemas-upnp-org:service:ContentDirectory:1"
SEVEN = 'upnp:class derivedfrom "object.item.audioItem" and upnp:album = "Seven Songs"'

name, results, mode = sys.argv[1], sys.argv[2], sys.argv[3]
loop = GLib.MainLoop()
keep = []
state = {"found": False, "written": 0, "first_id": None, "risen": False, "notified": False}


def say(*words):
    print(" ".join(str(w) for w in words), flush=True)


def call(proxy, action_name, arguments, outputs):
    names = [n for n, _ in arguments]
    values = []
    for _, v in arguments:
        g = GObject.Value(GObject.TYPE_STRING)
        g.set_string(v)
        values.append(g)
    action = GUPnP.ServiceProxyAction.new_from_list(action_name, names, values)
    try:
        proxy.call_action(action, None)
        ok, got = action.get_result_list(outputs, [GObject.TYPE_STRING] * len(outputs))
    except GLib.Error as e:
        return None, "FAULT %d %s" % (e.code, e.message)
    return dict(zip(outputs, got)) if ok else None, ""


def browse(proxy, object_id, flag, start, count):
    out, fault = call(proxy, "Browse", [("ObjectID", object_id), ("BrowseFlag", flag), ("Filter", "*"),
                                        ("StartingIndex", str(start)), ("RequestedCount", str(count)),
                                        ("SortCriteria", "")],
                      ["Result", "NumberReturned", "TotalMatches", "UpdateID"])
    return out, fault


def search(proxy, container, criteria, start, count):
    return call(proxy, "Search", [("ContainerID", container), ("SearchCriteria", criteria), ("Filter", "*"),
                                  ("StartingIndex", str(start)), ("RequestedCount", str(count)),
                                  ("SortCriteria", "")],
                ["Result", "NumberReturned", "TotalMatches", "UpdateID"])


def parse(result):
    """The objects of one Result as (kind, id, title); None when it does not parse."""
    objects = []
    # GUPnP-AV refuses a document without objects, which an empty page is.
    if result.endswith('/">' + "</DIDL-Lite>"):
        return objects
    path = os.path.join(results, "%04d.xml" % state["written"])
    state["written"] += 1
    with open(path, "w", encoding="utf-8", errors="surrogateescape") as f:
        f.write(result)
    parser = GUPnPAV.DIDLLiteParser()

    def available(_parser, obj):
        kind = "container" if isinstance(obj, GUPnPAV.DIDLLiteContainer) else "item"
        objects.append((kind, obj.get_id(), obj.get_title()))

    parser.connect("object-available", available)
    try:
        if not parser.parse_didl(result):
            return None
    except GLib.Error as e:
        say("PARSE-FAILED", path, e.message)
        return None
    return objects


def walk(proxy):
    queue = ["0"]
    seen = set(queue)
    containers = items = 0
    seven_id = None
    while queue and len(seen) < 300:
        object_id = queue.pop(0)
        start = 0
        while True:
            out, fault = browse(proxy, object_id, "BrowseDirectChildren", start, 50)
            if out is None:
                say("BROWSE-FAILED", object_id, fault)
                break
            objects = parse(out["Result"])
            if objects is None:
                say("PARSE-FAILED", object_id)
                break
            if not objects and int(out["NumberReturned"]) > 0:
                # Counted children that the server writes no object for.
                say("UNWRITTEN", object_id, out["NumberReturned"])
            elif len(objects) != int(out["NumberReturned"]):
                say("COUNT-MISMATCH", object_id, len(objects), out["NumberReturned"])
            for kind, child, title in objects:
                if kind == "container":
                    containers += 1
                    if title == "Seven Songs" and seven_id is None:
                        seven_id = child
                    if child not in seen:
                        seen.add(child)
                        queue.append(child)
                else:
                    items += 1
            start += int(out["NumberReturned"])
            if int(out["NumberReturned"]) == 0 or start >= int(out["TotalMatches"]):
                break
    say("WALKED", containers, items)
    return seven_id


def pages(proxy, seven_id):
    for start, count in ((0, 0), (0, 3), (5, 3), (7, 3)):
        out, fault = search(proxy, "0", SEVEN, start, count)
        if out is None:
            say("SEARCH-FAILED", fault)
            continue
        objects = parse(out["Result"]) or []
        say("PAGE", start, count, out["NumberReturned"], out["TotalMatches"], len(objects))
        if seven_id is not None:
            out, fault = browse(proxy, seven_id, "BrowseDirectChildren", start, count)
            if out is not None:
                say("BROWSE-PAGE", start, count, out["NumberReturned"], out["TotalMatches"])


def odd_titles(proxy):
    out, fault = search(proxy, "0", 'dc:title contains "Odd"', 0, 0)
    if out is None:
        say("SEARCH-FAILED", fault)
        return
    objects = parse(out["Result"])
    say("ODD", out["NumberReturned"], -1 if objects is None else len(objects))


def star(proxy):
    for container in ("0",):
        by_search, fault = search(proxy, container, "*", 0, 0)
        by_browse, fault2 = browse(proxy, container, "BrowseDirectChildren", 0, 0)
        say("SEARCH-STAR", container, "equal" if by_search == by_browse and by_search is not None else "differ")


def update_id(proxy):
    out, fault = call(proxy, "GetSystemUpdateID", [], ["Id"])
    return int(out["Id"]) if out else -1


def on_notify(_proxy, variable, value, _data):
    say("NOTIFY", variable, value)
    first = state["first_id"]
    if first is not None and int(value) > first and not state["notified"]:
        state["notified"] = True
        say("NOTIFY-RISEN", value)


def poll(proxy):
    # The calls here are synchronous: they hold up the main loop, and with it
    # the notifications the server sends, so asking stops once the id rose.
    now = update_id(proxy)
    if now > state["first_id"]:
        state["risen"] = True
        say("UPDATEID-RISEN", now)
        return False
    return True


def run(proxy):
    seven_id = walk(proxy)
    pages(proxy, seven_id)
    odd_titles(proxy)
    star(proxy)
    state["first_id"] = update_id(proxy)
    say("UPDATEID", state["first_id"])
    proxy.add_notify("SystemUpdateID", GObject.TYPE_STRING, on_notify, None)
    proxy.connect("subscription-lost", lambda _p, error: say("SUBSCRIPTION-LOST", error.message))
    proxy.set_subscribed(True)
    GLib.timeout_add(1000, poll, proxy)
    say("READY")
    return False


ROUNDS = 20


def subscribe_rounds(proxy):
    # One round: subscribe, wait for the first notification (GUPnP hands it
    # over only when it carries the SID it got in the SUBSCRIBE answer),
    # unsubscribe. A round without it within 10 s is reported and the next
    # one starts.
    rounds = {"n": 0, "waiting": False}

    def next_round():
        rounds["n"] += 1
        if rounds["n"] == ROUNDS:
            say("ROUNDS-DONE")
            loop.quit()
            return
        GLib.idle_add(start)

    def on_initial(_proxy, variable, value, _data):
        if not rounds["waiting"]:
            return
        rounds["waiting"] = False
        say("INITIAL", rounds["n"], variable, value)
        proxy.set_subscribed(False)
        next_round()

    def missed(n):
        if rounds["waiting"] and rounds["n"] == n:
            rounds["waiting"] = False
            say("MISSED", n)
            proxy.set_subscribed(False)
            next_round()
        return False

    def start():
        rounds["waiting"] = True
        proxy.set_subscribed(True)
        GLib.timeout_add_seconds(30, missed, rounds["n"])
        return False

    proxy.add_notify("SystemUpdateID", GObject.TYPE_STRING, on_initial, None)
    proxy.connect("subscription-lost", lambda _p, error: say("SUBSCRIPTION-LOST", rounds["n"], error.message))
    start()
    return False


def on_available(_cp, device):
    if state["found"] or device.get_friendly_name() != name:
        return
    state["found"] = True
    say("FOUND", device.get_location())
    if mode == "find":
        loop.quit()
        return
    proxy = device.get_service(DIRECTORY)
    keep.append(proxy)
    GLib.idle_add(subscribe_rounds if mode == "subscribe" else run, proxy)


def on_unavailable(_cp, device):
    if state["found"] and device.get_friendly_name() == name:
        say("BYEBYE", "%.3f" % time.monotonic())
        loop.quit()


context = GUPnP.Context.new("lo", 0)  # noqa (the one constructor GUPnP 1.6 offers in Python)
cp = GUPnP.ControlPoint.new(context, MEDIA_SERVER)
cp.connect("device-proxy-available", on_available)
cp.connect("device-proxy-unavailable", on_unavailable)
cp.set_active(True)
keep.extend([context, cp])
GLib.timeout_add_seconds(240, lambda: (say("TIMEOUT"), loop.quit()))
loop.run()
