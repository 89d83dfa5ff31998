#!/usr/bin/python3
"""Media folders on a network share that stops answering, or answers slowly,
with the release programs: what waits, what fails, and whether stops and
starts of the programs are held by the share.

    hung_share_bench.py BIN LIBRARY [--scenario NAME[,NAME...]] [--hang S]
                        [--long-hang S] [--calls-hang S] [--albums N]
                        [--players N] [--slow-ms MS] [--slow-players-s S] [--rounds N]

BIN holds the programs (build/release/bin, with tools/hung-share); LIBRARY is
a corpus.py library. The healthy media folder is a copy of LIBRARY made of
hard links ("healthy"). tools/hung-share mirrors a folder at a mount point,
the way a cifs or nfs share is mounted; on it lie "Music" (--albums album
folders of the library, 30 unless given, and "Five Albums", a folder of five
more album folders), "Linked" (five more) and "Other" (an empty album
folder). The media folders are, in this order: the share's "Music" (listed
first), "healthy", and "linked", a symbolic link on the local disk to the
share's "Linked". The supervisor runs in a private home; each scenario
starts it, waits until its scanner has listed the folders and is idle,
learns the ids and addresses it needs by browsing as a control point does,
hangs the share (--hang seconds, 45 unless given), measures, and ends every
process it started (the hang released first). A scenario prints each of its
checks as a row: what was measured, the bound, PASS or FAIL; the run ends
with all rows in one table.

The share and its requests:
  browse-share  one client browses from "0" into the share's folder and on
                down, round after round; once a call of the server is held,
                others send Browse of "0", BrowseMetadata of "0", Browse of a
                healthy album and a healthy stream's start, one after another:
                each answers within 2 s.
  players       nothing of the share is browsed; --players players (24) each
                start a healthy track at once, while Browse of "0" and of the
                healthy album go on: each answers within 2 s.
  link          100 stream starts of tracks of "linked" (over the cap of 32
                calls per share); then stream starts, Browse and folder art of
                folders of "healthy" (each a different one), and Browse of "0":
                each answers 200 within 2 s.
  tasks         24 folder-art requests of the share's album folders, 40 stream
                starts of its tracks, a player that skips through its tracks (a
                new start every 2 s, each given up) and 10 Browses of its album
                folders, all at once; then Browse of "0", Browse of a healthy
                album, healthy stream starts and album art of healthy albums
                from the art store: each answers 200 within 2 s.
  converted     only open and read hang (hang-io); 36 converted starts (the
                WAV resource) of tracks of the share: at most 32 threads of
                the server child in calls on the share.
  slow          no hang: the share answers every call after 110 ms (delay);
                Browse of "Five Albums" answers 200 within a control point's
                30 s, whole: as many of its folders with art as in the same
                Browse once the share answers at once.
  mount-level   a fourth media folder, "holder" (two album folders of the
                library and "nas", a bind mount of the share), with "NAS
                Music", a link into the share, made for the scenario:
                Browse of its level answers 200 within 2 s after the
                server's 15 s wait,
                every entry listed ("nas" by its name, without art), and so
                does the next Browse; once the share answers, the level is
                whole within 2 s. (This scenario and site-mounts add
                "holder".)
The stops and starts:
  stop-browse   a Browse of the share's folder, then SIGTERM to the supervisor
                17 s into the hang: it ends within 5 s.
  stop-site     the same after the site's folder browser into the share.
  stop-rescan   the same after the site's Rescan.
  restart       the site's Restart while a Browse of the share's folder waits:
                a new server child answers on 26125 and the site on 45537
                within 5 s.
  new-start     a Browse of the share's folder, SIGTERM 17 s into the hang and
                a new start of the program right after: its children answer on
                26125 and 45537 within 5 s.
  kill9         a Rescan, the site's folder browser into the share and a Browse
                of its folder (each child waits on the share), kill -9 of the
                supervisor 17 s into the hang: within 5 s neither port
                answers; then a new start: its children answer on both ports
                within 5 s.
  site          the site's folder browser into the share, and in a second hang
                "Add this folder" of a folder on it: meanwhile "/status", "/"
                and "/tundo.css" answer within 5 s; the browser and the adding
                answer within 5 s with the message that the folder did not
                answer in time, and nothing is added.
  rescan        a hang of --long-hang seconds (150); the site's Rescan, and an
                album added to the healthy folder: its tracks are in the
                library within 30 s; after the hang every track of the share
                is still there.
  site-mounts   the folder browser into folders of the share that no media
                folder lists ("Linked", "Other"), 33 times (past the cap of
                32 calls left waiting on a share), in one hang long enough
                for them: the first answer after the site's 5 s with the
                message, the last at once; then the browser at "holder"
                (which holds the share's mount point) and at an album folder
                of the healthy folder and at a folder of the local disk that
                no media folder lists ("elsewhere") answers within 2 s with
                its listing, and "/status" within 2 s.
One mount's calls against its neighbours ("mounts"):
  mount-starts  holder (as in mount-level, without the link): 100 stream
                starts of tracks under holder/nas at once; once they are held
                the first start of one local album of holder, and 17 s into
                the hang (the flood's calls given up at the server's wait)
                the first of the other: each 200 within 2 s.
  link-album    "shelf", a fifth media folder of 24 album folders, the first
                of which also holds x.flac, a link to a FLAC track of the
                share; three visits each of shelf's level and of that album
                folder, then two of holder's level, in one hang: the level
                200 within 2 s with the art of every other folder (as once
                the share answers), the album 200 within 2 s with its local
                tracks, holder's level 200 within 2 s with every entry; then
                healthy starts 200 within 2 s.
  slow-disk     no hang: the share answers every call after --slow-ms (1500) ms; 20
                starts of its tracks at once: all 200 (however long they take);
                meanwhile healthy starts, Browse and folder art of healthy
                folders and Browse of a healthy album: each 200 within 2 s.
  mount-calls   a hang of --calls-hang seconds (600), two players starting
                the share's tracks one after another (each start given up
                after 30 s, a second's rest between) and a control point
                sending a Browse of the share's folder or of one of its album
                folders (listed before the hang) every 5 s: at most 32 of the
                server child's threads in calls on the share (sampled every 2
                s, and the calls the mirror held), and from 120 s on (half
                the hang when shorter) its threads at most 6 apart.
Requests held by a child that is replaced or stopped ("replaced"):
  stop-answer   a hang of 60 s, a Browse of the share's folder held, the
                site's Restart 3 s into it: the Browse is answered 800 within
                3 s of the Restart; the share is let go, and once a new child
                serves, the same with SIGTERM to the supervisor (a new one is
                started for the next round). --rounds rounds (1) of both; a
                row for each kind of stop, over all rounds.
  restarts      ten times in one hang of --long-hang seconds: a Browse of the
                share's folder held, the site's Restart, a new server child
                waited for (up to 8 s, for the first 8): the Browses end
                within 3 s of their Restart; the site's answer to the ninth
                and tenth, and /status after them, say that the restart
                waits; the server child is replaced within 5 s of the share
                answering.
Counted against the share: which calls given up on count it as one that
stopped answering, what a hang leaves behind, also over the scanners that
Rescans replace ("counted"):
  rescans-held  new album folders (20 tracks or more) put on the share unseen, then
                only open and read hang (hang-io, --long-hang seconds): the
                site's Rescan and four more 24 s apart, each replacing the
                scanner, whose tag readers the share holds: sampled every
                second, at most 16 tag readers left behind (killed, held in
                the share), beside the running readers of one scan (at most
                8); the supervisor's restarts do not wait for them; once the
                share answers, the new tracks are in the library within 60 s.
  share-folders ten music folders, each the files of one album, on a second
                mirror of their own, and "late", a local music folder listed
                after them, are made media folders and scanned; the mirror
                is slowed to 200 ms a call just before the site's Rescan and
                hangs (--hang s) 4.5 s into it, while the scanner makes their
                first look-ups and listings; an album is copied into "late":
                it is in the library within 20 s of the hang, the hang holds
                one call of the scanner (nothing more is asked of the share's
                folders), and the ten folders' tracks are all there after
                the hang.
  slow-players  no hang: the share answers every call after 100 ms (delay);
                for --slow-players-s seconds (90) two players play whole
                albums of its "Music" (each track read to its end, then the
                next) while a control point sends a Browse every 2 s, of the
                share's folder and of one of the folders it lists in turn
                (each on its own connection, given up after 30 s): every start
                and every Browse 200.
  lone-track    a second mirror whose folder, made a media folder, holds one
                new track and nothing else; its open and read hang
                (hang-io) for 75 s, and the site's Rescan: the track is in
                the library within 10 s of the release, and
                MediaIndexingErrors.txt does not list it.
--scenario takes names, "device" (browse-share to mount-level), "stops"
(stop-browse to site-mounts), "mounts", "replaced", "counted" or "all" (the
default). An
error answer (the UPnP error 800, HTTP 503) counts as an answer; a check that
asks for 200 does not take it. The calls the mirror held are listed by
process and thread. Runs in the private
namespaces the calling script made (bench/hung_share_bench.sh); as the first
process of its process namespace it reaps the children that the supervisor
leaves behind."""
import argparse
import datetime
import html
import http.client
import os
import re
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import traceback
import urllib.parse
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "program", "stress"))
import programs_stress as stress  # noqa: E402  (the programs in a private home, SOAP envelopes, DIDL pages)

# The bound of the device's requests, and of stops, starts and site pages.
SLOW_S = 2.0
STOP_S = 5.0
# A control point gives up on an answer after this long.
CONTROL_POINT_S = 30.0
# A request still unanswered this long after it was sent is given up.
GIVE_UP_S = 300.0
# How long a client rests between two requests of one kind.
PACE_S = 0.2
SCAN_LIMIT_S = 3600
# The stops are asked for this long into a hang: after the share's Browse
# failed at its 15 s wait, with its call still held.
STOP_AT_S = 17.0
SITE_PORT = 45537
# The delay per call of the slow share.
SLOW_CALL_MS = 110
WALK_BELOW = "Browse of a folder %d below the share's"
DEVICE_SCENARIOS = ["browse-share", "players", "link", "tasks", "converted", "slow", "mount-level"]
STOP_SCENARIOS = ["stop-browse", "stop-site", "stop-rescan", "restart", "new-start", "kill9", "site", "rescan",
                  "site-mounts"]
# One mount's calls against the other folders of its music folder and its disk.
MOUNT_SCENARIOS = ["mount-starts", "link-album", "slow-disk", "mount-calls"]
# Requests held by a server child that is replaced or stopped.
REPLACED_SCENARIOS = ["stop-answer", "restarts"]
# What the programs count against a share that stops answering (which calls
# given up on count it so, what a hang leaves behind), also over the processes
# that replace one another.
COUNTED_SCENARIOS = ["slow-players", "share-folders", "rescans-held", "lone-track"]
GROUPS = {"device": DEVICE_SCENARIOS, "stops": STOP_SCENARIOS, "mounts": MOUNT_SCENARIOS,
          "replaced": REPLACED_SCENARIOS, "counted": COUNTED_SCENARIOS}
ALL_SCENARIOS = DEVICE_SCENARIOS + STOP_SCENARIOS + MOUNT_SCENARIOS + REPLACED_SCENARIOS + COUNTED_SCENARIOS
# The scenarios that list the folder that holds a bind mount of the share.
HOLDER_SCENARIOS = {"mount-level", "site-mounts", "mount-starts", "link-album"}
# The scenarios that list "shelf", whose album folder holds a link into the share.
SHELF_SCENARIOS = {"link-album"}
SHELF_ALBUMS = 24
# The link's name in shelf's album folder.
SHELF_LINK = "x.flac"
# The hang of the stop-answer scenario; the stop is sent this long into it.
STOP_ANSWER_HANG_S = 60
STOP_ANSWER_AT_S = 3.0
# A request held by a child that is replaced or stopped ends within this long.
REPLACED_ANSWER_S = 3.0
# The restarts of the restarts scenario, and the processes left behind at
# which the supervisor stops replacing a child.
RESTARTS = 10
LEFT_BEHIND_CAP = 8
# The rescans-held scenario: its Rescans, how far apart, the tracks it adds
# to the share first, the tag readers left behind at which no new one starts
# and the readers of one scan at most (one per core but one, up to 8).
HELD_RESCANS = 5
HELD_RESCAN_EVERY_S = 24.0
HELD_NEW_TRACKS = 20
READERS_LEFT_BEHIND_CAP = 16
READERS_OF_A_SCAN = 8
# The delay per call of the slow disk, and the starts sent at once there.
SLOW_DISK_MS = 1500
SLOW_DISK_STARTS = 20
# A player gives up a start after this long.
PLAYER_S = 30.0
# The site's wait for a folder, and the calls left waiting on one share.
SITE_WAIT_S = 5.0
SHARE_CALLS = 32
# The share-folders scenario: its music folders on one share, each call of
# the share slowed by this much from just before the Rescan (so that the
# scan is still among their first look-ups when the share hangs), the hang
# this long into the Rescan, and the bound of the local folder's new album
# from the hang on (the scanner's 15 s wait for the call the hang met, and
# the rest of the scan).
SHARE_FOLDERS = 10
SHARE_FOLDERS_DELAY_MS = 200
SHARE_FOLDERS_HANG_AT_S = 4.5
SHARE_FOLDERS_S = 20.0
# The slow-players scenario: the delay per call of the share, the players,
# and how often its control point sends a Browse.
SLOW_PLAYERS_CALL_MS = 100
SLOW_PLAYERS = 2
SLOW_PLAYERS_BROWSE_S = 2.0
# The lone-track scenario's hang of open and read: longer than the scanner's
# 60 s for a tag read and its 2 s check after; the track is to be in the
# library this long after the release.
LONE_TRACK_HANG_S = 75
LONE_TRACK_S = 10.0


def say(*words):
    print(" ".join(str(w) for w in words), flush=True)


def now():
    return time.monotonic()


def seconds(value):
    return "%.1f s" % value


# ---------------------------------------------------------------- checks

class Checks:
    """The rows of the run: scenario, check, bound, what was measured, and
    whether it held."""

    def __init__(self):
        self.rows = []

    def add(self, scenario, check, bound, measured, ok):
        self.rows.append((scenario, check, bound, measured, ok))

    def print(self, scenario=None):
        """The rows (of one scenario, or all) as a Markdown table."""
        say("")
        say("| scenario | check | bound | measured | result |")
        say("|---|---|---|---|---|")
        for row_scenario, check, bound, measured, ok in self.rows:
            if scenario is None or row_scenario == scenario:
                say("| %s | %s | %s | %s | %s |" % (row_scenario, check, bound, measured, "PASS" if ok else "FAIL"))


# ---------------------------------------------------------------- the share

