#!/usr/bin/python3
"""A media folder on a network share whose server stops answering, with the
release programs: how long the requests that have nothing to do with the
share wait while every file-system call on it waits.

    hung_share_bench.py BIN LIBRARY [--albums N] [--hang S] [--players N]

BIN holds the programs (build/release/bin, with tools/hung-share); LIBRARY is
a corpus.py library, the healthy media folder. A few of its album folders are
copied into a second folder, which tools/hung-share mirrors at a mount point
that is the second media folder (the share). The supervisor runs in a private
home; once its scanner has listed both folders, the share is hung twice for
--hang seconds (45 unless given):

A  One client browses into the share: from "0" through "Additional" and
   "Folders & Filename Browsing" down to an album folder of the share, round
   after round. Once a call of the server is held on the share (or after
   5 s), other clients send, each one after another until the share answers
   again: Browse of "0", BrowseMetadata of "0", Browse of an album of the
   healthy folder, and the start of a stream of a healthy track (the time to
   its first byte).
B  Nothing of the share is browsed. At once 24 players each start a track of
   the healthy folder, while Browse of "0" and of the healthy album go on as
   in A.

For each case it prints, per request kind, how many were sent, the longest
wait and how many waited more than 2 s; the waits and answers of the
requests of the client browsing into the share (an error answer, such as
the UPnP error 800 or HTTP 503, is an answer); and the calls held on the
share, by process and thread. Runs in the private namespaces the calling
script made (bench/hung_share_bench.sh)."""
import argparse
import datetime
import http.client
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "program", "stress"))
import programs_stress as stress  # noqa: E402  (the programs in a private home, SOAP envelopes, DIDL pages)

SLOW_S = 2.0
# A request still unanswered this long after it was sent is given up.
GIVE_UP_S = 300.0
# How long a client rests between two requests of one kind.
PACE_S = 0.2
SCAN_LIMIT_S = 3600
WALK_BELOW = "Browse of a folder %d below the share's"


def say(*words):
    print(" ".join(str(w) for w in words), flush=True)


def now():
    return time.monotonic()


# ---------------------------------------------------------------- the share

class Share:
    """tools/hung-share over a folder: started, told to hang, and read."""

    def __init__(self, program, source, mount, control):
        self.mount, self.control = mount, control
        self.lock = threading.Condition()
        self.lines = []  # (monotonic time, line)
        self.calls = []  # held calls: (monotonic time, call, thread, path, process, thread name)
        self.process = subprocess.Popen([program, source, mount, control], stdin=subprocess.DEVNULL,
                                        stdout=subprocess.PIPE, text=True)
        self.reader = threading.Thread(target=self.read, name="hung-share output", daemon=True)
        self.reader.start()
        if self.wait_for(lambda line: line.startswith("mounted "), 0, 30) is None:
            raise SystemExit("hung-share did not mount %s (exit %s)" % (mount, self.process.poll()))

    def read(self):
        for line in self.process.stdout:
            line = line.rstrip("\n")
            words, call = line.split(" ", 3), None
            if words[0] == "held" and len(words) == 4:
                # The thread waits now: its process and name can be read.
                thread = int(words[2])
                call = (now(), words[1], thread, words[3]) + thread_process(thread)
            with self.lock:
                if call:
                    self.calls.append(call)
                self.lines.append((now(), line))
                self.lock.notify_all()
        with self.lock:
            self.lines.append((now(), "(ended)"))
            self.lock.notify_all()

    def wait_for(self, test, since_index, limit):
        """The first (time, line) from line since_index on that passes test,
        waiting at most limit seconds for it; None when none came."""
        until = now() + limit
        with self.lock:
            while True:
                for t, line in self.lines[since_index:]:
                    if test(line):
                        return t, line
                    if line == "(ended)":
                        return None
                left = until - now()
                if left <= 0:
                    return None
                self.lock.wait(left)

    def count(self):
        with self.lock:
            return len(self.lines)

    def hang(self, seconds):
        """Hangs the share for seconds; the index of its "hung" line."""
        mark = self.count()
        with open(self.control, "w") as pipe:
            pipe.write("hang %d\n" % seconds)
        if self.wait_for(lambda line: line.startswith("hung"), mark, 30) is None:
            raise SystemExit("hung-share did not hang")
        return mark

    def released(self, mark, limit):
        return self.wait_for(lambda line: line.startswith("released"), mark, limit)

    def held(self, since):
        """The calls held since then: (time, call, thread, path, process,
        thread name)."""
        with self.lock:
            return [call for call in self.calls if call[0] >= since]

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(30)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


