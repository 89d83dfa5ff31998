#!/usr/bin/python3
"""Restarts of the server child while the scanner writes: the supervisor of
a build over a corpus.py library, whose files are rewritten round after round
so that the scanner keeps writing new rows, with the server child killed
(SIGKILL) partway through each rescan and started again by the supervisor.

    restart_under_scan.py BIN LIBRARY [--rounds N] [--rewrite N] [--kills N] [--clients N]
                          [--art-clients N] [--state DIR] [--seed S]

BIN is the build's program folder (build/release/bin); LIBRARY a library made
by bench's corpus.py (its files are rewritten in place, byte for byte, so
their content stays the same). The run happens in private network, process
and mount namespaces with loopback only (it needs root; it exits with 77
otherwise). --state keeps the private home between runs, so that a later run
starts from the scanned library.

While it runs, clients page through [All Titles]: one asks for its first
page again and again, the others (--clients) for pages at random places,
and every item listed is checked for its album and genre values; beside
them --art-clients fetch the album art of items listed. Each round
rewrites --rewrite files and waits until the scanner takes the media
database's write lock for the rescan; then, while the rescan lasts, up to
--kills times, it waits a random moment (0 to 3 s), kills the server child
and waits until the new child has answered a first page. The round ends
with the rescan.

It prints each kill, each page answered with an error (with how long after
the last kill), each item without its values and each line of the server
child's debug log about a read that failed as they happen, then the pages,
items and such log lines in total.
It exits 1 when any page was answered with an error or any item came without
its values.
"""
import argparse
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import http.client
import xml.etree.ElementTree as ET

SKIPPED = 77
IN_NAMESPACE = "TUNDO_RESTART_IN_NAMESPACE"
PORT = 26125
DIRECTORY = "urn:schemas-upnp-org:service:ContentDirectory:1"
WRITE_LOCK_FILE = "mutex.{823BFBCE-8AEC-4BF8-B502-2057041E9BB2}"
PAGE = 50


def say(*words):
    print(" ".join(str(w) for w in words), flush=True)


def enter_namespaces():
    if os.environ.get(IN_NAMESPACE) == "1":
        return
    command = ["unshare", "--net", "--pid", "--fork", "--kill-child", "--mount-proc"]
    if subprocess.run(command + ["true"], stderr=subprocess.DEVNULL).returncode != 0:
        say("SKIP: private namespaces cannot be made here")
        sys.exit(SKIPPED)
    os.execvpe("unshare", command + [sys.executable, os.path.abspath(__file__)] + sys.argv[1:],
               dict(os.environ, **{IN_NAMESPACE: "1"}))


def settings_block(values):
    """The settings file: a 32-bit count, then per setting a 32-bit size (its
    own four bytes included), the name and the value, each in UTF-8 ending
    in a zero byte."""
    out = bytearray(len(values).to_bytes(4, "little"))
    for name, value in values.items():
        name_bytes, value_bytes = name.encode() + b"\0", value.encode() + b"\0"
        out += (4 + len(name_bytes) + len(value_bytes)).to_bytes(4, "little") + name_bytes + value_bytes
    return bytes(out)


def local(tag):
    return tag.rsplit("}", 1)[-1]


class Fault(Exception):
    def __init__(self, code):
        super().__init__("UPnP error %d" % code)
        self.code = code


def browse(control, object_id, start, count):
    """A Browse of children: (total, [(id, title)] of containers, [item
    elements]). Raises Fault for a UPnP error, OSError when the child does
    not answer."""
    arguments = [("ObjectID", object_id), ("BrowseFlag", "BrowseDirectChildren"), ("Filter", "*"),
                 ("StartingIndex", str(start)), ("RequestedCount", str(count)), ("SortCriteria", "")]
    body = ('<?xml version="1.0" encoding="utf-8"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/">'
            '<s:Body><u:Browse xmlns:u="%s">%s</u:Browse></s:Body></s:Envelope>'
            % (DIRECTORY, "".join("<%s>%s</%s>" % (k, v, k) for k, v in arguments))).encode()
    conn = http.client.HTTPConnection("127.0.0.1", PORT, timeout=60)
    try:
        conn.request("POST", control, body, {"Content-Type": 'text/xml; charset="utf-8"',
                                             "SOAPACTION": '"%s#Browse"' % DIRECTORY})
        answer = conn.getresponse()
        data = answer.read()
    except http.client.HTTPException as e:
        raise OSError(str(e))
    finally:
        conn.close()
    root = ET.fromstring(data)
    if answer.status != 200:
        code = next((e.text for e in root.iter() if local(e.tag) == "errorCode"), None)
        raise Fault(int(code) if code else -answer.status)
    values = {local(e.tag): e.text or "" for e in root.iter()
              if local(e.tag) in ("Result", "TotalMatches")}
    didl = ET.fromstring(values["Result"])
    containers = [(o.get("id"), next((c.text for c in o if local(c.tag) == "title"), ""))
                  for o in didl if local(o.tag) == "container"]
    items = [o for o in didl if local(o.tag) == "item"]
    return int(values["TotalMatches"]), containers, items