class Share:
    """tools/hung-share over a folder: started, told to hang, slow down or
    release, and read."""

    def __init__(self, program, source, mount, control):
        self.mount, self.control = mount, control
        self.lock = threading.Condition()
        self.lines = []  # (monotonic time, line)
        self.calls = []  # held calls: (monotonic time, call, thread, path, process, thread name, role)
        self.process = subprocess.Popen([program, source, mount, control], stdin=subprocess.DEVNULL,
                                        stdout=subprocess.PIPE, text=True)
        self.reader = threading.Thread(target=self.read, name="hung-share output", daemon=True)
        self.reader.start()
        if self.wait_for(lambda line: line.startswith("mounted "), 0, 30) is None:
            raise SystemExit("hung-share did not mount %s (exit %s)" % (mount, self.process.poll()))

    def read(self):
        for line in self.process.stdout:
            line = line.rstrip("\n")
            words, call, came = line.split(" ", 3), None, now()
            if words[0] == "held" and len(words) == 4:
                # The thread waits now: its process and name can be read.
                thread = int(words[2])
                process, name = thread_process(thread)
                call = (came, words[1], thread, words[3], process, name,
                        role_of(process) if process else "gone")
            with self.lock:
                if call:
                    self.calls.append(call)
                self.lines.append((came, line))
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

    def command(self, line):
        """Writes a command; without a mirror reading the pipe, nothing."""
        if self.process.poll() is not None:
            return
        try:
            fd = os.open(self.control, os.O_WRONLY | os.O_NONBLOCK)
        except OSError as e:
            say("hung-share's control pipe cannot be opened: %s" % e)
            return
        try:
            os.write(fd, (line + "\n").encode())
        finally:
            os.close(fd)

    def hang(self, seconds_, io=False):
        """Hangs the share for seconds_ (only open and read when io); the
        index of its "hung" line."""
        mark = self.count()
        self.command("%s %d" % ("hang-io" if io else "hang", seconds_))
        if self.wait_for(lambda line: line.startswith("hung"), mark, 30) is None:
            raise SystemExit("hung-share did not hang")
        return mark

    def release(self):
        self.command("release")

    def delay(self, ms):
        mark = self.count()
        self.command("delay %d" % ms)
        if ms > 0 and self.wait_for(lambda line: line.startswith("delay %d ms" % ms), mark, 30) is None:
            raise SystemExit("hung-share did not take the delay (a build of tools/hung-share without it?)")

    def released(self, mark, limit):
        return self.wait_for(lambda line: line.startswith("released"), mark, limit)

    def held(self, since):
        """The calls held since then: (time, call, thread, path, process,
        thread name, role of the process)."""
        with self.lock:
            return [call for call in self.calls if call[0] >= since]

    def wait_held_by(self, roles, mark, limit):
        """Waits for a held call of a process of one of the roles; the
        seconds waited, or None."""
        started = now()
        index = mark
        until = started + limit
        while now() < until:
            got = self.wait_for(lambda line: line.startswith("held "), index, until - now())
            if got is None:
                return None
            with self.lock:
                index = next(i for i in range(index, len(self.lines)) if self.lines[i] == got) + 1
                call = next((c for c in self.calls if c[0] == got[0]), None)
            if call and call[6] in roles:
                return now() - started
        return None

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


# ---------------------------------------------------------------- processes

_roles = {}


def proc_stat(pid):
    """(state, parent pid, start time) of a process, or None when it is gone."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return fields[0], int(fields[1]), int(fields[19])
    except (OSError, IndexError, ValueError):
        return None


def role_of(pid):
    """'supervisor', 'server child', 'site child', 'scanner', 'tag reader' or
    the program's name, by its command line (kept per process)."""
    stat = proc_stat(pid)
    if stat is None:
        return "pid %d (gone)" % pid
    key = (pid, stat[2])
    if key in _roles:
        return _roles[key]
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            argv = [a.decode(errors="replace") for a in f.read().split(b"\0") if a]
    except OSError:
        argv = []
    name = os.path.basename(argv[0]) if argv else ""
    if name == "Ferndex":
        role = "scanner"
    elif name.startswith("Ferndex-"):
        role = "tag reader"
    elif name == "Tundo-UPnP" and "--iswatched" in argv:
        role = "server child"
    elif name == "Tundo-UPnP" and "--webconfig" in argv:
        role = "site child"
    elif name == "Tundo-UPnP" and len(argv) == 1:
        role = "supervisor"
    elif name == "":
        return "pid %d (ending)" % pid
    else:
        role = name
    _roles[key] = role
    return role


def namespace_pids():
    """Every process of this process namespace but this one."""
    pids = []
    for entry in os.listdir("/proc"):
        if entry.isdigit() and int(entry) != os.getpid():
            pids.append(int(entry))
    return pids


def in_share_calls(pid):
    """The threads of a process that wait for an answer of a FUSE file system."""
    count = 0
    try:
        tasks = os.listdir("/proc/%d/task" % pid)
    except OSError:
        return 0
    for thread in tasks:
        try:
            with open("/proc/%d/task/%s/wchan" % (pid, thread)) as f:
                if f.read().strip() == "request_wait_answer":
                    count += 1
        except OSError:
            pass
    return count