def thread_process(thread):
    """(process id, thread name) of a thread id; (None, None) when it is gone."""
    try:
        with open("/proc/%d/status" % thread) as f:
            status = dict(line.split(":", 1) for line in f if ":" in line)
        return int(status["Tgid"].strip()), status["Name"].strip()
    except (OSError, KeyError, ValueError):
        return None, None


def write_media_folders(programs, folders):
    """The instance's media folders list: UTF-16LE with its mark, one folder
    a line."""
    os.makedirs(programs.data, exist_ok=True)
    text = "\ufeff" + "".join(folder + "\r\n" for folder in folders)
    with open(os.path.join(programs.data, "MediaFoldersWatch.txt"), "wb") as f:
        f.write(text.encode("utf-16-le"))


# ---------------------------------------------------------------- requests

class Answer:
    def __init__(self, waited, text, page=None):
        self.waited, self.text, self.page = waited, text, page


def exchange(host, port, method, path, body=None, headers=None, first_byte_only=False):
    """One request on its own connection: (status, the body or its first
    byte, seconds waited), or the Answer that says why there was none."""
    started = now()
    try:
        conn = http.client.HTTPConnection(host, port, timeout=GIVE_UP_S)
        try:
            conn.request(method, path, body, headers or {})
            answer = conn.getresponse()
            data = answer.read(1) if first_byte_only else answer.read()
        finally:
            conn.close()
    except TimeoutError:
        return Answer(now() - started, "no answer")
    except (OSError, http.client.HTTPException) as e:
        return Answer(now() - started, "failed: %s" % (e or type(e).__name__))
    return answer.status, data, now() - started


def soap(control, action, arguments):
    """One action on its own connection; the Answer: "200" (with its page),
    "UPnP <code>", "HTTP <status>", or why there was none."""
    got = exchange("127.0.0.1", stress.PORT, "POST", control, stress.envelope(action, arguments), {
        "Content-Type": 'text/xml; charset="utf-8"', "SOAPACTION": '"%s#%s"' % (stress.DIRECTORY, action)})
    if isinstance(got, Answer):
        return got
    status, data, waited = got
    if status == 500:
        try:
            code = next((e.text for e in ET.fromstring(data).iter() if stress.local(e.tag) == "errorCode"), None)
        except ET.ParseError:
            code = None
        if code is not None:
            return Answer(waited, "UPnP %s" % code)
    if status != 200:
        return Answer(waited, "HTTP %d" % status)
    try:
        page = stress.Client.page(action, ET.fromstring(data))
    except (ET.ParseError, stress.Broken) as e:
        return Answer(waited, "200, unreadable: %s" % str(e)[:200])
    return Answer(waited, "200", page)


def browse(control, object_id, count=200):
    return soap(control, "Browse", [("ObjectID", object_id), ("BrowseFlag", "BrowseDirectChildren"),
                                    ("Filter", "*"), ("StartingIndex", "0"), ("RequestedCount", str(count)),
                                    ("SortCriteria", "")])


def metadata(control, object_id):
    return soap(control, "Browse", [("ObjectID", object_id), ("BrowseFlag", "BrowseMetadata"), ("Filter", "*"),
                                    ("StartingIndex", "0"), ("RequestedCount", "0"), ("SortCriteria", "")])


def search_tracks(control, count):
    return soap(control, "Search", [("ContainerID", "0"),
                                    ("SearchCriteria", 'upnp:class derivedfrom "object.item.audioItem"'),
                                    ("Filter", "*"), ("StartingIndex", "0"), ("RequestedCount", str(count)),
                                    ("SortCriteria", "")])