def without_values(item):
    """What an item lacks of the values every library track has: its album,
    and a genre other than the one written for none."""
    texts = {}
    for child in item:
        texts.setdefault(local(child.tag), child.text or "")
    lacking = [name for name in ("album", "genre") if not texts.get(name)]
    if texts.get("genre") == "Unknown":
        lacking.append("genre")
    return lacking


class Server:
    def __init__(self, bin_folder, home, music):
        self.bin = bin_folder
        # A private home: the data folder holds the settings file with the
        # debug log on, the user's music folder is the library.
        folders = {"HOME": "home", "XDG_DATA_HOME": "data", "XDG_CONFIG_HOME": "config", "XDG_RUNTIME_DIR": "run"}
        self.env = dict(os.environ, **{name: os.path.join(home, sub) for name, sub in folders.items()})
        self.data = os.path.join(self.env["XDG_DATA_HOME"], "Tonewright", "Ferndex-r8")
        for folder in (self.env["HOME"], self.env["XDG_CONFIG_HOME"], self.env["XDG_RUNTIME_DIR"], self.data):
            os.makedirs(folder, mode=0o700, exist_ok=True)
        files = {os.path.join(self.env["XDG_CONFIG_HOME"], "user-dirs.dirs"): ('XDG_MUSIC_DIR="%s"\n' % music).encode(),
                 os.path.join(self.data, "TundoConfigV2.bin"): settings_block({"TundoDebug": "1"})}
        for path, content in files.items():
            with open(path, "wb") as f:
                f.write(content)
        self.lock_path = os.path.join(self.env["XDG_RUNTIME_DIR"], "Tundo", WRITE_LOCK_FILE)
        self.log = os.path.join(home, "supervisor.log")
        self.process = None

    def start(self):
        with open(self.log, "ab") as log:
            self.process = subprocess.Popen([os.path.join(self.bin, "Tundo-UPnP")], env=self.env,
                                            stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(90)
            except subprocess.TimeoutExpired:
                self.process.kill()

    def child(self, role):
        """The pid of the supervisor's child of that role ("server" or
        "scanner"), or None. Children are looked for in the whole tree below
        the program started, which may be a wrapper of the supervisor."""
        pending = [self.process.pid]
        while pending:
            parent = pending.pop()
            try:
                threads = os.listdir("/proc/%d/task" % parent)
            except OSError:
                continue
            for thread in threads:
                try:
                    with open("/proc/%d/task/%s/children" % (parent, thread)) as f:
                        pids = [int(p) for p in f.read().split()]
                except OSError:
                    continue
                for pid in pids:
                    try:
                        with open("/proc/%d/cmdline" % pid, "rb") as f:
                            argv = f.read().split(b"\0")
                    except OSError:
                        continue
                    name = os.path.basename(argv[0].decode(errors="replace"))
                    if (role == "server" and name == "Tundo-UPnP" and b"--iswatched" in argv) or \
                            (role == "scanner" and name == "Ferndex"):
                        return pid
                    pending.append(pid)
        return None

    def lock_holder(self):
        """The pid holding the media database's write lock, or None."""
        try:
            st = os.stat(self.lock_path)
            with open("/proc/locks") as f:
                lines = f.read().splitlines()
        except OSError:
            return None
        key = "%02x:%02x:%d" % (os.major(st.st_dev), os.minor(st.st_dev), st.st_ino)
        for line in lines:
            fields = line.split()
            if len(fields) >= 6 and fields[1] == "FLOCK" and fields[3] == "WRITE" and fields[5] == key:
                return int(fields[4])
        return None

    def listed(self):
        """The tracks the status file says the library holds once a scan
        ended; -1 while a scan runs."""
        try:
            with open(os.path.join(self.data, "TundoStatus.bin"), "rb") as f:
                status = f.read().replace(b"\0", b"").decode(errors="replace")
        except OSError:
            return -1
        found = re.match(r"Library Contains (\d+) Tracks", status)
        return int(found.group(1)) if found else -1

    def control_url(self):
        """The ContentDirectory's control URL; None while the child does not
        answer."""
        conn = http.client.HTTPConnection("127.0.0.1", PORT, timeout=30)
        try:
            conn.request("GET", "/DeviceDescription.xml")
            body = conn.getresponse().read().decode(errors="replace")
        except (OSError, http.client.HTTPException):
            return None
        finally:
            conn.close()
        found = re.search(r"<controlURL>([^<]*/ContentDirectory/control\.xml)</controlURL>", body)
        return found.group(1) if found else None

    def watch_log(self, stop, found):
        """Until stop, appends to found the new lines of the server child's
        debug log (UTF-16LE; cut back to nothing when it grows too large, so
        it is followed as it is written) that tell of a read that failed."""
        path = os.path.join(self.data, "tundo-debug-tundo.txt")
        offset, partial = 0, ""
        wanted = re.compile(r"[Cc]ould not|not be read|malformed|kept the previous")
        while not stop.wait(0.2):
            try:
                with open(path, "rb") as f:
                    if os.fstat(f.fileno()).st_size < offset:
                        offset, partial = 0, ""
                    f.seek(offset)
                    chunk = f.read()
            except OSError:
                continue
            chunk = chunk[:len(chunk) - len(chunk) % 2]
            offset += len(chunk)
            lines = (partial + chunk.decode("utf-16-le", errors="replace")).split("\n")
            partial = lines.pop()[-4000:]
            for line in lines:
                if wanted.search(line[:2000]):
                    found.append(line[:400])
                    say("  log:", line[:400].rstrip())


class Tally:
    def __init__(self):
        self.lock = threading.Lock()
        self.restart = 0.0        # when the last child was killed
        self.counts = {}
        self.errors = []          # (seconds after the kill, start, code)
        self.lacking = []
        self.art = []             # album-art addresses of the items listed, the latest last

    def count(self, name, by=1):
        with self.lock:
            self.counts[name] = self.counts.get(name, 0) + by

    def error(self, start, code):
        with self.lock:
            self.errors.append((time.monotonic() - self.restart, start, code))
        say("  page at %d answered %d, %.2f s after the kill" % (start, code, time.monotonic() - self.restart))

    def check(self, items):
        self.count("items", len(items))
        for item in items:
            art = next((c.text for c in item if local(c.tag) == "albumArtURI" and c.text), None)
            if art:
                with self.lock:
                    self.art = self.art[-999:] + [art]
            lacking = without_values(item)
            if lacking:
                title = next((c.text for c in item if local(c.tag) == "title"), "")
                with self.lock:
                    self.lacking.append((item.get("id"), title, lacking))
                say("  item %s %r without %s" % (item.get("id"), title, " and ".join(lacking)))


def page_client(control, container, tally, stop, first_only, rng):
    """Asks for pages of the container until stop: its first page, or pages
    at random places."""
    total = 0
    while not stop.is_set():
        start = 0 if first_only or total <= PAGE else rng.randrange(0, total - PAGE)
        try:
            total, _containers, items = browse(control, container, start, PAGE)
        except Fault as fault:
            tally.count("pages failed")
            tally.error(start, fault.code)
            continue
        except (OSError, ET.ParseError):
            # The child is down between the kill and its restart.
            stop.wait(0.05)
            continue
        tally.count("first pages" if start == 0 else "other pages")
        tally.check(items)


def art_client(tally, stop, rng):
    """Fetches the album art of items listed before, as players showing them
    do: in a child just started, the first one opens the album-art rows'
    connection while the first Browse reads the library."""
    while not stop.is_set():
        with tally.lock:
            art = rng.choice(tally.art) if tally.art else None
        if art is None:
            stop.wait(0.2)
            continue
        address = re.sub(r"^http://[^/]+", "", art)
        try:
            conn = http.client.HTTPConnection("127.0.0.1", PORT, timeout=60)
            try:
                conn.request("GET", address)
                status = conn.getresponse().status
                tally.count("art %d" % status)
            finally:
                conn.close()
        except (OSError, http.client.HTTPException):
            stop.wait(0.05)


def find_all_titles(control):
    """The object id of [All Titles], walked to from the root."""
    found = "0"
    for wanted in ("Title", "[All Titles]"):
        _total, containers, _items = browse(control, found, 0, 0)
        found = next((cid for cid, title in containers if title == wanted), None)
        if found is None:
            raise SystemExit("no %s container" % wanted)
    return found


def wait_for(predicate, limit, step=0.1):
    until = time.monotonic() + limit
    while time.monotonic() < until:
        value = predicate()
        if value:
            return value
        time.sleep(step)
    return None


def rewrite(files, count, rng):
    """Writes count files again as they are: the scanner sees them changed
    and writes their rows anew."""
    for path in rng.sample(files, min(count, len(files))):
        with open(path, "r+b") as f:
            first = f.read(1)
            f.seek(0)
            f.write(first)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("bin")
    ap.add_argument("library")
    ap.add_argument("--rounds", type=int, default=10)
    ap.add_argument("--rewrite", type=int, default=3000, help="files rewritten per round")
    ap.add_argument("--state", help="keep the private home here between runs")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--clients", type=int, default=8, help="clients asking for pages at random places")
    ap.add_argument("--kills", type=int, default=4, help="kills of the server child per rescan at the most")
    ap.add_argument("--art-clients", type=int, default=2, help="clients fetching the album art of listed items")
    args = ap.parse_args()
    enter_namespaces()
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    subprocess.run(["ip", "link", "set", "lo", "multicast", "on"], check=True)

    rng = random.Random(args.seed)
    library = os.path.abspath(args.library)
    files = [os.path.join(root, name) for root, _dirs, names in os.walk(library) for name in names
             if name.rsplit(".", 1)[-1].lower() in ("flac", "mp3", "m4a")]
    home = args.state or tempfile.mkdtemp(prefix="restart-under-scan-")
    server = Server(os.path.abspath(args.bin), home, library)
    server.start()
    tally = Tally()
    stop = threading.Event()
    clients = []
    failed = []
    watcher = threading.Thread(target=server.watch_log, args=(stop, failed), daemon=True)
    watcher.start()
    try:
        say("waiting for the first scan of %d files" % len(files))
        if not wait_for(lambda: server.listed() >= len(files) * 9 // 10 and server.lock_holder() is None, 7200, 1.0):
            raise SystemExit("the first scan did not end")
        control = wait_for(lambda: server.control_url(), 60, 0.5)
        container = find_all_titles(control)
        say("[All Titles] is %s; the library holds %d tracks" % (container, server.listed()))
        for i in range(1 + args.clients):
            thread = threading.Thread(target=page_client, daemon=True,
                                      args=(control, container, tally, stop, i == 0, random.Random(rng.random())))
            thread.start()
            clients.append(thread)
        for i in range(args.art_clients):
            thread = threading.Thread(target=art_client, daemon=True, args=(tally, stop, random.Random(rng.random())))
            thread.start()
            clients.append(thread)
        for round_number in range(1, args.rounds + 1):
            rewrite(files, args.rewrite, rng)
            scanner = server.child("scanner")
            if scanner is None or not wait_for(lambda: server.lock_holder() == scanner, 120, 0.02):
                say("round %d: the scanner took no write lock" % round_number)
                continue
            # Killed again and again while the rescan lasts, each time once
            # the new child has answered.
            kills = 0
            while kills < args.kills and server.listed() < 0:
                time.sleep(rng.uniform(0.0, 3.0))
                victim = server.child("server")
                writing = server.lock_holder() == scanner
                with tally.lock:
                    tally.restart = time.monotonic()
                    answered = tally.counts.get("first pages", 0)
                os.kill(victim, signal.SIGKILL)
                kills += 1
                tally.count("kills")
                wait_for(lambda: tally.counts.get("first pages", 0) > answered, 120)
                say("round %d: killed %d %s; the new child answered %.1f s later" % (
                    round_number, victim, "while the scanner wrote" if writing else "between the scanner's writes",
                    time.monotonic() - tally.restart))
            # The round ends when the rescan does.
            wait_for(lambda: server.listed() >= 0 and server.lock_holder() is None, 600, 0.5)
    finally:
        stop.set()
        for thread in clients + [watcher]:
            thread.join(70)
        server.stop()
    say("pages:", ", ".join("%s %d" % kv for kv in sorted(tally.counts.items())))
    say("pages answered with an error: %d; items without their values: %d" % (len(tally.errors), len(tally.lacking)))
    for seconds, start, code in tally.errors:
        say("  %d at start %d, %.2f s after the kill" % (code, start, seconds))
    say("debug log lines of reads that failed: %d" % len(failed))
    if not args.state:
        shutil.rmtree(home, ignore_errors=True)
    return 1 if tally.errors or tally.lacking else 0


if __name__ == "__main__":
    sys.exit(main())