def thread_count(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("Threads:"):
                    return int(line.split()[1])
    except (OSError, ValueError):
        pass
    return 0


def describe_processes(exclude):
    """The processes of the namespace but exclude, each with its role and
    the threads it has in calls on the share. A process that was killed
    while a thread of it waits on the share shows as a zombie whose thread
    is still there: "ending"."""
    found = []
    for pid in namespace_pids():
        if pid in exclude:
            continue
        stat = proc_stat(pid)
        if stat is None:
            continue
        calls = in_share_calls(pid)
        if stat[0] == "Z" and not calls:
            continue
        found.append("%s %d%s%s" % (role_of(pid), pid, " ending" if stat[0] == "Z" else "",
                                    " (%d threads in calls on the share)" % calls if calls else ""))
    return found


def listeners(port):
    """The processes that hold a listening TCP socket on the port."""
    inodes = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                next(f)
                for line in f:
                    parts = line.split()
                    if parts[3] == "0A" and int(parts[1].rsplit(":", 1)[1], 16) == port:
                        inodes.add("socket:[%s]" % parts[9])
        except (OSError, StopIteration, IndexError, ValueError):
            pass
    pids = set()
    if not inodes:
        return pids
    for pid in namespace_pids():
        try:
            for fd in os.listdir("/proc/%d/fd" % pid):
                try:
                    if os.readlink("/proc/%d/fd/%s" % (pid, fd)) in inodes:
                        pids.add(pid)
                        break
                except OSError:
                    pass
        except OSError:
            pass
    return pids


class Supervisor(stress.Programs):
    """The program in the bench's private home; its log is kept across starts."""

    def start(self):
        log = open(self.log_path, "ab")
        self.supervisor = subprocess.Popen([os.path.join(self.bin, "Tundo-UPnP")], cwd=self.work, env=self.env,
                                           stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
        log.close()
        self.started_at = now()

    def pid(self):
        return self.supervisor.pid

    def owns(self, pid):
        """Whether the process is a child of this supervisor."""
        stat = proc_stat(pid)
        return stat is not None and stat[1] == self.supervisor.pid and stat[0] != "Z"

    def database_ids(self):
        """Every track id in the media database (empty when it cannot be read)."""
        try:
            db = self.open_database()
            try:
                return {row[0] for row in db.execute("SELECT iId FROM QuarnTable")}
            finally:
                db.close()
        except sqlite3.Error:
            return set()

    def wait_settled(self, limit):
        """Waits until the status says the library is listed, the track count
        held still and the scanner used no processor time for 3 s in a row.
        The count, or None."""
        until = now() + limit
        last, still, ticks = -1, 0, None
        while now() < until and self.alive():
            time.sleep(1)
            count = self.track_count()
            listed = self.status().startswith("Library Contains ")
            scanner = self.children().get("scanner")
            used = None
            if scanner:
                try:
                    with open("/proc/%d/stat" % scanner) as f:
                        fields = f.read().rsplit(")", 1)[1].split()
                    used = int(fields[11]) + int(fields[12])
                except (OSError, IndexError, ValueError):
                    used = None
            # Idle: at most 2 clock ticks (20 ms) of processor time a second.
            idle = used is not None and ticks is not None and used - ticks <= 2
            ticks = used
            still = still + 1 if count == last and count > 0 and listed and idle else 0
            last = count
            if still >= 3:
                return count
        return None


# ---------------------------------------------------------------- requests

class Answer:
    def __init__(self, waited, text, page=None, body=None):
        self.waited, self.text, self.page, self.body = waited, text, page, body


def exchange(host, port, method, path, body=None, headers=None, first_byte_only=False, limit=GIVE_UP_S):
    """One request on its own connection: (status, the body or its first
    byte, seconds waited), or the Answer that says why there was none."""
    started = now()
    try:
        conn = http.client.HTTPConnection(host, port, timeout=limit)
        try:
            conn.request(method, path, body, headers or {})
            answer = conn.getresponse()
            data = answer.read(1) if first_byte_only else answer.read()
        finally:
            conn.close()
    except TimeoutError:
        return Answer(now() - started, "no answer")
    except ConnectionRefusedError:
        return Answer(now() - started, "refused")
    except (OSError, http.client.HTTPException) as e:
        return Answer(now() - started, "failed: %s" % (e or type(e).__name__))
    return answer.status, data, now() - started


def arts_of(root):
    """The albumArtURI of each object of an answer's DIDL: {id: address}."""
    arts = {}
    text = next((e.text for e in root.iter() if stress.local(e.tag) == "Result"), None)
    try:
        didl = ET.fromstring(text or "")
    except ET.ParseError:
        return arts
    for obj in didl:
        art = next((c.text for c in obj if stress.local(c.tag) == "albumArtURI" and c.text), None)
        if art:
            arts[obj.get("id")] = art.strip()
    return arts


def soap(control, action, arguments, limit=GIVE_UP_S):
    """One action on its own connection; the Answer: "200" (with its page,
    whose .art maps object ids to their art), "UPnP <code>", "HTTP <status>",
    or why there was none."""
    got = exchange("127.0.0.1", stress.PORT, "POST", control, stress.envelope(action, arguments), {
        "Content-Type": 'text/xml; charset="utf-8"', "SOAPACTION": '"%s#%s"' % (stress.DIRECTORY, action)},
        limit=limit)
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
        root = ET.fromstring(data)
        page = stress.Client.page(action, root)
        page.art = arts_of(root)
    except (ET.ParseError, stress.Broken) as e:
        return Answer(waited, "200, unreadable: %s" % str(e)[:200])
    return Answer(waited, "200", page)


def browse(control, object_id, count=200, limit=GIVE_UP_S):
    return soap(control, "Browse", [("ObjectID", object_id), ("BrowseFlag", "BrowseDirectChildren"),
                                    ("Filter", "*"), ("StartingIndex", "0"), ("RequestedCount", str(count)),
                                    ("SortCriteria", "")], limit)


def metadata(control, object_id):
    return soap(control, "Browse", [("ObjectID", object_id), ("BrowseFlag", "BrowseMetadata"), ("Filter", "*"),
                                    ("StartingIndex", "0"), ("RequestedCount", "0"), ("SortCriteria", "")])


def search_tracks(control, count):
    return soap(control, "Search", [("ContainerID", "0"),
                                    ("SearchCriteria", 'upnp:class derivedfrom "object.item.audioItem"'),
                                    ("Filter", "*"), ("StartingIndex", "0"), ("RequestedCount", str(count)),
                                    ("SortCriteria", "")])


def first_byte(url, limit=GIVE_UP_S):
    """GET of a stream or an image until its first body byte (or the end of
    an answer without one); the Answer."""
    parts = urllib.parse.urlsplit(url)
    got = exchange(parts.hostname, parts.port or 80, "GET", parts.path + ("?" + parts.query if parts.query else ""),
                   first_byte_only=True, limit=limit)
    if isinstance(got, Answer):
        return got
    status, data, waited = got
    if status != 200:
        return Answer(waited, "HTTP %d" % status)
    return Answer(waited, "200" if data else "200, no bytes")


def whole_track(url, limit=PLAYER_S):
    """GET of a track read to its end, as a player plays it; the Answer, its
    time that of the start (until the answer's head came): "200", or "200,
    cut short" when fewer bytes came than its length said."""
    parts = urllib.parse.urlsplit(url)
    started = now()
    try:
        conn = http.client.HTTPConnection(parts.hostname, parts.port or 80, timeout=limit)
        try:
            conn.request("GET", parts.path + ("?" + parts.query if parts.query else ""))
            answer = conn.getresponse()
            waited = now() - started
            data = answer.read()
        finally:
            conn.close()
    except TimeoutError:
        return Answer(now() - started, "no answer")
    except (OSError, http.client.HTTPException) as e:
        return Answer(now() - started, "failed: %s" % (e or type(e).__name__))
    if answer.status != 200:
        return Answer(waited, "HTTP %d" % answer.status)
    length = answer.getheader("Content-Length")
    if length is not None and length.isdigit() and int(length) != len(data):
        return Answer(waited, "200, cut short")
    return Answer(waited, "200")


def port_state(port, path, limit=1.0):
    """Whether something answers GET of path on the port within limit:
    "answered <status>", "refused" or "no answer" (or "failed: ...")."""
    got = exchange("127.0.0.1", port, "GET", path, limit=limit)
    if isinstance(got, Answer):
        return got.text
    return "answered %d" % got[0]


class Site:
    """The configuration site as a browser on this computer uses it: the form
    token read from a page, forms sent back with it."""

    def __init__(self):
        self.token = None

    def learn_token(self, limit=60):
        until = now() + limit
        while now() < until:
            got = self.get("/", 10)
            if got.body:
                found = re.search(r'<meta name="tundo-csrf" content="([0-9a-f]+)"', got.body)
                if found:
                    self.token = found.group(1)
                    return True
            time.sleep(0.5)
        return False

    def get(self, path, limit=GIVE_UP_S):
        got = exchange("127.0.0.1", SITE_PORT, "GET", path, limit=limit)
        if isinstance(got, Answer):
            return got
        status, data, waited = got
        return Answer(waited, "200" if status == 200 else "HTTP %d" % status, body=data.decode(errors="replace"))

    def post(self, path, fields, limit=GIVE_UP_S):
        body = urllib.parse.urlencode(list(fields) + [("TundoCSRF", self.token or "")])
        got = exchange("127.0.0.1", SITE_PORT, "POST", path, body.encode(),
                       {"Content-Type": "application/x-www-form-urlencoded"}, limit=limit)
        if isinstance(got, Answer):
            return got
        status, data, waited = got
        return Answer(waited, "200" if status == 200 else "HTTP %d" % status, body=data.decode(errors="replace"))


def notices(page):
    """The notices of a site page, as text."""
    found = re.findall(r'<div class="tundostatus center">(.*?)</div>', page or "", re.S)
    return [" ".join(html.unescape(re.sub(r"<[^>]*>", " ", text)).split()) for text in found]


def text_of(page):
    """What a site page says: its notices, or else its text without the
    markup, its scripts and its styles."""
    shown = notices(page)
    if shown:
        return shown
    text = re.sub(r"<(script|style)\b.*?</\1>", " ", page or "", flags=re.S | re.I)
    text = " ".join(html.unescape(re.sub(r"<[^>]*>", " ", text)).split())
    return [text] if text else []


def says_unanswered(page, folder):
    """Whether a site page says that folder did not answer in time: in a
    notice, or in the folder browser's row where its listing would be."""
    return page is not None and ("Folder did not answer in time: " + html.escape(folder, False)) in page


# ---------------------------------------------------------------- what to ask

def child(page, title):
    return next((c for c in page.containers if c[1] == title), None) if page else None


def originals(item):
    return [r for r in item.resources if ".forced" not in r]


class Targets:
    """The ids and addresses the scenarios use, learned by browsing once the
    programs are up: the way into the share (its folder itself is not
    browsed here, so the server keeps no listing of it), the media folders'
    containers, a healthy album, the tracks of each folder and their art."""

    def __init__(self, control, ids, players):
        self.control = control
        root = browse(control, "0").page
        additional = child(root, "Additional")
        folders = child(browse(control, additional[0]).page, "Folders & Filename Browsing") if additional else None
        top = browse(control, folders[0]).page if folders else None
        self.share_folder, self.healthy_folder, self.linked_folder = (
            child(top, name) for name in ("Music", "healthy", "linked"))
        if not (self.share_folder and self.healthy_folder and self.linked_folder):
            raise SystemExit("Music, healthy and linked are not all listed under Additional / Folders & Filename "
                             "Browsing: %s" % ([c[1] for c in top.containers] if top else "no listing"))
        self.walk = [("Browse 0", "0"), ("Browse of Additional", additional[0]),
                     ("Browse of Folders & Filename Browsing", folders[0]),
                     ("Browse of the share's folder", self.share_folder[0])]

        found = search_tracks(control, 0).page
        items = found.items if found else []
        kinds = {}
        for item in items:
            iid = stress.item_iid(item.id)
            kind = next((name for name, known in ids.items() if iid in known), None)
            kinds.setdefault(kind, []).append(item)
        self.counts = {kind: len(listed) for kind, listed in kinds.items()}
        # (track id, address of its file) of every listed track, by kind.
        self.tracks_of = {kind: [(stress.item_iid(i.id), originals(i)[0]) for i in listed if originals(i)]
                          for kind, listed in kinds.items()}
        for kind in ("share", "healthy", "linked"):
            if not kinds.get(kind):
                raise SystemExit("the library lists no track of the %s folder" % kind)
        self.healthy_tracks = [originals(i)[0] for i in kinds["healthy"] if originals(i)]
        self.healthy_art = sorted({found.art[i.id] for i in kinds["healthy"]
                                   if re.search(r"/aa/-?[0-9]+/", found.art.get(i.id, ""))})
        self.share_tracks = [originals(i)[0] for i in kinds["share"] if originals(i)]
        self.share_converted = [r for i in kinds["share"] for r in i.resources if r.endswith(".forced.wav")]
        self.linked_tracks = [originals(i)[0] for i in kinds["linked"] if originals(i)]
        if len(self.healthy_tracks) < players:
            raise SystemExit("Search found %d tracks of the healthy folder, %d players want one each"
                             % (len(self.healthy_tracks), players))
        self.album, self.album_title = self.healthy_album(root, ids["healthy"])
        if self.album is None:
            raise SystemExit("no album container lists only tracks of the healthy folder")
        album_page = browse(control, self.album).page
        self.track = next(r for item in album_page.items for r in originals(item))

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

    def folders_below(self, folder, depth, limit):
        """The folder containers depth levels below folder (at most limit of
        each level browsed): [(id, title, art)]. Only the levels above the
        ones returned are browsed."""
        level = [folder]
        for _ in range(depth):
            below = []
            for container in level[:limit]:
                page = browse(self.control, container[0]).page
                if page is None:
                    continue
                below += [(c[0], c[1], page.art.get(c[0])) for c in page.containers]
            level = below
        return level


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


def link_tree(source, target):
    """A copy of a folder tree made of hard links (copies where a link cannot be made)."""
    def place(src, dst):
        try:
            os.link(src, dst)
        except OSError:
            shutil.copy2(src, dst)
    shutil.copytree(source, target, copy_function=place)


# ---------------------------------------------------------------- recording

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


class Cycle:
    """The next of a list, round and round, for several threads."""

    def __init__(self, values):
        self.values, self.index, self.lock = list(values), 0, threading.Lock()

    def next(self):
        with self.lock:
            value = self.values[self.index % len(self.values)]
            self.index += 1
            return value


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


def skipping_player(tracks, record, stop, every=2.0):
    """A player that skips through tracks: a new start every few seconds,
    the last one given up (its connection closed) if it had no answer yet."""
    index = 0
    while not stop.is_set():
        parts = urllib.parse.urlsplit(tracks[index % len(tracks)])
        index += 1
        started = now()
        try:
            with socket.create_connection((parts.hostname, parts.port), timeout=every) as conn:
                conn.sendall(("GET %s HTTP/1.1\r\nHost: %s:%d\r\n\r\n" % (parts.path, parts.hostname, parts.port))
                             .encode())
                head = conn.recv(64)
                status = head.split(b" ")[1].decode() if head.startswith(b"HTTP/") else "unreadable"
                record.add("the skipping player's starts", Answer(now() - started,
                                                                   "200" if status == "200" else "HTTP " + status))
        except TimeoutError:
            record.add("the skipping player's starts", Answer(now() - started, "given up after %.0f s" % every))
        except OSError as e:
            record.add("the skipping player's starts", Answer(now() - started, "failed: %s" % e))
        stop.wait(max(0.0, every - (now() - started)))


def start(target, *args):
    thread = threading.Thread(target=target, args=args, daemon=True)
    thread.start()
    return thread


def tally(texts):
    counts = {}
    for text in texts:
        counts[text] = counts.get(text, 0) + 1
    return ", ".join("%s x%d" % (text, n) for text, n in counts.items())


def table(record, kinds):
    width = max([44] + [len(kind) for kind in kinds])
    say("  %-*s %5s %8s %9s   %s" % (width, "request", "sent", "longest", "over 2 s", "answers"))
    for kind in kinds:
        answers = record.of(kind)
        longest = max((a.waited for a in answers), default=0.0)
        slow = sum(1 for a in answers if a.waited > SLOW_S)
        say("  %-*s %5d %7.1fs %9d   %s" % (width, kind, len(answers), longest, slow,
                                             tally(a.text for a in answers)))


def judge(checks, scenario, record, kinds, bound):
    """A row per kind: every answer 200 within bound."""
    for kind in kinds:
        answers = record.of(kind)
        longest = max((a.waited for a in answers), default=0.0)
        late = sum(1 for a in answers if a.waited > bound)
        wrong = [a.text for a in answers if a.text != "200"]
        measured = "%d sent, longest %s, %d over %.0f s%s" % (
            len(answers), seconds(longest), late, bound, "; not 200: " + tally(wrong) if wrong else "")
        checks.add(scenario, kind, "200 within %.0f s" % bound, measured, bool(answers) and not late and not wrong)


def held_report(share, since):
    calls = share.held(since)
    say("  calls held on the share: %d" % len(calls))
    owners = {}
    for _t, call, thread, path, process, name, role in calls:
        owner = "%s %s, threads %s" % (role, process, name) if process else "threads gone"
        owners.setdefault(owner, []).append((call, path, thread))
    for owner, held in sorted(owners.items()):
        paths = sorted({path for _call, path, _thread in held})
        say("    %s: %s; %d threads, %d paths (%s)" % (
            owner, tally(call for call, _path, _thread in held), len({thread for _c, _p, thread in held}),
            len(paths), ", ".join(paths[:3]) + (", ..." if len(paths) > 3 else "")))


# ---------------------------------------------------------------- the bench

class Bench:
    def __init__(self, options, bin_folder, library):
        self.options, self.bin, self.library = options, bin_folder, library
        self.checks = Checks()
        self.work = tempfile.mkdtemp(prefix="hung-share-bench-")
        self.healthy = os.path.join(self.work, "healthy")
        self.source = os.path.join(self.work, "share-source")
        self.mount = os.path.join(self.work, "share")
        self.share_folder = os.path.join(self.mount, "Music")
        self.linked = os.path.join(self.work, "linked")
        self.other = os.path.join(self.mount, "Other", "New Album")
        self.added = os.path.join(self.healthy, "Added While Hung")
        os.makedirs(self.mount)
        link_tree(library, self.healthy)
        # Album folders of tracks (not corpus.py's 30 MB stream test or its
        # tagless files).
        albums = [folder for folder in stress.album_folders(library)
                  if not folder.startswith(("Bench Stream", "Unsorted"))]
        need = options.albums + 11
        if len(albums) < need:
            raise SystemExit("the library has %d album folders, the bench needs %d" % (len(albums), need))
        on_share = albums[:options.albums]
        five = albums[options.albums:options.albums + 5]
        linked = albums[options.albums + 5:options.albums + 10]
        self.added_from = albums[options.albums + 10]
        for folder in on_share:
            link_tree(os.path.join(library, folder), os.path.join(self.source, "Music", folder))
        for folder in five:
            link_tree(os.path.join(library, folder),
                      os.path.join(self.source, "Music", "Five Albums", folder.replace("/", " - ")))
        for folder in linked:
            link_tree(os.path.join(library, folder), os.path.join(self.source, "Linked", folder))
        os.makedirs(os.path.join(self.source, "Other", "New Album"))
        os.symlink(os.path.join(self.mount, "Linked"), self.linked)
        self.ids = {
            "share": track_ids(os.path.join(self.source, "Music"), self.share_folder),
            "healthy": track_ids(self.healthy),
            # The scanner may list a linked folder's files by the path it was
            # given or by the one the link leads to.
            "linked": track_ids(os.path.join(self.source, "Linked"), self.linked)
                      | track_ids(os.path.join(self.source, "Linked"), os.path.join(self.mount, "Linked")),
        }
        self.media_folders = [self.share_folder, self.healthy, self.linked]
        # "holder": two album folders of the library and "nas", where the
        # share is mounted again (a bind mount), as a user's music folder
        # that holds the mount point of a network share.
        self.holder = None
        if HOLDER_SCENARIOS & set(options.scenario):
            self.holder = os.path.join(self.work, "holder")
            self.holder_albums = []
            for folder in albums[-2:]:
                target = os.path.join(self.holder, folder.replace("/", " - "))
                link_tree(os.path.join(library, folder), target)
                self.holder_albums.append(target)
                self.ids["holder " + os.path.basename(target)] = track_ids(target)
            os.makedirs(os.path.join(self.holder, "nas"))
            self.ids["holder/nas"] = track_ids(self.source, os.path.join(self.holder, "nas"))
            self.media_folders.append(self.holder)
        # "shelf": album folders of the library, side by side, the first of
        # them also holding x.flac, a link to a FLAC track of the share, as a
        # user links a track of a network share into a local album.
        self.shelf = None
        if SHELF_SCENARIOS & set(options.scenario):
            self.shelf = os.path.join(self.work, "shelf")
            shelf_albums = albums[-2 - SHELF_ALBUMS:-2]
            for folder in shelf_albums:
                link_tree(os.path.join(library, folder), os.path.join(self.shelf, folder.replace("/", " - ")))
            self.shelf_album = os.path.join(self.shelf, shelf_albums[0].replace("/", " - "))
            linked_flac = next((os.path.join(folder, name) for folder in on_share
                                for name in sorted(os.listdir(os.path.join(library, folder)))
                                if name.endswith(".flac")), None)
            if linked_flac is None:
                raise SystemExit("no album folder of the share holds a FLAC track for shelf's link")
            os.symlink(os.path.join(self.share_folder, linked_flac), os.path.join(self.shelf_album, SHELF_LINK))
            self.ids["shelf"] = track_ids(self.shelf)
            self.media_folders.append(self.shelf)
        self.share = Share(os.path.join(bin_folder, "hung-share"), self.source, self.mount,
                           os.path.join(self.work, "share-control"))
        if self.holder:
            subprocess.run(["mount", "--bind", self.mount, os.path.join(self.holder, "nas")], check=True)
        self.site = Site()
        self.supervisors = []
        self.programs = None
        self.control = None
        self.targets = None
        self.first_start = True

    # ---- programs

    def new_supervisor(self):
        programs = Supervisor(self.bin, self.work, self.healthy)
        if self.first_start:
            write_media_folders(programs, self.media_folders)
        programs.start()
        self.supervisors.append(programs)
        return programs

    def start_programs(self):
        """Starts the supervisor and waits until it serves, its scanner is
        idle and the site answers; learns the targets."""
        self.programs = self.new_supervisor()
        started = now()
        tracks = self.programs.wait_settled(SCAN_LIMIT_S if self.first_start else 600)
        if tracks is None:
            raise SystemExit("the scanner did not end its scan (log: %s)" % "\n".join(self.programs.log_tail()))
        self.control = self.programs.control_url(60)
        if self.control is None:
            raise SystemExit("the server did not answer /DeviceDescription.xml")
        if not self.site.learn_token(60):
            raise SystemExit("the site did not answer with its form token")
        self.targets = Targets(self.control, self.ids, self.options.players)
        children = self.programs.children()
        for pid in children.values():
            role_of(pid)
        if self.first_start:
            t = self.targets
            say("first scan: %d tracks in %.0f s; listed: %s; %d converted resources of the share" % (
                tracks, now() - started, ", ".join("%s %d" % (k or "other", n) for k, n in sorted(
                    t.counts.items(), key=lambda kv: str(kv[0]))), len(t.share_converted)))
            say("healthy album: %s (%s); healthy track %s" % (t.album, t.album_title, t.track))
        else:
            say("  programs up in %.0f s: %s" % (now() - started, children))
        self.first_start = False

    def end_programs(self):
        """Ends everything a scenario started, whatever the programs do: the
        share answers again, each supervisor gets SIGTERM, and what is left
        after 30 s is killed; zombies are reaped. Says what had to be killed."""
        self.share.release()
        self.share.command("delay 0")
        for programs in self.supervisors:
            if programs.alive():
                programs.supervisor.send_signal(signal.SIGTERM)
        until = now() + 30
        for programs in self.supervisors:
            try:
                programs.supervisor.wait(max(0.1, until - now()))
            except subprocess.TimeoutExpired:
                say("  cleanup: the supervisor %d did not end within 30 s of SIGTERM (the share answering); killed"
                    % programs.pid())
                programs.supervisor.kill()
                programs.supervisor.wait()
        mine = {self.share.process.pid}
        left = [pid for pid in namespace_pids() if pid not in mine and (proc_stat(pid) or "Z")[0] != "Z"]
        if left:
            say("  cleanup: killed what the supervisor left running: %s" % ", ".join(
                "%s %d" % (role_of(pid), pid) for pid in left))
            for pid in left:
                try:
                    os.kill(pid, signal.SIGKILL)
                except OSError:
                    pass
        until = now() + 30
        while now() < until:
            self.reap()
            if not [pid for pid in namespace_pids() if pid not in mine]:
                break
            time.sleep(0.2)
        still = [pid for pid in namespace_pids() if pid not in mine]
        if still:
            say("  cleanup: still there after 30 s: %s" % ", ".join("%s %d" % (role_of(p), p) for p in still))
        self.supervisors = []
        self.programs = None

    def reap(self):
        """Reaps the zombies of this process that no Popen object waits for:
        the children of a supervisor that was killed are this process's."""
        popen = {programs.supervisor.pid for programs in self.supervisors} | {self.share.process.pid}
        for pid in namespace_pids():
            stat = proc_stat(pid)
            if stat and stat[0] == "Z" and stat[1] == os.getpid() and pid not in popen:
                try:
                    os.waitpid(pid, os.WNOHANG)
                except ChildProcessError:
                    pass
        for programs in self.supervisors:
            programs.supervisor.poll()

    def scenario(self, name, title, body):
        say("")
        say("== %s: %s" % (name, title))
        try:
            self.start_programs()
            body(name)
        except SystemExit as e:
            self.checks.add(name, "the scenario ran", "runs to its end", "stopped: %s" % e, False)
        except Exception as e:  # noqa: BLE001  (the next scenarios still run)
            traceback.print_exc()
            self.checks.add(name, "the scenario ran", "runs to its end", "stopped: %s" % e, False)
        finally:
            self.end_programs()
            self.checks.print(name)

    # ---- helpers of the scenarios

    def run_hang(self, seconds_, begin, io=False):
        """Hangs the share, runs begin(record, stop, mark) (which starts
        clients and returns their threads), stops the clients when the share
        answers again and waits for their last answers. (record, hung_at)."""
        record, stop = Record(), threading.Event()
        hung_at = now()
        mark = self.share.hang(seconds_, io)
        threads = begin(record, stop, mark)
        released = self.share.released(mark, seconds_ + 60)
        stop.set()
        for thread in threads:
            thread.join(GIVE_UP_S + 10)
        say("  the share hung for %s; the clients' last answer %.1f s after the hang began" % (
            released[1].split(":")[0].replace("released after ", "") if released else "(no release seen)",
            now() - hung_at))
        return record, hung_at

    def flood(self, record, kind, asks):
        """Each ask on a thread of its own, all at once."""
        return [start(lambda ask=ask: record.add(kind, ask())) for ask in asks]

    def wait_after_flood(self, mark):
        """Once the flood is held on the share (or 5 s), 2 s more for every
        request of it to be sent and take what it takes."""
        self.share.wait_for(lambda line: line.startswith("held "), mark, 5)
        time.sleep(2)

    @staticmethod
    def serving(port, path, programs, other_than=None):
        """Whether the port answers 200 and one of its listeners is a child
        of programs other than the process other_than."""
        if port_state(port, path) != "answered 200":
            return False
        return any(programs.owns(pid) and pid != other_than for pid in listeners(port))

    def watch_serving(self, programs, since, limit, old_server=None, old=None):
        """Polls both ports until each is served by a child of programs (and,
        for the device, by another process than old_server): the seconds
        from since for each ({port: seconds or None}), and under "old" when
        the supervisor old ended (old given)."""
        got = {stress.PORT: None, SITE_PORT: None, "old": None}
        paths = {stress.PORT: "/DeviceDescription.xml", SITE_PORT: "/tundo.css"}
        until = now() + limit
        while now() < until and (None in (got[stress.PORT], got[SITE_PORT]) or (old and got["old"] is None)):
            self.reap()
            if old and got["old"] is None and old.supervisor.poll() is not None:
                got["old"] = now() - since
            if programs.supervisor.poll() is not None:
                got["ended"] = now() - programs.started_at
                say("  the supervisor started %.1f s before ended by itself (exit code %s)" % (
                    got["ended"], programs.supervisor.returncode))
                break
            for port, path in paths.items():
                if got[port] is None and self.serving(port, path, programs,
                                                      old_server if port == stress.PORT else None):
                    got[port] = now() - since
            time.sleep(0.25)
        if None in (got[stress.PORT], got[SITE_PORT]):
            say("  not served at the end: %s; listeners %s; processes: %s" % (", ".join(
                "%d %s" % (port, port_state(port, path)) for port, path in paths.items()), {
                port: sorted(listeners(port)) for port in paths}, "; ".join(
                describe_processes({self.share.process.pid}))))
            say("  the supervisor's log ends:")
            for line in programs.log_tail(12):
                say("    %s" % line)
        return got

    def stop_measure(self, name, programs, sent_at, hang_end, how):
        """Waits for the supervisor to end after its stop signal; a row. The
        processes still there 5 s after the signal are listed."""
        left_at_bound = None
        ended = None
        limit = max(60.0, hang_end - now() + 30)
        until = now() + limit
        while now() < until:
            if programs.supervisor.poll() is not None:
                ended = now() - sent_at
                break
            if left_at_bound is None and now() - sent_at >= STOP_S:
                left_at_bound = describe_processes({self.share.process.pid})
            time.sleep(0.1)
        if left_at_bound is None:
            left_at_bound = describe_processes({self.share.process.pid})
        say("  processes %.0f s after %s: %s" % (STOP_S, how, "; ".join(left_at_bound) or "none"))
        measured = "ended after %s" % seconds(ended) if ended is not None else "still running %s after it" % \
            seconds(limit)
        if ended is not None and hang_end - now() > 0:
            measured += " (%.0f s before the hang ended)" % (hang_end - now())
        elif ended is not None:
            measured += " (after the hang ended)"
        self.checks.add(name, "the supervisor ends after %s" % how, "within %.0f s" % STOP_S, measured,
                        ended is not None and ended <= STOP_S)
        return ended

    def hold_share_browse(self, record, mark):
        """A Browse of the share's folder, on a thread, until a call of the
        server child is held (at most 10 s). The thread."""
        thread = start(lambda: record.add("Browse of the share's folder", browse(self.control, self.targets.share_folder[0])))
        if self.share.wait_held_by({"server child"}, mark, 10) is None:
            say("  (no call of the server child was held within 10 s)")
        return thread

    # ---- the scenarios

    def browse_share(self, name):
        t, control = self.targets, self.control
        kinds = ["Browse 0", "BrowseMetadata 0", "Browse of a healthy album", "stream of a healthy track"]
        walker = Record()

        def begin(record, stop, mark):
            threads = [start(browse_into_share, t.walk, control, walker, stop)]
            # The others start once the server waits on the share.
            self.share.wait_for(lambda line: line.startswith("held "), mark, 5)
            asks = [lambda: browse(control, "0"), lambda: metadata(control, "0"),
                    lambda: browse(control, t.album), lambda: first_byte(t.track)]
            threads += [start(repeat, kind, ask, record, stop) for kind, ask in zip(kinds, asks)]
            return threads

        record, hung_at = self.run_hang(self.options.hang, begin)
        table(record, kinds)
        say("  the client browsing into the share:")
        table(walker, [kind for kind, _id in t.walk] + [WALK_BELOW % d for d in range(1, 4)])
        held_report(self.share, hung_at)
        judge(self.checks, name, record, kinds, SLOW_S)

    def players(self, name):
        t, control = self.targets, self.control
        kinds = ["stream of a healthy track (player)", "Browse 0", "Browse of a healthy album"]

        def begin(record, stop, mark):
            threads = self.flood(record, kinds[0], [lambda url=url: first_byte(url)
                                                    for url in t.healthy_tracks[:self.options.players]])
            asks = [lambda: browse(control, "0"), lambda: browse(control, t.album)]
            threads += [start(repeat, kind, ask, record, stop) for kind, ask in zip(kinds[1:], asks)]
            return threads

        record, hung_at = self.run_hang(self.options.hang, begin)
        table(record, kinds)
        held_report(self.share, hung_at)
        judge(self.checks, name, record, kinds, SLOW_S)

    def link(self, name):
        t, control = self.targets, self.control
        healthy_folders = [f for f in t.folders_below(t.healthy_folder, 2, 100) if f[2]]
        if not healthy_folders:
            raise SystemExit("no folder of the healthy folder has art")
        say("  %d tracks of the linked folder; %d album folders of the healthy folder" % (
            len(t.linked_tracks), len(healthy_folders)))
        flood_kind = "stream start of the linked folder"
        kinds = ["stream of a healthy track", "Browse of a healthy folder", "folder art of a healthy folder",
                 "Browse 0"]
        tracks, folders, arts = Cycle(t.healthy_tracks), Cycle([f[0] for f in healthy_folders]), \
            Cycle([f[2] for f in healthy_folders])

        def begin(record, stop, mark):
            linked = Cycle(t.linked_tracks)
            threads = self.flood(record, flood_kind, [lambda url=linked.next(): first_byte(url) for _ in range(100)])
            self.wait_after_flood(mark)
            asks = [lambda: first_byte(tracks.next()), lambda: browse(control, folders.next()),
                    lambda: first_byte(arts.next()), lambda: browse(control, "0")]
            threads += [start(repeat, kind, ask, record, stop) for kind, ask in zip(kinds, asks)]
            return threads

        record, hung_at = self.run_hang(self.options.hang, begin)
        table(record, [flood_kind] + kinds)
        held_report(self.share, hung_at)
        judge(self.checks, name, record, kinds, SLOW_S)

    def tasks(self, name):
        t, control = self.targets, self.control
        album_folders = [f for f in t.folders_below(t.share_folder, 2, 100) if f[1] != "Five Albums"]
        with_art = [f for f in album_folders if f[2]]
        if len(with_art) < 24 or len(album_folders) < 10 or len(t.share_tracks) < 40 or not t.healthy_art:
            raise SystemExit("the share has %d album folders (%d with art) and %d tracks, the healthy folder %d "
                             "album art addresses: too few" % (len(album_folders), len(with_art),
                                                               len(t.share_tracks), len(t.healthy_art)))
        kinds = ["Browse 0", "Browse of a healthy album", "stream of a healthy track", "album art of a healthy album"]
        share_kinds = ["folder art of the share", "stream start of the share", "the skipping player's starts",
                       "Browse of a folder of the share"]
        tracks, arts = Cycle(t.healthy_tracks), Cycle(t.healthy_art)

        def begin(record, stop, mark):
            threads = self.flood(record, share_kinds[0], [lambda url=f[2]: first_byte(url) for f in with_art[:24]])
            threads += self.flood(record, share_kinds[1], [lambda url=url: first_byte(url)
                                                           for url in t.share_tracks[:40]])
            threads.append(start(skipping_player, t.share_tracks[40:] + t.share_tracks[:40], record, stop))
            threads += self.flood(record, share_kinds[3], [lambda f=f: browse(control, f[0])
                                                           for f in album_folders[:10]])
            self.wait_after_flood(mark)
            asks = [lambda: browse(control, "0"), lambda: browse(control, t.album),
                    lambda: first_byte(tracks.next()), lambda: first_byte(arts.next())]
            threads += [start(repeat, kind, ask, record, stop) for kind, ask in zip(kinds, asks)]
            return threads

        record, hung_at = self.run_hang(self.options.hang, begin)
        table(record, share_kinds + kinds)
        held_report(self.share, hung_at)
        judge(self.checks, name, record, kinds, SLOW_S)

    def converted(self, name):
        t = self.targets
        if len(t.share_converted) < 36:
            raise SystemExit("the share has %d converted resources, 36 are asked for" % len(t.share_converted))
        server = self.programs.children().get("server child")
        if server is None:
            raise SystemExit("no server child")
        before = thread_count(server)
        peak = {"threads": before, "in calls": 0}
        kind = "converted start of the share"

        def sample(stop):
            while not stop.is_set():
                peak["threads"] = max(peak["threads"], thread_count(server))
                peak["in calls"] = max(peak["in calls"], in_share_calls(server))
                stop.wait(0.5)

        def begin(record, stop, mark):
            threads = [start(sample, stop)]
            threads += self.flood(record, kind, [lambda url=url: first_byte(url) for url in t.share_converted[:36]])
            return threads

        record, hung_at = self.run_hang(self.options.hang, begin, io=True)
        table(record, [kind])
        held_report(self.share, hung_at)
        held_threads = {c[2] for c in self.share.held(hung_at) if c[4] == server}
        say("  server child %d: %d threads before, at most %d during the hang" % (server, before, peak["threads"]))
        self.checks.add(name, "threads of the server child in calls on the share (open, read)", "at most 32",
                        "%d at most at once (%d threads held by the mirror); threads %d before, at most %d" % (
                            peak["in calls"], len(held_threads), before, peak["threads"]),
                        max(peak["in calls"], len(held_threads)) <= 32)

    def slow(self, name):
        t = self.targets
        top = t.folders_below(t.share_folder, 1, 1)
        five = next((f for f in top if f[1] == "Five Albums"), None)
        if five is None:
            raise SystemExit("Five Albums is not listed in the share's folder")
        self.share.delay(SLOW_CALL_MS)
        try:
            answer = browse(self.control, five[0])
        finally:
            mark = self.share.count()
            self.share.command("delay 0")
            ended = self.share.wait_for(lambda line: line.startswith("delay ended"), mark, 10)
        say("  %s" % (ended[1] if ended else "(no end of the delay seen)"))
        # The same Browse once the share answers at once: the folders that
        # have art then, which the slow answer should show too.
        again = browse(self.control, five[0])

        def with_art(page):
            return sum(1 for c in page.containers if page.art.get(c[0])) if page else 0

        listed = len(answer.page.containers) if answer.page else 0
        shown, whole = with_art(answer.page), with_art(again.page)
        self.checks.add(name, "Browse of a folder of five album folders, every call answered after %d ms"
                        % SLOW_CALL_MS, "200 within %.0f s, whole" % CONTROL_POINT_S,
                        "%s after %s (%d folders listed, %d with art; %d with art when the share answers at once)"
                        % (answer.text, seconds(answer.waited), listed, shown, whole),
                        answer.text == "200" and answer.waited <= CONTROL_POINT_S and listed == 5 and
                        again.text == "200" and shown == whole)

    def stop_after(self, name, trigger, roles):
        """Hangs the share, starts trigger (which makes a program wait on it),
        and sends SIGTERM to the supervisor 17 s into the hang."""
        hang = self.options.hang
        record = Record()
        hung_at = now()
        mark = self.share.hang(hang)
        what = trigger(record)
        if self.share.wait_held_by(roles, mark, 15) is None:
            say("  (no call of the %s was held within 15 s)" % " or ".join(sorted(roles)))
        time.sleep(max(0.0, hung_at + STOP_AT_S - now()))
        sent = now()
        self.programs.supervisor.send_signal(signal.SIGTERM)
        self.stop_measure(name, self.programs, sent, hung_at + hang, "SIGTERM %.0f s into the hang, %s" % (
            sent - hung_at, what))
        held_report(self.share, hung_at)
        for kind, answers in record.answers.items():
            say("  %s: %s" % (kind, tally("%s after %s" % (a.text, seconds(a.waited)) for a in answers)))

    def stop_browse(self, name):
        def trigger(record):
            start(lambda: record.add("Browse of the share's folder", browse(self.control, self.targets.share_folder[0])))
            return "after a Browse of the share's folder"
        self.stop_after(name, trigger, {"server child"})

    def stop_site(self, name):
        def trigger(record):
            start(lambda: record.add("the site's folder browser", self.site.post(
                "/folders", [("Browsing", self.share_folder), ("Browsing-What", "Media")])))
            return "after the site's folder browser into the share"
        self.stop_after(name, trigger, {"site child"})

    def stop_rescan(self, name):
        def trigger(record):
            record.add("the site's Rescan", self.site.post("/rescan", []))
            return "after the site's Rescan"
        self.stop_after(name, trigger, {"scanner"})

    def hang_with_browse(self):
        """Hangs the share for --hang seconds and holds a Browse of its
        folder: (the time the hang began, the time it ends)."""
        hung_at = now()
        mark = self.share.hang(self.options.hang)
        self.hold_share_browse(Record(), mark)
        return hung_at, hung_at + self.options.hang

    def restart(self, name):
        hung_at, hang_end = self.hang_with_browse()
        old = self.programs.children().get("server child")
        sent = now()
        answer = self.site.post("/restart", [])
        say("  the site's Restart answered %s after %s" % (answer.text, seconds(answer.waited)))
        got = self.watch_serving(self.programs, sent, max(30.0, hang_end + 15 - now()), old_server=old)
        new = self.programs.children().get("server child")
        say("  server child before %s, after %s; processes: %s" % (
            old, new, "; ".join(describe_processes({self.share.process.pid}))))
        self.serving_rows(name, got, "after the site's Restart (a Browse of the share's folder held)", sent,
                          hang_end, "a new server child")
        held_report(self.share, hung_at)

    def serving_rows(self, name, got, how, since, hang_end, device_who="the device"):
        for port, who in ((stress.PORT, device_who), (SITE_PORT, "the site")):
            waited = got[port]
            if waited is None and "ended" in got:
                measured = "never: the new supervisor ended by itself %s after its start" % seconds(got["ended"])
            elif waited is None:
                measured = "not within %s" % seconds(now() - since)
            else:
                measured = "after %s%s" % (seconds(waited), " (after the hang ended)" if since + waited > hang_end
                                           else "")
            self.checks.add(name, "%s answers on %d %s" % (who, port, how), "within %.0f s" % STOP_S, measured,
                            waited is not None and waited <= STOP_S)

    def new_start(self, name):
        hung_at, hang_end = self.hang_with_browse()
        time.sleep(max(0.0, hung_at + STOP_AT_S - now()))
        old = self.programs
        sent = now()
        old.supervisor.send_signal(signal.SIGTERM)
        new = self.new_supervisor()
        got = self.watch_serving(new, new.started_at, max(30.0, hang_end + 30 - now()), old=old)
        self.serving_rows(name, got, "after a new start right after SIGTERM %.0f s into the hang" % STOP_AT_S,
                          new.started_at, hang_end)
        say("  the first supervisor %s" % ("ended %.1f s after its SIGTERM" % (got["old"] + new.started_at - sent)
                                          if got["old"] is not None else "was still running at the end"))
        held_report(self.share, hung_at)

    def kill9(self, name):
        hang = self.options.hang
        record = Record()
        hung_at = now()
        mark = self.share.hang(hang)
        # Each child waits on the share: the scanner after a Rescan, the
        # site child for its folder browser, the server child for a Browse.
        record.add("the site's Rescan", self.site.post("/rescan", [], limit=10))
        if self.share.wait_held_by({"scanner"}, mark, 10) is None:
            say("  (no call of the scanner was held within 10 s)")
        start(lambda: record.add("the site's folder browser", self.site.post(
            "/folders", [("Browsing", self.share_folder), ("Browsing-What", "Media")])))
        if self.share.wait_held_by({"site child"}, mark, 10) is None:
            say("  (no call of the site child was held within 10 s)")
        self.hold_share_browse(record, mark)
        time.sleep(max(0.0, hung_at + STOP_AT_S - now()))
        killed = now()
        self.programs.supervisor.kill()
        self.programs.supervisor.wait()
        quiet = None
        shown = False
        while now() < killed + max(30.0, hung_at + hang + 15 - killed):
            self.reap()
            states = {port: port_state(port, path) for port, path in
                      ((stress.PORT, "/DeviceDescription.xml"), (SITE_PORT, "/tundo.css"))}
            if all(not state.startswith("answered") for state in states.values()):
                quiet = now() - killed
                break
            if now() - killed >= STOP_S and not shown:
                say("  %.0f s after kill -9: %s; processes: %s" % (STOP_S, ", ".join(
                    "%d %s" % item for item in states.items()), "; ".join(
                    describe_processes({self.share.process.pid}))))
                shown = True
            time.sleep(0.25)
        say("  processes when no port answered (or at the end): %s" % "; ".join(
            describe_processes({self.share.process.pid})))
        held_ports = {port: sorted(listeners(port)) for port in (stress.PORT, SITE_PORT)}
        self.checks.add(name, "no child answers on %d or %d after kill -9 of the supervisor %.0f s into the hang"
                        % (stress.PORT, SITE_PORT, STOP_AT_S), "within %.0f s" % STOP_S,
                        ("after %s" % seconds(quiet) if quiet is not None else "still answering after %s" % seconds(
                            now() - killed)) + "; then listening: %s" % (", ".join(
                                "%d by %s" % (port, ", ".join("%s %d" % (role_of(p), p) for p in pids))
                                for port, pids in held_ports.items() if pids) or "nothing"),
                        quiet is not None and quiet <= STOP_S)
        time.sleep(max(0.0, killed + STOP_S - now()))
        new = self.new_supervisor()
        got = self.watch_serving(new, new.started_at, max(30.0, hung_at + hang + 30 - now()))
        self.serving_rows(name, got, "after a new start %.0f s after the kill" % (new.started_at - killed),
                          new.started_at, hung_at + hang)
        held_report(self.share, hung_at)
        for kind, answers in record.answers.items():
            say("  %s: %s" % (kind, tally("%s after %s" % (a.text, seconds(a.waited)) for a in answers)))

    def site_pages(self, name):
        before = read_media_folders(self.programs)
        for what, folder, fields in (
                ("the folder browser into the share", self.share_folder,
                 [("Browsing", self.share_folder), ("Browsing-What", "Media")]),
                ('"Add this folder" of a folder on the share', self.other, [("Add-Media-Folder", self.other)])):
            kinds = ["%s while %s waits" % (page, what) for page in ("/status", "/", "/tundo.css")]
            answered = {}

            def begin(record, stop, mark, fields=fields):
                threads = [start(lambda: answered.setdefault("answer", self.site.post("/folders", fields)))]
                if self.share.wait_held_by({"site child"}, mark, 10) is None:
                    say("  (no call of the site child was held within 10 s)")
                threads += [start(repeat, kind, lambda page=kind.split()[0]: self.site.get(page), record, stop)
                            for kind in kinds]
                return threads

            say("  %s:" % what)
            record, hung_at = self.run_hang(self.options.hang, begin)
            table(record, kinds)
            held_report(self.share, hung_at)
            answer = answered.get("answer")
            shown = notices(answer.body) if answer else []
            say("  its answer: %s after %s; notices: %s" % (answer.text if answer else "none",
                                                           seconds(answer.waited) if answer else "-",
                                                           shown or "none"))
            judge(self.checks, name, record, kinds, STOP_S)
            said = bool(answer) and says_unanswered(answer.body, folder)
            self.checks.add(name, "%s answers with the message that the folder did not answer" % what,
                            "within %.0f s" % STOP_S,
                            "%s after %s, %s" % (answer.text, seconds(answer.waited), "with the message" if said else
                                                 "without it; notices: %s" % (" / ".join(shown) or "none"))
                            if answer else "no answer",
                            said and answer.text == "200" and answer.waited <= STOP_S)
            time.sleep(2)
        after = read_media_folders(self.programs)
        self.checks.add(name, "the media folders after the hung \"Add this folder\"", "unchanged",
                        "unchanged" if after == before else "changed: %s" % ", ".join(
                            ["%s added" % os.path.relpath(f, self.work) for f in after if f not in before] +
                            ["%s removed" % os.path.relpath(f, self.work) for f in before if f not in after]),
                        after == before)
        if after != before:
            write_media_folders(self.programs, before)

    def rescan(self, name):
        hang = self.options.long_hang
        programs = self.programs
        known = programs.database_ids()
        share_before = known & self.ids["share"]
        say("  the library holds %d tracks, %d of them on the share" % (len(known), len(share_before)))
        hung_at = now()
        mark = self.share.hang(hang)
        time.sleep(2)
        answer = self.site.post("/rescan", [])
        say("  the site's Rescan answered %s after %s" % (answer.text, seconds(answer.waited)))
        target = os.path.join(self.added, self.added_from.replace("/", " - "))
        link_tree(os.path.join(self.library, self.added_from), target)
        # The files the library took as tracks in the healthy folder's own
        # copy of the album (not its picture, nor a file it cannot read), by
        # their new path.
        healthy_copy = os.path.join(self.healthy, self.added_from)
        added = set()
        for folder, _dirs, files in os.walk(target):
            for file_name in files:
                relative = os.path.relpath(os.path.join(folder, file_name), target)
                if stress.path_hash(os.path.join(healthy_copy, relative)) in known:
                    added.add(stress.path_hash(os.path.join(target, relative)))
        added_at = now()
        say("  added %d tracks at %s" % (len(added), target))
        present_at = None
        while now() < hung_at + hang + 60:
            if added <= programs.database_ids():
                present_at = now() - added_at
                break
            time.sleep(1)
        self.checks.add(name, "an album added to the healthy folder after the site's Rescan, during a %d s hang of "
                        "the share listed first" % hang, "in the library within 30 s",
                        "after %s%s" % (seconds(present_at), " (after the hang ended)" if added_at + present_at >
                                        hung_at + hang else "") if present_at is not None else
                        "not within %s" % seconds(now() - added_at), present_at is not None and present_at <= 30)
        released = self.share.released(mark, max(1.0, hung_at + hang + 60 - now()))
        settled = programs.wait_settled(300) if released else None
        share_after = programs.database_ids() & self.ids["share"]
        say("  after the hang: scan %s; %d of the share's %d tracks in the library" % (
            "ended" if settled is not None else "still running after 300 s", len(share_after), len(share_before)))
        lost = share_before - share_after
        self.checks.add(name, "the share's tracks after the hang", "all still there",
                        "%d of %d%s" % (len(share_after & share_before), len(share_before),
                                        ", %d missing" % len(lost) if lost else ""),
                        bool(share_before) and not lost)
        held_report(self.share, hung_at)
        shutil.rmtree(self.added, ignore_errors=True)

    def mount_level(self, name):
        t, control = self.targets, self.control
        top = browse(control, t.walk[2][1]).page
        holder = child(top, "holder")
        if holder is None:
            raise SystemExit("holder is not listed under Folders & Filename Browsing")
        # A link in holder into the share, as a user links a network share's
        # folder into a local music folder: a folder level never shows a
        # linked folder, and the listing must not wait on it. Made only for
        # this scenario (the site's browser describes what a link leads to).
        link = os.path.join(self.holder, "NAS Music")
        os.symlink(os.path.join(self.mount, "Music"), link)
        expected = sorted(n for n in os.listdir(self.holder) if not os.path.islink(os.path.join(self.holder, n)))
        kind = "Browse of holder's level (it holds the share's mount point \"nas\" and a link into the share)"

        def listed(answer):
            page = answer.page
            if page is None:
                return "nothing listed"
            return "%s; art: %s" % (", ".join(sorted(c[1] for c in page.containers)),
                                    ", ".join(sorted(c[1] for c in page.containers if page.art.get(c[0]))) or "none")

        def whole(answer):
            return answer.page is not None and sorted(c[1] for c in answer.page.containers) == expected

        hung_at = now()
        mark = self.share.hang(self.options.hang)
        during = [browse(control, holder[0]) for _ in range(2)]
        healthy = browse(control, t.album)
        self.share.release()
        self.share.released(mark, 30)
        after = browse(control, holder[0])
        os.unlink(link)
        bound = 15.0 + SLOW_S
        for i, answer in enumerate(during):
            say("  %s, %s during the hang: %s after %s; %s" % (kind, ("first", "second")[i], answer.text,
                                                                seconds(answer.waited), listed(answer)))
            self.checks.add(name, "%s, %s during the hang" % (kind, ("first", "second")[i]),
                            "200 within %.0f s, every entry listed" % bound,
                            "%s after %s; %s" % (answer.text, seconds(answer.waited), listed(answer)),
                            answer.text == "200" and answer.waited <= bound and whole(answer))
        say("  Browse of a healthy album during the hang: %s after %s" % (healthy.text, seconds(healthy.waited)))
        self.checks.add(name, "Browse of a healthy album during the hang", "200 within %.0f s" % SLOW_S,
                        "%s after %s" % (healthy.text, seconds(healthy.waited)),
                        healthy.text == "200" and healthy.waited <= SLOW_S)
        say("  %s after the hang: %s after %s; %s" % (kind, after.text, seconds(after.waited), listed(after)))
        self.checks.add(name, "%s after the hang" % kind, "200 within %.0f s, whole" % SLOW_S,
                        "%s after %s; %s" % (after.text, seconds(after.waited), listed(after)),
                        after.text == "200" and after.waited <= SLOW_S and whole(after))
        held_report(self.share, hung_at)

    def site_mounts(self, name):
        healthy_folder = next((os.path.join(self.healthy, f) for f in sorted(os.listdir(self.healthy))
                               if os.path.isdir(os.path.join(self.healthy, f))), self.healthy)
        # Folders of the share that no media folder lists by its text, and a
        # folder of the local disk that none lists either.
        into = [os.path.join(self.mount, "Linked"), os.path.join(self.mount, "Other")]
        elsewhere = os.path.join(self.work, "elsewhere")
        os.makedirs(os.path.join(elsewhere, "Album"), exist_ok=True)
        tries = SHARE_CALLS + 1
        hang = int(tries * SITE_WAIT_S + 60)

        def browser(folder, limit=GIVE_UP_S):
            return self.site.post("/folders", [("Browsing", folder), ("Browsing-What", "Media")], limit)

        def message(answer, folder):
            return says_unanswered(answer.body, folder)

        def listing(answer):
            found = re.search(r"<td>(Found [0-9]+ files and [0-9]+ folders|Folder is empty\.)</td>", answer.body or "")
            return found.group(1) if found else "no listing"

        hung_at = now()
        mark = self.share.hang(hang)
        answers = []
        for i in range(tries):
            folder = into[i % len(into)]
            answers.append((folder, browser(folder)))
        holder = browser(self.holder)
        healthy = browser(healthy_folder)
        unlisted = browser(elsewhere)
        status = self.site.get("/status")
        self.share.release()
        self.share.released(mark, 30)
        waits = [a.waited for _f, a in answers]
        say("  the browser into the share, %d times: waits %s" % (tries, " ".join("%.1f" % w for w in waits)))
        first_folder, first = answers[0]
        last_folder, last = answers[-1]
        self.checks.add(name, "the browser into the share, first time", "the message after about %.0f s" %
                        SITE_WAIT_S, "%s after %s%s" % (first.text, seconds(first.waited),
                                                        ", with the message" if message(first, first_folder) else ""),
                        first.text == "200" and message(first, first_folder) and first.waited <= SITE_WAIT_S + SLOW_S)
        self.checks.add(name, "the browser into the share, time %d (past the cap)" % tries,
                        "the message within %.0f s" % SLOW_S,
                        "%s after %s%s" % (last.text, seconds(last.waited),
                                           ", with the message" if message(last, last_folder) else ""),
                        last.text == "200" and message(last, last_folder) and last.waited <= SLOW_S)
        for what, answer, want in (("the browser at holder (it holds the share's mount point)", holder,
                                    ">nas</a><br/>"),
                                   ("the browser at an album folder of the healthy folder", healthy, "Found "),
                                   ("the browser at a folder of the local disk that no media folder lists",
                                    unlisted, "Found ")):
            shown = listing(answer)
            say("  %s: %s after %s; %s" % (what, answer.text, seconds(answer.waited), shown))
            self.checks.add(name, what, "200 within %.0f s, listed" % SLOW_S,
                            "%s after %s; %s" % (answer.text, seconds(answer.waited), shown),
                            answer.text == "200" and answer.waited <= SLOW_S and want in (answer.body or "") and
                            "did not answer" not in (answer.body or ""))
        self.checks.add(name, "/status after them", "200 within %.0f s" % SLOW_S,
                        "%s after %s" % (status.text, seconds(status.waited)),
                        status.text == "200" and status.waited <= SLOW_S)
        held_report(self.share, hung_at)

    # ---- one mount's calls against its neighbours

    def folder_level(self, title):
        """The container of a media folder's level under Folders & Filename
        Browsing (that level is browsed, not the folder's own)."""
        top = browse(self.control, self.targets.walk[2][1]).page
        found = child(top, title)
        if found is None:
            raise SystemExit("%s is not listed under Folders & Filename Browsing" % title)
        return found

    def mount_starts(self, name):
        t = self.targets
        nas = [url for _iid, url in t.tracks_of.get("holder/nas", [])]
        albums = []
        for folder in self.holder_albums:
            kind = "holder " + os.path.basename(folder)
            first = next((url for _iid, url in sorted(t.tracks_of.get(kind, []))), None)
            if first is None:
                raise SystemExit("the library lists no track of holder's album %s" % os.path.basename(folder))
            albums.append((os.path.basename(folder), first))
        if not nas:
            raise SystemExit("the library lists no track under holder/nas (the share's mount point in holder)")
        say("  %d tracks listed under holder/nas; holder's local albums: %s" % (
            len(nas), ", ".join(a for a, _url in albums)))
        flood_kind = "stream start under holder/nas"
        record = Record()
        hang = self.options.hang
        hung_at = now()
        mark = self.share.hang(hang)
        tracks = Cycle(nas)
        threads = self.flood(record, flood_kind, [lambda url=tracks.next(): first_byte(url) for _ in range(100)])
        self.wait_after_flood(mark)
        # The first album once the flood is held, the second once the
        # flood's requests have given up their calls at the server's wait.
        firsts = []
        for i, (album, url) in enumerate(albums):
            if i == 1:
                time.sleep(max(0.0, hung_at + STOP_AT_S - now()))
            sent = now() - hung_at
            firsts.append((album, sent, first_byte(url)))
        released = self.share.released(mark, hang + 60)
        for thread in threads:
            thread.join(GIVE_UP_S + 10)
        say("  the share hung for %s" % (released[1].split(":")[0].replace("released after ", "")
                                         if released else "(no release seen)"))
        table(record, [flood_kind])
        held_report(self.share, hung_at)
        for album, sent, answer in firsts:
            say("  first start of holder's album %s, %.1f s into the hang: %s after %s" % (
                album, sent, answer.text, seconds(answer.waited)))
            self.checks.add(name, "first start of a local album of holder (%.0f s into the hang, after 100 starts "
                            "under holder/nas)" % sent, "200 within %.0f s" % SLOW_S,
                            "%s after %s" % (answer.text, seconds(answer.waited)),
                            answer.text == "200" and answer.waited <= SLOW_S)

    def link_album(self, name):
        t, control = self.targets, self.control
        shelf = self.folder_level("shelf")
        holder = self.folder_level("holder")
        album_title = os.path.basename(self.shelf_album)
        link_id = stress.path_hash(os.path.join(self.shelf_album, SHELF_LINK))
        visits = 3
        holder_expected = sorted(n for n in os.listdir(self.holder) if not os.path.islink(os.path.join(self.holder, n)))
        # Long enough for every visit on a server that waits 15 s for each;
        # released once they are done.
        hang = max(self.options.hang, visits * 2 * 20 + 2 * 20 + 30)
        hung_at = now()
        mark = self.share.hang(hang)
        levels, albums, holders = [], [], []
        album = None
        for _ in range(visits):
            level = browse(control, shelf[0])
            levels.append(level)
            album = album or child(level.page, album_title)
            albums.append(browse(control, album[0]) if album else None)
        for _ in range(2):
            holders.append(browse(control, holder[0]))
        healthy = [first_byte(url) for url in t.healthy_tracks[:5]]
        self.share.release()
        self.share.released(mark, 30)
        # Once the share answers: the art each folder of shelf has, and the
        # album folder's listing.
        level_after = browse(control, shelf[0])
        album = album or child(level_after.page, album_title)
        album_after = browse(control, album[0]) if album else None

        def art_titles(page):
            return {c[1] for c in page.containers if page.art.get(c[0])} if page else set()

        others = art_titles(level_after.page) - {album_title}
        local = {stress.item_iid(i.id) for i in album_after.page.items} - {link_id} \
            if album_after and album_after.page else set()
        say("  once the share answered: shelf's level %s, %d of its %d folders with art; the album %s, %d local "
            "tracks" % (level_after.text, len(art_titles(level_after.page)),
                        len(level_after.page.containers) if level_after.page else 0,
                        album_after.text if album_after else "not found", len(local)))
        if not others or not local:
            raise SystemExit("once the share answered, shelf's level or album listed no art or tracks")
        for i, answer in enumerate(levels):
            shown = art_titles(answer.page)
            missing = others - shown
            self.checks.add(name, "Browse of shelf's level (an album folder holds %s, a link into the share), "
                            "visit %d" % (SHELF_LINK, i + 1), "200 within %.0f s, every other folder's art" % SLOW_S,
                            "%s after %s; %d of the %d other folders with art%s" % (
                                answer.text, seconds(answer.waited), len(others - missing), len(others),
                                "; the linking album %s" % ("with art" if album_title in shown else "without art")
                                if answer.page else ""),
                            answer.text == "200" and answer.waited <= SLOW_S and not missing)
        for i, answer in enumerate(albums):
            listed = {stress.item_iid(it.id) for it in answer.page.items} if answer and answer.page else set()
            self.checks.add(name, "Browse of the album folder that holds the link, visit %d" % (i + 1),
                            "200 within %.0f s, its local tracks" % SLOW_S,
                            "%s after %s; %d of its %d local tracks%s" % (
                                answer.text, seconds(answer.waited), len(local & listed), len(local),
                                ", the link listed" if link_id in listed else "")
                            if answer else "not browsed: no level listed the album",
                            answer is not None and answer.text == "200" and answer.waited <= SLOW_S and
                            local <= listed)
        for i, answer in enumerate(holders):
            names = sorted(c[1] for c in answer.page.containers) if answer.page else []
            self.checks.add(name, "Browse of holder's level (it holds the share's mount point \"nas\"), visit %d"
                            % (i + 1), "200 within %.0f s, every entry listed" % SLOW_S,
                            "%s after %s; %s" % (answer.text, seconds(answer.waited), ", ".join(names) or
                                                 "nothing listed"),
                            answer.text == "200" and answer.waited <= SLOW_S and names == holder_expected)
        longest = max(a.waited for a in healthy)
        wrong = [a.text for a in healthy if a.text != "200"]
        self.checks.add(name, "healthy stream starts after those visits (5)", "200 within %.0f s" % SLOW_S,
                        "longest %s%s" % (seconds(longest), "; not 200: " + tally(wrong) if wrong else ""),
                        longest <= SLOW_S and not wrong)
        held_report(self.share, hung_at)

    def slow_disk(self, name):
        t, control = self.targets, self.control
        healthy_folders = [f for f in t.folders_below(t.healthy_folder, 2, 100) if f[2]]
        if len(t.share_tracks) < SLOW_DISK_STARTS or not healthy_folders:
            raise SystemExit("the share lists %d tracks, the healthy folder %d folders with art: too few"
                             % (len(t.share_tracks), len(healthy_folders)))
        slow_ms = self.options.slow_ms
        starts_kind = "stream start of the share, %d at once, %d ms a call" % (SLOW_DISK_STARTS, slow_ms)
        kinds = ["stream of a healthy track", "Browse of a healthy folder", "folder art of a healthy folder",
                 "Browse of a healthy album"]
        tracks, folders, arts = Cycle(t.healthy_tracks), Cycle([f[0] for f in healthy_folders]), \
            Cycle([f[2] for f in healthy_folders])
        record, stop = Record(), threading.Event()
        self.share.delay(slow_ms)
        try:
            began = now()
            starts = self.flood(record, starts_kind, [lambda url=url: first_byte(url, GIVE_UP_S)
                                                      for url in t.share_tracks[:SLOW_DISK_STARTS]])
            asks = [lambda: first_byte(tracks.next()), lambda: browse(control, folders.next()),
                    lambda: first_byte(arts.next()), lambda: browse(control, t.album)]
            others = [start(repeat, kind, ask, record, stop) for kind, ask in zip(kinds, asks)]
            for thread in starts:
                thread.join(GIVE_UP_S + 10)
            say("  the %d starts ended %.1f s after they were sent" % (SLOW_DISK_STARTS, now() - began))
            stop.set()
            for thread in others:
                thread.join(GIVE_UP_S + 10)
        finally:
            mark = self.share.count()
            self.share.command("delay 0")
            ended = self.share.wait_for(lambda line: line.startswith("delay ended"), mark, 10)
        say("  %s" % (ended[1] if ended else "(no end of the delay seen)"))
        table(record, [starts_kind] + kinds)
        answers = record.of(starts_kind)
        wrong = [a.text for a in answers if a.text != "200"]
        longest = max((a.waited for a in answers), default=0.0)
        self.checks.add(name, starts_kind, "all 200",
                        "%d of %d 200, longest %s%s" % (len(answers) - len(wrong), len(answers), seconds(longest),
                                                        "; not 200: " + tally(wrong) if wrong else ""),
                        len(answers) == SLOW_DISK_STARTS and not wrong)
        judge(self.checks, name, record, kinds, SLOW_S)

    def mount_calls(self, name):
        t, control = self.targets, self.control
        hang = self.options.calls_hang
        # The control point has browsed the share's folder before the hang:
        # its album folders are known; their tracks have not been started.
        folders = [self.targets.share_folder] + [f for f in t.folders_below(t.share_folder, 1, 1)]
        server = self.programs.children().get("server child")
        if server is None:
            raise SystemExit("no server child")
        samples = []  # (seconds into the hang, threads, threads in calls on the share, calls held)
        record, stop = Record(), threading.Event()
        players_kind, browse_kind = "the players' starts of the share's tracks", "Browse of the share's folders"
        settle = min(120.0, hang / 2.0)

        def player(tracks):
            while not stop.is_set():
                record.add(players_kind, first_byte(tracks.next(), PLAYER_S))
                stop.wait(1.0)

        def control_point():
            browsing = Cycle(folders)
            sent = []
            while not stop.wait(5.0):
                sent.append(start(lambda f=browsing.next(): record.add(
                    browse_kind, browse(control, f[0], limit=CONTROL_POINT_S))))
            for thread in sent:
                thread.join(CONTROL_POINT_S + 10)

        def sample(hung_at):
            last_said = 0
            while not stop.is_set():
                at = now() - hung_at
                held = len({c[2] for c in self.share.held(hung_at) if c[4] == server})
                samples.append((at, thread_count(server), in_share_calls(server), held))
                if at - last_said >= 60:
                    last_said = at
                    say("  %3.0f s into the hang: server child %d threads, %d in calls on the share, %d calls held"
                        % samples[-1])
                stop.wait(2.0)

        hung_at = now()
        mark = self.share.hang(hang)
        share_tracks = t.share_tracks[:]
        threads = [start(player, Cycle(share_tracks[i::2])) for i in range(2)]
        threads += [start(control_point), start(sample, hung_at)]
        released = self.share.released(mark, hang + 60)
        stop.set()
        for thread in threads:
            thread.join(GIVE_UP_S + 10)
        say("  the share hung for %s" % (released[1].split(":")[0].replace("released after ", "")
                                         if released else "(no release seen)"))
        table(record, [players_kind, browse_kind])
        held_report(self.share, hung_at)
        during = [s for s in samples if s[0] < hang]
        if not during:
            raise SystemExit("no sample of the server child during the hang")
        most_in_calls = max(s[2] for s in during)
        held = max(s[3] for s in during)
        self.checks.add(name, "calls of the server child on the share during a %d s hang, two players retrying and "
                        "a Browse every 5 s" % hang, "at most %d" % SHARE_CALLS,
                        "at most %d threads in calls at once (sampled every 2 s), %d calls held by the mirror; at the "
                        "end %d in calls" % (most_in_calls, held, during[-1][2]),
                        max(most_in_calls, held) <= SHARE_CALLS)
        late = [s[1] for s in during if s[0] >= settle]
        spread = max(late) - min(late) if late else None
        self.checks.add(name, "threads of the server child from %.0f s into the hang to its end" % settle,
                        "within 3 of one count (at most 6 apart)",
                        "%d to %d (%d before the hang)" % (min(late), max(late), during[0][1]) if late else
                        "no sample", spread is not None and spread <= 6)

    # ---- which calls given up on count the share as one that stopped answering

    def share_albums(self):
        """The stream addresses of the tracks of each album folder of the
        share's "Music" (not "Five Albums"), in file name order, as a player
        plays an album; found without browsing the share's folders."""
        address = {iid: url for iid, url in self.targets.tracks_of.get("share", [])}
        music = os.path.join(self.source, "Music")
        albums = []
        for folder, folders, files in os.walk(music):
            folders.sort()
            if folder == music:
                folders[:] = [f for f in folders if f != "Five Albums"]
            shown = os.path.normpath(os.path.join(self.share_folder, os.path.relpath(folder, music)))
            ids = (stress.path_hash(os.path.join(shown, name)) for name in sorted(files))
            tracks = [address[iid] for iid in ids if iid in address]
            if tracks:
                albums.append(tracks)
        return albums

    def slow_players(self, name):
        t, control = self.targets, self.control
        albums = self.share_albums()
        if len(albums) < SLOW_PLAYERS:
            raise SystemExit("the share's Music lists %d album folders with tracks, the scenario needs %d"
                             % (len(albums), SLOW_PLAYERS))
        seconds_ = self.options.slow_players_s
        starts_kind = "the players' starts of the share's tracks"
        browse_kind = "Browse of the share's folders, every %.0f s" % SLOW_PLAYERS_BROWSE_S
        record, stop = Record(), threading.Event()
        played = [0] * SLOW_PLAYERS

        def player(index):
            # Album after album (every SLOW_PLAYERS-th of the share's), each
            # track read to its end before the next starts.
            for album in albums[index::SLOW_PLAYERS] * 100:
                for url in album:
                    if stop.is_set():
                        return
                    record.add(starts_kind, whole_track(url))
                    played[index] += 1

        def control_point():
            # The share's folder, then one of the folders it lists, in turn:
            # the folders are learned from the first listing of the share's
            # folder, which is not browsed before the share slows down.
            below, sent, turn = [], [], 0
            while not stop.is_set():
                if turn % 2 == 0 or not below:
                    folder = t.share_folder[0]
                else:
                    folder = below[(turn // 2) % len(below)][0]
                turn += 1

                def ask(folder=folder):
                    answer = browse(control, folder, limit=CONTROL_POINT_S)
                    record.add(browse_kind, answer)
                    if folder == t.share_folder[0] and answer.page and not below:
                        below.extend(answer.page.containers)
                sent.append(start(ask))
                stop.wait(SLOW_PLAYERS_BROWSE_S)
            for thread in sent:
                thread.join(CONTROL_POINT_S + 10)

        self.share.delay(SLOW_PLAYERS_CALL_MS)
        try:
            began = now()
            threads = [start(player, i) for i in range(SLOW_PLAYERS)] + [start(control_point)]
            stop.wait(seconds_)
            stop.set()
            for thread in threads:
                thread.join(GIVE_UP_S + 10)
            say("  the players and the control point ended %.1f s after they began; tracks played: %s" % (
                now() - began, ", ".join(str(n) for n in played)))
        finally:
            mark = self.share.count()
            self.share.command("delay 0")
            ended = self.share.wait_for(lambda line: line.startswith("delay ended"), mark, 10)
        say("  %s" % (ended[1] if ended else "(no end of the delay seen)"))
        table(record, [starts_kind, browse_kind])
        for kind, bound in ((starts_kind, PLAYER_S), (browse_kind, CONTROL_POINT_S)):
            answers = record.of(kind)
            wrong = [a.text for a in answers if a.text != "200"]
            longest = max((a.waited for a in answers), default=0.0)
            self.checks.add(name, "%s, %d ms a call" % (kind, SLOW_PLAYERS_CALL_MS),
                            "every one 200 (within %.0f s)" % bound,
                            "%d of %d 200, longest %s%s" % (len(answers) - len(wrong), len(answers), seconds(longest),
                                                            "; not 200: " + tally(wrong) if wrong else ""),
                            bool(answers) and not wrong)

    # ---- requests held by a child that is replaced or stopped

    def held_browse(self, mark):
        """A Browse of the share's folder on a thread until a call of the
        server child is held (at most 10 s): a dict that gets "answer" and
        "ended" (a monotonic time) when it ends."""
        got = {}

        def ask():
            got["answer"] = browse(self.control, self.targets.share_folder[0])
            got["ended"] = now()
        got["thread"] = start(ask)
        if self.share.wait_held_by({"server child"}, mark, 10) is None:
            say("  (no call of the server child was held within 10 s)")
        return got

    @staticmethod
    def ended_after(got, since):
        """What a held Browse got and when, counted from since."""
        if "answer" not in got:
            return "no end yet (%s after)" % seconds(now() - since)
        return "%s after %s" % (got["answer"].text, seconds(got["ended"] - since))

    def stop_answer(self, name):
        hang = STOP_ANSWER_HANG_S
        rounds = self.options.rounds
        stops = ("the site's Restart", "SIGTERM to the supervisor")
        got_by = {how: [] for how in stops}  # (round, answer text or None, seconds after the stop or None)
        for number in range(1, rounds + 1):
            for how in stops:
                if self.programs is None:
                    self.start_programs()
                hung_at = now()
                mark = self.share.hang(hang)
                got = self.held_browse(mark)
                time.sleep(max(0.0, hung_at + STOP_ANSWER_AT_S - now()))
                old = self.programs.children().get("server child")
                sent = now()
                if how == "the site's Restart":
                    answer = self.site.post("/restart", [], limit=10)
                    restart_said = "; the Restart answered %s after %s" % (answer.text, seconds(answer.waited))
                else:
                    self.programs.supervisor.send_signal(signal.SIGTERM)
                    restart_said = ""
                got["thread"].join(max(0.0, hung_at + hang + 15 - now()))
                ended = got["ended"] - sent if "answer" in got else None
                text = got["answer"].text if "answer" in got else None
                got_by[how].append((number, text, ended))
                say("  round %d: the held Browse after %s %.1f s into the hang: %s%s" % (
                    number, how, sent - hung_at, self.ended_after(got, sent), restart_said))
                if text != "UPnP 800" or ended is None or ended > REPLACED_ANSWER_S:
                    held_report(self.share, hung_at)
                # The share answers again: the child the stop left behind in
                # its call ends, and the next round starts on a quiet share.
                self.share.release()
                self.share.released(mark, 30)
                if how == "the site's Restart":
                    got_serving = self.watch_serving(self.programs, now(), 30.0, old_server=old)
                    if got_serving[stress.PORT] is None:
                        raise SystemExit("no new server child answered after the Restart in round %d" % number)
                    self.control = self.programs.control_url(30)
                else:
                    try:
                        self.programs.supervisor.wait(30)
                    except subprocess.TimeoutExpired:
                        raise SystemExit("the supervisor did not end within 30 s of SIGTERM in round %d" % number)
                    self.reap()
                    # The next round starts a new supervisor on the same home.
                    self.programs = None
        for how in stops:
            results = got_by[how]
            good = [r for r in results if r[1] == "UPnP 800" and r[2] is not None and r[2] <= REPLACED_ANSWER_S]
            others = [r for r in results if r not in good]
            slowest = max((r[2] for r in results if r[2] is not None), default=None)
            self.checks.add(name, "a held Browse of the share's folder after %s %.0f s into a %d s hang, %d rounds"
                            % (how, STOP_ANSWER_AT_S, hang, len(results)),
                            "800 within %.0f s in every round" % REPLACED_ANSWER_S,
                            "800 in %d of %d%s%s" % (
                                len(good), len(results),
                                ", the slowest after %s" % seconds(slowest) if slowest is not None else "",
                                "; otherwise: " + "; ".join(
                                    "round %d %s" % (r[0], "%s after %s" % (r[1], seconds(r[2])) if r[1] else
                                                     "no end") for r in others) if others else ""),
                            bool(results) and not others)

    def restarts(self, name):
        hang = self.options.long_hang
        hung_at = now()
        mark = self.share.hang(hang)
        rounds = []  # dicts: number, old, sent, answer, status, got, new
        for number in range(1, RESTARTS + 1):
            old = self.programs.children().get("server child")
            got = self.held_browse(self.share.count())
            sent = now()
            answer = self.site.post("/restart", [], limit=10)
            # The status as the site shows it, once it could say the restart
            # waits (at most 3 s).
            status = self.site.get("/status", 5)
            until = now() + 3 if number > LEFT_BEHIND_CAP else now()
            while now() < until and "wait" not in (status.body or "").lower():
                time.sleep(0.25)
                status = self.site.get("/status", 5)
            served = self.watch_serving(self.programs, sent, max(0.5, sent + 8 - now()), old_server=old) \
                if number <= LEFT_BEHIND_CAP else {stress.PORT: None}
            got["thread"].join(max(0.0, sent + 5 - now()))
            new = self.programs.children().get("server child")
            rounds.append({"number": number, "old": old, "sent": sent, "answer": answer, "status": status,
                           "got": got, "new": new if new != old else None, "served": served[stress.PORT]})
            say("  Restart %d (%.0f s into the hang): %s after %s, \"%s\"; status \"%s\"; its Browse: %s; server "
                "child %s -> %s%s" % (number, sent - hung_at, answer.text, seconds(answer.waited),
                                      " / ".join(text_of(answer.body))[:160],
                                      " ".join((status.body or "").split())[:120] if status else "",
                                      self.ended_after(got, sent), old, new,
                                      ", serving after %s" % seconds(served[stress.PORT])
                                      if served[stress.PORT] is not None else ""))
            if now() > hung_at + hang - 10:
                say("  (the hang is nearly over: no more Restarts)")
                break
        waiting_child = self.programs.children().get("server child")
        released = self.share.released(mark, max(1.0, hung_at + hang + 30 - now()))
        released_at = released[0] if released else now()
        replaced = None
        until = released_at + 30
        while now() < until:
            new = self.programs.children().get("server child")
            if new and new != waiting_child and self.serving(stress.PORT, "/DeviceDescription.xml", self.programs,
                                                             waiting_child):
                replaced = now() - released_at
                break
            time.sleep(0.25)
        for r in rounds:
            r["got"]["thread"].join(max(0.0, released_at + 20 - now()))
        say("  the Browses: %s" % "; ".join("%d: %s" % (r["number"], self.ended_after(r["got"], r["sent"]))
                                            for r in rounds))
        say("  processes after the hang: %s" % "; ".join(describe_processes({self.share.process.pid})))
        for line in self.programs.log_tail(200):
            if "not restarted" in line:
                say("  supervisor: %s" % line.strip())

        def browses_row(chosen, what):
            within = [r for r in chosen if "answer" in r["got"] and r["got"]["ended"] - r["sent"] <= REPLACED_ANSWER_S]
            self.checks.add(name, "the held Browses of %s" % what, "each ended within %.0f s of its Restart"
                            % REPLACED_ANSWER_S, "%d of %d: %s" % (len(within), len(chosen), "; ".join(
                                "%d %s" % (r["number"], self.ended_after(r["got"], r["sent"])) for r in chosen)),
                            bool(chosen) and len(within) == len(chosen))

        first = [r for r in rounds if r["number"] <= LEFT_BEHIND_CAP]
        last = [r for r in rounds if r["number"] > LEFT_BEHIND_CAP]
        browses_row(first, "Restarts 1 to %d" % LEFT_BEHIND_CAP)
        browses_row(last, "Restarts %d and %d (%d processes left behind)" % (
            LEFT_BEHIND_CAP + 1, RESTARTS, LEFT_BEHIND_CAP))
        replaced_first = sum(1 for r in first if r["served"] is not None)
        self.checks.add(name, "Restarts 1 to %d: a new server child answers" % LEFT_BEHIND_CAP,
                        "each within 8 s", "%d of %d" % (replaced_first, len(first)), replaced_first == len(first))
        for r in last:
            said = " / ".join(text_of(r["answer"].body))
            self.checks.add(name, "the site's answer to Restart %d" % r["number"], "says the restart waits",
                            "%s: \"%s\"" % (r["answer"].text, said[:200]), "wait" in said.lower())
            status = " ".join((r["status"].body or "").split()) if r["status"] else ""
            self.checks.add(name, "the status page (/status) after Restart %d" % r["number"],
                            "says the restart waits", "\"%s\"" % status[:200], "wait" in status.lower())
        self.checks.add(name, "the server child replaced once the share answers", "within %.0f s" % STOP_S,
                        "after %s" % seconds(replaced) if replaced is not None else "not within 30 s (still %s)"
                        % self.programs.children().get("server child"),
                        replaced is not None and replaced <= STOP_S)
        held_report(self.share, hung_at)

    # ---- tag readers left behind by the scanners that Rescans replace

    def add_held_albums(self):
        """Album folders of the library that no other folder holds, put on
        the share (its source) as "Music/New While Held" until they hold
        HELD_NEW_TRACKS tracks: the scanner's walk sees them, its reads hang.
        Their folder and their track ids."""
        target = os.path.join(self.source, "Music", "New While Held")
        albums = [folder for folder in stress.album_folders(self.library)
                  if not folder.startswith(("Bench Stream", "Unsorted"))]
        known = self.programs.database_ids()
        ids = set()
        for folder in albums[self.options.albums + 11:]:
            copy = os.path.join(target, folder.replace("/", " - "))
            link_tree(os.path.join(self.library, folder), copy)
            # The files the library took as tracks in the healthy folder's
            # own copy of the album, by their path on the share.
            for top, _dirs, files in os.walk(copy):
                for file_name in files:
                    relative = os.path.relpath(os.path.join(top, file_name), copy)
                    if stress.path_hash(os.path.join(self.healthy, folder, relative)) in known:
                        ids.add(stress.path_hash(os.path.join(self.share_folder, "New While Held",
                                                              folder.replace("/", " - "), relative)))
            if len(ids) >= HELD_NEW_TRACKS:
                break
        return target, ids

    @staticmethod
    def tag_readers(scanner):
        """The tag-reader programs of the namespace that live, or that a share
        holds: (those of the scanner, those of no scanner that runs, the
        latter held in a call on the share)."""
        running, left, held = [], [], []
        for pid in namespace_pids():
            stat = proc_stat(pid)
            if stat is None or role_of(pid) != "tag reader":
                continue
            calls = in_share_calls(pid)
            if stat[0] == "Z" and not calls:
                continue
            if scanner is not None and stat[1] == scanner:
                running.append(pid)
            else:
                left.append(pid)
                if calls:
                    held.append(pid)
        return running, left, held

    def rescans_held(self, name):
        programs = self.programs
        folder, new_ids = self.add_held_albums()
        say("  put %d new tracks on the share (%s), unseen by the scanner" % (len(new_ids), folder))
        hang = self.options.long_hang
        hung_at = now()
        mark = self.share.hang(hang, io=True)
        rescans = []  # (seconds into the hang, the site's answer, the scanner before)
        samples = []  # (seconds into the hang, scanner, running, left behind, held)
        started = {}  # scanner: the tag readers seen running as its children
        next_rescan = hung_at + 2
        end = hung_at + 2 + HELD_RESCANS * HELD_RESCAN_EVERY_S
        while now() < end:
            if len(rescans) < HELD_RESCANS and now() >= next_rescan:
                before = programs.children().get("scanner")
                answer = self.site.post("/rescan", [], limit=10)
                rescans.append((now() - hung_at, answer, before))
                next_rescan += HELD_RESCAN_EVERY_S
            scanner = programs.children().get("scanner")
            running, left, held = self.tag_readers(scanner)
            samples.append((now() - hung_at, scanner, len(running), len(left), len(held)))
            if scanner:
                started.setdefault(scanner, set()).update(running)
            time.sleep(1)
        scanners = list(started)
        for number, (at, answer, before) in enumerate(rescans, 1):
            window = [x for x in samples if x[0] >= at and (number == len(rescans) or x[0] < rescans[number][0])]
            after = window[-1][1] if window else None
            say("  Rescan %d at %.0f s: %s after %s; scanner %s -> %s, which started %d tag readers; until the next, "
                "at most %d left behind (%d in calls on the share)" % (
                    number, at, answer.text, seconds(answer.waited), before, after, len(started.get(after, ())),
                    max((x[3] for x in window), default=0), max((x[4] for x in window), default=0)))
        most_left = max(samples, key=lambda x: x[3])
        most_running = max(x[2] for x in samples)
        self.checks.add(name, "tag readers left behind (killed, held by the share) over %d Rescans %.0f s apart"
                        % (HELD_RESCANS, HELD_RESCAN_EVERY_S), "at most %d" % READERS_LEFT_BEHIND_CAP,
                        "at most %d (%.0f s into the hang, %d of them in calls on the share)" % (
                            most_left[3], most_left[0], most_left[4]), most_left[3] <= READERS_LEFT_BEHIND_CAP)
        self.checks.add(name, "tag readers running beside them", "those of one scan (at most %d)" % READERS_OF_A_SCAN,
                        "at most %d" % most_running, most_running <= READERS_OF_A_SCAN)
        self.checks.add(name, "the scanner replaced at each Rescan", "%d scanners" % (HELD_RESCANS + 1),
                        "%d: %s" % (len(scanners), ", ".join(str(pid) for pid in scanners)),
                        len(scanners) == HELD_RESCANS + 1)
        waits = [line.strip() for line in programs.log_tail(400) if "stopped children" in line]
        self.checks.add(name, "the supervisor's restarts", "none waits for stopped processes",
                        "; ".join(waits[-2:]) if waits else "none waited", not waits)
        self.share.release()
        released = self.share.released(mark, 30)
        released_at = released[0] if released else now()
        ended = None
        indexed = None
        while now() < released_at + 60 and (ended is None or indexed is None):
            scanner = programs.children().get("scanner")
            _running, left, _held = self.tag_readers(scanner)
            if ended is None and not left:
                ended = now() - released_at
            if indexed is None and new_ids <= programs.database_ids():
                indexed = now() - released_at
            time.sleep(0.5)
        say("  after the release: the readers left behind %s; the new tracks %s" % (
            "ended after %s" % seconds(ended) if ended is not None else "still there after 60 s",
            "indexed after %s" % seconds(indexed) if indexed is not None else "not all indexed within 60 s"))
        self.checks.add(name, "the held files once the share answers", "in the library within 60 s",
                        "after %s" % seconds(indexed) if indexed is not None else "%d of %d" % (
                            len(new_ids & programs.database_ids()), len(new_ids)), indexed is not None)
        held_report(self.share, hung_at)
        shutil.rmtree(folder, ignore_errors=True)
    def album_tracks(self, album, shown_as, known):
        """The track ids of the files of a library album placed at shown_as:
        those whose copy in the healthy folder the library holds (not its
        picture, nor a file it cannot read)."""
        ids = set()
        source = os.path.join(self.library, album)
        for folder, _dirs, files in os.walk(source):
            for file_name in files:
                relative = os.path.relpath(os.path.join(folder, file_name), source)
                if stress.path_hash(os.path.join(self.healthy, album, relative)) in known:
                    ids.add(stress.path_hash(os.path.join(shown_as, relative)))
        return ids

    def flat_albums(self, known, count):
        """count album folders of the library that hold tracks and no folder,
        so that a music folder made of one is walked by its first listing
        alone."""
        found = []
        for album in stress.album_folders(self.library):
            folder = os.path.join(self.library, album)
            if album.startswith(("Bench Stream", "Unsorted")) or any(
                    os.path.isdir(os.path.join(folder, entry)) for entry in os.listdir(folder)):
                continue
            if self.album_tracks(album, folder, known):
                found.append(album)
            if len(found) == count:
                return found
        raise SystemExit("the library has %d album folders of tracks without sub-folders, the scenario needs %d"
                         % (len(found), count))

    def share_folders(self, name):
        """Ten music folders on a second mirror of their own ("folders-share"),
        each the files of one album, and "late", a local music folder listed
        after them (one album), made media folders for the scenario and
        scanned; then the mirror slowed, the site's Rescan, the mirror hung
        4.5 s into it, and a new album copied into "late"."""
        programs = self.programs
        known = programs.database_ids()
        albums = self.flat_albums(known, SHARE_FOLDERS + 2)
        source = os.path.join(self.work, "folders-source")
        mount = os.path.join(self.work, "folders-share")
        late = os.path.join(self.work, "late")
        os.makedirs(mount, exist_ok=True)
        os.makedirs(source, exist_ok=True)
        share = Share(os.path.join(self.bin, "hung-share"), source, mount, os.path.join(self.work, "folders-control"))
        folders = read_media_folders(programs)
        try:
            on_share = []
            share_ids = set()
            for number, album in enumerate(albums[:SHARE_FOLDERS], 1):
                folder = "Folder %02d" % number
                link_tree(os.path.join(self.library, album), os.path.join(source, folder))
                on_share.append(os.path.join(mount, folder))
                share_ids |= self.album_tracks(album, on_share[-1], known)
            before = os.path.join(late, "Before")
            link_tree(os.path.join(self.library, albums[SHARE_FOLDERS]), before)
            late_ids = self.album_tracks(albums[SHARE_FOLDERS], before, known)
            write_media_folders(programs, folders + on_share + [late])
            answer = self.site.post("/rescan", [])
            if programs.wait_settled(600) is None or not (share_ids | late_ids) <= programs.database_ids():
                raise SystemExit("the scan of the share's %d folders and of late did not end with their %d tracks"
                                 % (SHARE_FOLDERS, len(share_ids | late_ids)))
            say("  %d music folders on %s (%d tracks) and %s after them, scanned (the site's Rescan answered %s)" % (
                SHARE_FOLDERS, mount, len(share_ids), late, answer.text))

            share.delay(SHARE_FOLDERS_DELAY_MS)
            rescan_at = now()
            answer = self.site.post("/rescan", [])
            time.sleep(max(0.0, rescan_at + SHARE_FOLDERS_HANG_AT_S - now()))
            hung_at = now()
            mark = share.hang(self.options.hang)
            say("  the share slowed to %d ms a call, the site's Rescan (answered %s after %s), the share hung %.1f s "
                "after it for %d s" % (SHARE_FOLDERS_DELAY_MS, answer.text, seconds(answer.waited), hung_at - rescan_at,
                                       self.options.hang))
            added = os.path.join(late, "New Album")
            link_tree(os.path.join(self.library, albums[SHARE_FOLDERS + 1]), added)
            added_ids = self.album_tracks(albums[SHARE_FOLDERS + 1], added, known)
            indexed = None
            delayed = True
            while now() < hung_at + self.options.hang + 120:
                if added_ids <= programs.database_ids():
                    indexed = now() - hung_at
                    break
                if delayed and share.released(mark, 0) is not None:
                    # The share answers at once from the release on.
                    share.delay(0)
                    delayed = False
                time.sleep(0.25)
            hang_end = hung_at + self.options.hang
            self.checks.add(name, "an album copied into late, the local music folder listed after the share's %d, "
                            "as the share hung %.1f s into a Rescan (slowed to %d ms a call just before it)"
                            % (SHARE_FOLDERS, SHARE_FOLDERS_HANG_AT_S, SHARE_FOLDERS_DELAY_MS),
                            "in the library within %.0f s of the hang" % SHARE_FOLDERS_S,
                            "after %s%s" % (seconds(indexed), " (after the hang ended)" if hung_at + indexed > hang_end
                                            else "") if indexed is not None else "not within %s" % seconds(
                                now() - hung_at), indexed is not None and indexed <= SHARE_FOLDERS_S)
            if share.released(mark, max(1.0, hang_end + 60 - now())) is None:
                raise SystemExit("the share was not released")
            held = [call for call in share.held(hung_at) if call[6] == "scanner"]
            self.checks.add(name, "the scanner's calls the hang held", "1 (nothing more asked of the share's folders)",
                            "%d: %s" % (len(held), ", ".join("%s %s" % (call[1], call[3]) for call in held)),
                            len(held) == 1)
            share.delay(0)
            settled = programs.wait_settled(300)
            listed = programs.database_ids()
            self.checks.add(name, "the tracks of the share's %d folders after the hang" % SHARE_FOLDERS,
                            "all there", "%d of %d%s" % (len(share_ids & listed), len(share_ids),
                                                         "" if settled is not None else
                                                         " (the scan still ran after 300 s)"),
                            settled is not None and share_ids <= listed)
            held_report(share, hung_at)
        finally:
            write_media_folders(programs, folders)
            share.stop()
            shutil.rmtree(source, ignore_errors=True)
            shutil.rmtree(late, ignore_errors=True)

    def lone_track_file(self):
        """A track of the library that the first scan took (by its healthy
        copy), for a share of its own: its path."""
        known = self.programs.database_ids()
        for folder, _dirs, files in os.walk(os.path.join(self.library, self.added_from)):
            for file_name in sorted(files):
                relative = os.path.relpath(os.path.join(folder, file_name), self.library)
                if stress.path_hash(os.path.join(self.healthy, relative)) in known:
                    return os.path.join(folder, file_name)
        raise SystemExit("no track of %s was taken by the first scan" % self.added_from)

    def lone_track(self, name):
        """A second mirror, "lone-share", whose music folder (made a media
        folder for the scenario) holds one new track and nothing else, so
        that the scan reads no other file of that share."""
        programs = self.programs
        source = os.path.join(self.work, "lone-source")
        album = os.path.join(source, "Music", "Lone Album")
        os.makedirs(album, exist_ok=True)
        mount = os.path.join(self.work, "lone-share")
        os.makedirs(mount, exist_ok=True)
        share = Share(os.path.join(self.bin, "hung-share"), source, mount, os.path.join(self.work, "lone-control"))
        folders = read_media_folders(programs)
        try:
            track_source = self.lone_track_file()
            on_share = os.path.join(mount, "Music", "Lone Album", "01 - Lone Track" + os.path.splitext(track_source)[1])
            track = stress.path_hash(on_share)
            os.link(track_source, os.path.join(album, os.path.basename(on_share)))
            write_media_folders(programs, folders + [os.path.join(mount, "Music")])
            hung_at = now()
            mark = share.hang(LONE_TRACK_HANG_S, io=True)
            answer = self.site.post("/rescan", [])
            say("  %s, alone on its share; the share's open and read hang for %d s; the site's Rescan answered %s "
                "after %s" % (on_share, LONE_TRACK_HANG_S, answer.text, seconds(answer.waited)))
            # What the user is told during the hang.
            warned = set()
            released = None
            while released is None and now() < hung_at + LONE_TRACK_HANG_S + 60:
                warned |= set(user_warnings(programs, mount))
                released = share.released(mark, 1)
            if released is None:
                raise SystemExit("lone-share was not released")
            say("  warned during the hang: %s" % ("; ".join(sorted(warned)) or "nothing"))
            indexed = None
            while now() < released[0] + 60:
                if track in programs.database_ids():
                    indexed = now() - released[0]
                    break
                time.sleep(0.25)
            self.checks.add(name, "one new track alone on a share whose reads hung %d s during a Rescan"
                            % LONE_TRACK_HANG_S, "in the library within %.0f s of the release" % LONE_TRACK_S,
                            "after %s" % seconds(indexed) if indexed is not None else "not within 60 s",
                            indexed is not None and indexed <= LONE_TRACK_S)
            try:
                with open(os.path.join(programs.data, "MediaIndexingErrors.txt"), encoding="utf-8",
                          errors="replace") as f:
                    listed = on_share in f.read()
            except OSError:
                listed = False
            self.checks.add(name, "MediaIndexingErrors.txt", "does not list the track",
                            "lists it" if listed else "does not list it", not listed)
            held_report(share, hung_at)
        finally:
            write_media_folders(programs, folders)
            share.stop()
            shutil.rmtree(source, ignore_errors=True)

    SCENARIOS = {
        "browse-share": ("one client browses into the share; healthy requests meanwhile", browse_share),
        "players": ("players start healthy tracks; the share is not browsed", players),
        "link": ("100 requests of a folder listed through a link to the share; healthy requests of the local "
                 "folder", link),
        "tasks": ("24 folder-art requests, 40 stream starts, a skipping player and 10 Browses of the share; "
                  "healthy requests", tasks),
        "converted": ("36 converted starts of the share while only open and read hang", converted),
        "slow": ("a share that answers every call after %d ms" % SLOW_CALL_MS, slow),
        "stop-browse": ("SIGTERM to the supervisor after a Browse of the share's folder", stop_browse),
        "stop-site": ("SIGTERM to the supervisor after the site's folder browser into the share", stop_site),
        "stop-rescan": ("SIGTERM to the supervisor after the site's Rescan", stop_rescan),
        "restart": ("the site's Restart while a Browse of the share's folder waits", restart),
        "new-start": ("a new start of the program right after SIGTERM", new_start),
        "kill9": ("kill -9 of the supervisor, then a new start", kill9),
        "site": ("the site while its folder browser and \"Add this folder\" wait on the share", site_pages),
        "rescan": ("a Rescan during a long hang of the share listed first", rescan),
        "mount-level": ("Browse of a media folder that holds the share's mount point", mount_level),
        "site-mounts": ("the folder browser into the share past its cap, then other folders", site_mounts),
        "mount-starts": ("100 starts under the share's mount point in holder, then the first start of each of "
                         "holder's local albums", mount_starts),
        "link-album": ("a local album folder that holds a link into the share; a level that holds the share's mount "
                       "point", link_album),
        "slow-disk": ("%d starts at once on a disk that answers each call after %d ms; healthy requests"
                      % (SLOW_DISK_STARTS, SLOW_DISK_MS), slow_disk),
        "mount-calls": ("a long hang, two players retrying the share's tracks and a Browse of its folders every 5 s",
                        mount_calls),
        "stop-answer": ("a held Browse of the share after the site's Restart, and after SIGTERM", stop_answer),
        "restarts": ("%d Restarts during a long hang, each after a held Browse of the share" % RESTARTS, restarts),
        "rescans-held": ("a Rescan and %d more %.0f s apart while the share holds every read of its new files"
                         % (HELD_RESCANS - 1, HELD_RESCAN_EVERY_S), rescans_held),
        "share-folders": ("%d music folders on a share that hangs during their first look-ups in a Rescan; a local "
                          "folder's new album after them" % SHARE_FOLDERS, share_folders),
        "slow-players": ("%d players playing whole albums of a share that answers each call after %d ms, and a "
                         "control point browsing its folders every %.0f s" % (SLOW_PLAYERS, SLOW_PLAYERS_CALL_MS,
                                                                              SLOW_PLAYERS_BROWSE_S), slow_players),
        "lone-track": ("one new track alone on a share whose reads hang %d s during a Rescan" % LONE_TRACK_HANG_S,
                       lone_track),
    }

    def run(self, names):
        say("hung-share bench, %s, load average %.1f %.1f %.1f, %d processors" % (
            (datetime.datetime.now().isoformat(timespec="seconds"),) + os.getloadavg() + (os.cpu_count(),)))
        say("media folders: %s (on the share: %d files), %s (the healthy folder, %d files), %s -> %s (%d files); "
            "hangs of %d s (%d s for rescan and restarts, %d s for mount-calls)" % (
                self.share_folder, sum(len(f) for _r, _d, f in os.walk(os.path.join(self.source, "Music"))),
                self.healthy, sum(len(f) for _r, _d, f in os.walk(self.healthy)), self.linked,
                os.path.join(self.mount, "Linked"), sum(len(f) for _r, _d, f in os.walk(os.path.join(
                    self.source, "Linked"))), self.options.hang, self.options.long_hang, self.options.calls_hang))
        for name in names:
            title, body = self.SCENARIOS[name]
            self.scenario(name, title, lambda n, body=body: body(self, n))
        say("")
        say("All checks:")
        self.checks.print()

    def close(self):
        try:
            self.end_programs()
        finally:
            if self.holder:
                subprocess.run(["umount", "--lazy", os.path.join(self.holder, "nas")], check=False)
            self.share.stop()
            shutil.rmtree(self.work, ignore_errors=True)


def user_warnings(programs, folder):
    """The lines of the instance's userwarning.txt that name folder."""
    try:
        with open(os.path.join(programs.data, "userwarning.txt"), encoding="utf-8", errors="replace") as f:
            return [line.strip() for line in f if folder in line]
    except OSError:
        return []


def media_folders_file(programs):
    return os.path.join(programs.data, "MediaFoldersWatch.txt")


def write_media_folders(programs, folders):
    """The instance's media folders list: UTF-16LE with its mark, one folder
    a line."""
    os.makedirs(programs.data, exist_ok=True)
    text = "\ufeff" + "".join(folder + "\r\n" for folder in folders)
    with open(media_folders_file(programs), "wb") as f:
        f.write(text.encode("utf-16-le"))


def read_media_folders(programs):
    try:
        with open(media_folders_file(programs), "rb") as f:
            text = f.read().decode("utf-16-le", errors="replace").lstrip("\ufeff")
    except OSError:
        return []
    return [line for line in text.replace("\r", "").split("\n") if line]


# ---------------------------------------------------------------- main

def scenario_names(text):
    names = []
    for word in text.split(","):
        word = word.strip()
        if word == "all":
            names += ALL_SCENARIOS
        elif word in GROUPS:
            names += GROUPS[word]
        elif word in Bench.SCENARIOS:
            names.append(word)
        else:
            raise argparse.ArgumentTypeError("no scenario %r (%s, %s, all)" % (
                word, ", ".join(Bench.SCENARIOS), ", ".join(GROUPS)))
    return list(dict.fromkeys(names))


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("bin")
    parser.add_argument("library")
    parser.add_argument("--scenario", type=scenario_names, default=ALL_SCENARIOS,
                        help="scenarios to run, comma-separated (all)")
    parser.add_argument("--albums", type=int, default=30, help="album folders copied onto the share (30)")
    parser.add_argument("--hang", type=int, default=45, help="seconds the share hangs in each scenario (45)")
    parser.add_argument("--long-hang", type=int, default=150,
                        help="seconds of the hang of the rescan and restarts scenarios (150)")
    parser.add_argument("--calls-hang", type=int, default=600,
                        help="seconds of the hang of the mount-calls scenario (600)")
    parser.add_argument("--players", type=int, default=24, help="players of the players scenario (24)")
    parser.add_argument("--rounds", type=int, default=1,
                        help="rounds of the stop-answer scenario, each a Restart and a SIGTERM (1)")
    parser.add_argument("--slow-ms", type=int, default=SLOW_DISK_MS,
                        help="milliseconds the share takes for each call in the slow-disk scenario (%d)" % SLOW_DISK_MS)
    parser.add_argument("--slow-players-s", type=int, default=90,
                        help="seconds the players and the control point of the slow-players scenario go on (90)")
    options = parser.parse_args(argv)
    if os.getpid() != 1:
        raise SystemExit("run this through bench/hung_share_bench.sh: it needs a process namespace of its own")
    stress.bring_up_loopback()
    bench = Bench(options, os.path.abspath(options.bin), os.path.abspath(options.library))
    try:
        bench.run(options.scenario)
    finally:
        bench.close()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