def first_byte(url):
    """GET of a stream until its first body byte (or the end of an answer
    without one); the Answer."""
    parts = urllib.parse.urlsplit(url)
    got = exchange(parts.hostname, parts.port or 80, "GET", parts.path + ("?" + parts.query if parts.query else ""),
                   first_byte_only=True)
    if isinstance(got, Answer):
        return got
    status, data, waited = got
    if status != 200:
        return Answer(waited, "HTTP %d" % status)
    return Answer(waited, "200" if data else "200, no bytes")


# ---------------------------------------------------------------- what to ask

def child(page, title):
    return next((c for c in page.containers if c[1] == title), None) if page else None


class Targets:
    """The ids and addresses the cases use, found by browsing before the
    hang: the way into the share (never its folder itself, whose listing
    the server would keep), a healthy album, healthy tracks."""

    def __init__(self, control, healthy, share, share_folder, players):
        self.control = control
        root = browse(control, "0").page
        additional = child(root, "Additional")
        folders = child(browse(control, additional[0]).page, "Folders & Filename Browsing") if additional else None
        top = browse(control, folders[0]).page if folders else None
        listed = child(top, os.path.basename(share_folder))
        if not listed:
            raise SystemExit("the share's folder is not listed under Additional / Folders & Filename Browsing: %s"
                             % ([c[1] for c in top.containers] if top else "no listing"))
        self.walk = [("Browse 0", "0"), ("Browse of Additional", additional[0]),
                     ("Browse of Folders & Filename Browsing", folders[0]),
                     ("Browse of the share's folder", listed[0])]

        found = search_tracks(control, 0).page
        items = found.items if found else []
        on_share = sum(1 for item in items if stress.item_iid(item.id) in share)
        if on_share == 0:
            raise SystemExit("the library lists no track of the share")
        self.album, self.album_title = self.healthy_album(root, healthy)
        if self.album is None:
            raise SystemExit("no album container lists only tracks of the healthy folder")
        album_page = browse(control, self.album).page
        self.track = next(r for item in album_page.items for r in item.resources if ".forced" not in r)
        self.player_tracks = []
        for item in items:
            originals = [r for r in item.resources if ".forced" not in r]
            if originals and stress.item_iid(item.id) in healthy:
                self.player_tracks.append(originals[0])
        if len(self.player_tracks) < players:
            raise SystemExit("Search found %d tracks of the healthy folder, %d players want one each"
                             % (len(self.player_tracks), players))
        self.player_tracks = self.player_tracks[:players]
        self.library_tracks, self.share_tracks = len(items), on_share

    def healthy_album(self, root, healthy):
        """An album container (below "Album" of the root) of at least two
        tracks, all of them files of the healthy folder, found depth first;
        not "(Unknown Album)"."""
        album_root = child(root, "Album")
        stack = [album_root] if album_root else []
        for _ in range(200):
            if not stack:
                break
            node = stack.pop()
            page = browse(self.control, node[0]).page
            if page is None:
                continue
            if page.items and not page.containers:
                if len(page.items) >= 2 and not node[1].startswith("(") and \
                        all(stress.item_iid(item.id) in healthy for item in page.items):
                    return node[0], node[1]
                continue
            stack.extend(reversed(page.containers[:5]))
        return None, None


def track_ids(top, shown_as=None):
    """The track ids of the files below top, as the server computes them from
    each file's path (below shown_as instead of top when given)."""
    ids = set()
    for folder, _dirs, files in os.walk(top):
        for name in files:
            path = os.path.join(folder, name)
            if shown_as is not None:
                path = os.path.join(shown_as, os.path.relpath(path, top))
            ids.add(stress.path_hash(path))
    return ids


# ---------------------------------------------------------------- a case

class Record:
    def __init__(self):
        self.lock = threading.Lock()
        self.answers = {}  # kind -> [Answer]

    def add(self, kind, answer):
        with self.lock:
            self.answers.setdefault(kind, []).append(answer)

    def of(self, kind):
        with self.lock:
            return list(self.answers.get(kind, ()))


def repeat(kind, ask, record, stop):
    """Sends ask() again and again until stop is set, each after the last
    answer (and a short rest)."""
    while not stop.is_set():
        record.add(kind, ask())
        stop.wait(PACE_S)


def browse_into_share(walk, control, record, stop):
    """One client browsing from "0" into the share and down its first
    folders to one that lists tracks, round after round; a round ends at the
    first answer that is not a listing."""
    while not stop.is_set():
        page = None
        for kind, object_id in walk:
            answer = browse(control, object_id)
            record.add(kind, answer)
            page = answer.page
            if page is None or stop.is_set():
                break
        for depth in range(1, 4):
            if page is None or page.items or not page.containers or stop.is_set():
                break
            answer = browse(control, page.containers[0][0])
            record.add(WALK_BELOW % depth, answer)
            page = answer.page
        stop.wait(PACE_S)


def start(target, *args):
    thread = threading.Thread(target=target, args=args, daemon=True)
    thread.start()
    return thread


def table(record, kinds):
    say("  %-40s %5s %8s %9s   %s" % ("request", "sent", "longest", "over 2 s", "answers"))
    for kind in kinds:
        answers = record.of(kind)
        longest = max((a.waited for a in answers), default=0.0)
        slow = sum(1 for a in answers if a.waited > SLOW_S)
        say("  %-40s %5d %7.1fs %9d   %s" % (kind, len(answers), longest, slow, tally(a.text for a in answers)))


def tally(texts):
    counts = {}
    for text in texts:
        counts[text] = counts.get(text, 0) + 1
    return ", ".join("%s x%d" % (text, n) for text, n in counts.items())


def held_report(share, since, programs):
    calls = share.held(since)
    say("  calls held on the share: %d" % len(calls))
    owners = {}
    for _t, call, thread, path, process, name in calls:
        owner = "%s, thread %s" % (programs.role(process), name) if process else "thread %d (gone)" % thread
        owners.setdefault(owner, []).append("%s %s" % (call, path))
    for owner, what in sorted(owners.items()):
        say("    %s: %s" % (owner, tally(what)))


def run_case(name, share, hang_s, programs, begin):
    """Hangs the share, runs begin(record, stop) (which starts the clients
    and returns their threads), stops the clients when the share answers
    again and waits for their last answers."""
    children = programs.children()
    record, stop = Record(), threading.Event()
    hung_at = now()
    mark = share.hang(hang_s)
    threads = begin(record, stop, mark)
    released = share.released(mark, hang_s + 60)
    stop.set()
    for thread in threads:
        thread.join(GIVE_UP_S + 10)
    say("%s: the share hung for %s; the clients' last answer %.1f s after the hang began" % (
        name, released[1].split(":")[0].replace("released after ", "") if released else "(no release seen)",
        now() - hung_at))
    after = programs.children()
    if after != children:
        say("  the supervisor's children changed during the case: %s before, %s after" % (children, after))
    return record, hung_at


def wait_until_answering(control, limit):
    """Waits until Browse of "0" answers within the slow mark again (after
    a case); the seconds it took, or None."""
    started = now()
    while now() - started < limit:
        if browse(control, "0").waited <= SLOW_S:
            return now() - started
        time.sleep(1)
    return None


# ---------------------------------------------------------------- main

def main(argv):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("bin")
    parser.add_argument("library")
    parser.add_argument("--albums", type=int, default=6, help="album folders copied onto the share (6)")
    parser.add_argument("--hang", type=int, default=45, help="seconds the share hangs in each case (45)")
    parser.add_argument("--players", type=int, default=24, help="players of case B (24)")
    options = parser.parse_args(argv)
    bin_folder, library = os.path.abspath(options.bin), os.path.abspath(options.library)
    stress.bring_up_loopback()

    work = tempfile.mkdtemp(prefix="hung-share-bench-")
    # The media folder is a folder on the share, as it is on a mounted
    # network share: reaching it looks it up on the share.
    source, mount = os.path.join(work, "share-source"), os.path.join(work, "share")
    share_folder = os.path.join(mount, "Music")
    os.makedirs(mount)
    # Album folders of tracks (not corpus.py's 30 MB stream test or its
    # tagless files).
    copied = [folder for folder in stress.album_folders(library)
              if not folder.startswith(("Bench Stream", "Unsorted"))][:options.albums]
    for folder in copied:
        shutil.copytree(os.path.join(library, folder), os.path.join(source, "Music", folder))
    share = Share(os.path.join(bin_folder, "hung-share"), source, mount, os.path.join(work, "share-control"))
    programs = stress.Programs(bin_folder, work, library)
    try:
        say("hung-share bench, %s, load average %.1f %.1f %.1f, %d processors" % (
            (datetime.datetime.now().isoformat(timespec="seconds"),) + os.getloadavg() + (os.cpu_count(),)))
        say("media folders: %s (%d files), %s on the share (%d album folders copied, %d files)" % (
            library, sum(len(f) for _r, _d, f in os.walk(library)), share_folder, len(copied),
            sum(len(f) for _r, _d, f in os.walk(source))))
        write_media_folders(programs, [library, share_folder])
        programs.start()
        started = now()
        tracks = programs.wait_for_first_scan(SCAN_LIMIT_S, 1)
        if tracks is None:
            raise SystemExit("the first scan did not end within %d s" % SCAN_LIMIT_S)
        control = programs.control_url(60)
        if control is None:
            raise SystemExit("the server did not answer /DeviceDescription.xml")
        say("scanned %d tracks in %.0f s; processes: %s" % (tracks, now() - started, programs.children()))
        targets = Targets(control, track_ids(library), track_ids(os.path.join(source, "Music"), share_folder),
                          share_folder, options.players)
        say("the library lists %d tracks, %d of them on the share" % (targets.library_tracks, targets.share_tracks))
        say("walk into the share: %s, then down its first folders" % " / ".join(
            object_id for _kind, object_id in targets.walk))
        say("healthy album: %s (%s); healthy track %s" % (targets.album, targets.album_title, targets.track))

        kinds_a = ["Browse 0", "BrowseMetadata 0", "Browse of a healthy album", "stream of a healthy track"]

        def begin_a(record, stop, mark):
            walker = Record()
            begin_a.walker = walker
            threads = [start(browse_into_share, targets.walk, control, walker, stop)]
            # The others start once the server waits on the share.
            share.wait_for(lambda line: line.startswith("held "), mark, 5)
            asks = [lambda: browse(control, "0"), lambda: metadata(control, "0"),
                    lambda: browse(control, targets.album), lambda: first_byte(targets.track)]
            threads += [start(repeat, kind, ask, record, stop) for kind, ask in zip(kinds_a, asks)]
            return threads

        say("")
        record, hung_at = run_case("case A (one client browses into the share)", share, options.hang, programs, begin_a)
        table(record, kinds_a)
        say("  the client browsing into the share:")
        table(begin_a.walker, [kind for kind, _id in targets.walk] + [WALK_BELOW % d for d in range(1, 4)])
        held_report(share, hung_at, programs)

        recovered = wait_until_answering(control, 300)
        say("")
        say("Browse 0 answered within 2 s again %s after case A" % (
            "%.1f s" % recovered if recovered is not None else "not within 300 s"))

        kinds_b = ["stream of a healthy track (player)", "Browse 0", "Browse of a healthy album"]

        def begin_b(record, stop, mark):
            threads = [start(lambda url=url: record.add(kinds_b[0], first_byte(url))) for url in targets.player_tracks]
            asks = [lambda: browse(control, "0"), lambda: browse(control, targets.album)]
            threads += [start(repeat, kind, ask, record, stop) for kind, ask in zip(kinds_b[1:], asks)]
            return threads

        say("")
        record, hung_at = run_case("case B (%d players start healthy tracks; the share is not browsed)" % options.players,
                                share, options.hang, programs, begin_b)
        table(record, kinds_b)
        held_report(share, hung_at, programs)
    finally:
        code = programs.stop()
        share.stop()
        say("")
        say("supervisor exit code after SIGTERM: %s" % code)
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
