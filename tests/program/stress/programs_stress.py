#!/usr/bin/python3
"""Stress of the real programs: the supervisor Tundo-UPnP with its server
child and its scanner, over a music library whose album folders keep moving
and whose files keep changing, browsed, searched and streamed by several
clients at once.

    programs_stress.py BIN SECONDS [--library DIR] [--move-every S] ...

BIN is the build's program folder (build/test/bin, build/release/bin). The
music folder is DIR (a library made by bench's corpus.py; its album folders
are moved out and back during the run and are all back in place at the end,
while the files changed in place keep their new titles and times) or a small
tagged library made here (32 albums of 12 tracks). The run happens in private
network, process and mount namespaces (loopback only) with a private home;
when they cannot be made the program exits with 77 (skipped), or, when the
environment variable CI is set and not empty, fails (exit 1, a FAIL line
saying why).

While it runs: 4 browsers page through random containers (in the first half of
each move interval mostly whole pages of containers that listed tracks of the
albums just moved, and now and then the metadata of a track they saw), 2
walkers page one container or one Search from the start to the end and check
that no item repeats and the total never rises, a searcher sends varied
criteria and now and then holds a whole Search by artist against the whole
list of that artist's tracks, 2 players read whole tracks, a mover moves a few
album folders out and the ones it moved before back in, every --move-every
seconds, and a rewriter changes a few files of album folders that are in,
where they lie, every --rewrite-every seconds (a new title, or a new
modification time; every other time the same files again while the scan of
their first change runs), so that the scanner keeps rescanning and writes rows
anew under kept track ids. Every --restart-every seconds (5 s after one that
missed) the rewriter instead has the scanner write files twice within one
library generation, as a scanner restarted in the middle of a scan does
(ScannerRestarts): with the album folders held still and no Search let
through, the scanner is restarted over the control channel ("u", as a settings
change on the site has it) so that a new generation begins; then the files of
the album folders that are in (at most 600) are changed and the scanner
restarted again, so that the scan at its start writes them; as soon as it has
written the first of them, in the middle of its walk, it is restarted once
more before it can write the rest and raise the generation (the driver waits
for the media database's write lock while the scanner writes, has it the
moment the scanner lets go of it, as a play count of the server child may, and
holds it while the restart goes through); Searches go on, the searcher checks
by an artist of the files just written (its Search reads the generation's
Search titles), the same files change again, the next scanner writes them
again and is restarted the same way, and the searcher checks by the artist of
a file written twice while the generation holds. This needs more than 260
files in album folders that are in (a scan writes in the middle of its walk
only past 200). The media database's write lock is watched in /proc/locks for
its longest hold, and the database itself is read (read-only, one statement at
a time) every 0.2 s for its library generation and the row of every track: the
files whose row was written twice within one generation are counted. Every
file of the library is known by its track id (the hash of its path that the
server's item ids carry), so each listed track is matched to its file and its
album folder.

It fails (exit 1, one FAIL line per fault) when:
- a request fails or takes longer than 30 s; "no such object" (701, 710) is
  excused only for a container of albums whose folders moved (one whose whole
  listing held tracks of those folders only) or one below it, and the
  metadata of a track only with the server's answer for an object it does not
  have (800) when the media database holds no row of the track right after
  that answer (the server gives 800 for every failure, a failed read of the
  track's values too);
- a library track is listed (Browse, BrowseMetadata or Search) without its
  upnp:album, or, when its file has an artist tag, with dc:creator " " or no
  upnp:artist (a file without an album tag is listed as "(Unknown Album)");
- a Search by artist leaves out a track that the artist's track list
  (Dynamic Browsing / Artist / the artist / [List Tracks]) lists right after
  it, unless the track's album folder was out, or moved, between the two, or
  its file was new to the library within the Search's generation (no row of
  it at a look of the database from just before that generation began to the
  Search's answer: a Search's titles are read once per generation);
- a stream fails: the only failure excused is 404 when the stream is opened,
  for a track whose album folder was out, or moved, between 60 s before the
  track was listed and that answer, or for a converted stream of a file that
  does not decode (corpus.py breaks some on purpose); a stream that opened
  and then waits more than 30 s for its next bytes, breaks off or comes short
  is a fault whatever happened to its folder;
- a walk repeats an item or its total rises;
- a track of an album that never moved was read whole and still has no play
  count once the server had time to write it;
- the server child or the scanner ended, other than by a restart the
  driver asked for;
- the scanner restarts changed files and restarted the scanner, yet the
  database looks saw no file written twice within one generation;
- the run did less than its share of work, scaled to its length: walks
  completed (a walk whose first page held no items does not count), tracks
  of albums that never move read whole with their play count checked, and
  album folders moved (see Run.check_work).
The figures are printed as lines on stdout, each scanner restart episode as
one line.
"""
import argparse
import fcntl
import hashlib
import math
import os
import queue
import random
import re
import shutil
import signal
import socket
import sqlite3
import subprocess
import struct
import sys
import tempfile
import threading
import time
import http.client
import urllib.parse
import xml.etree.ElementTree as ET

SKIPPED = 77
NAMESPACE_FLAG = "TUNDO_STRESS_IN_NAMESPACE"
PORT = 26125
DIRECTORY = "urn:schemas-upnp-org:service:ContentDirectory:1"
# The media database's write lock: a named mutex, that is a lock file in the
# runtime folder held with flock(LOCK_EX) by the process that owns it.
WRITE_LOCK_FILE = "mutex.{823BFBCE-8AEC-4BF8-B502-2057041E9BB2}"
# The supervisor's control channel in the runtime folder: 8-byte commands, the
# letter's code and then the instance as little-endian 32-bit numbers ("u"
# restarts the scanner; a negative instance means every instance).
CONTROL_SOCKET = "TundoUPnPControlServer"
# A scan writes the tracks it has read so far, in the middle of its walk, once
# more than this many wait (files without pictures); the rest, and the rise of
# the library generation, come at its end.
SCAN_BATCH = 200
# A request, or a stream's next bytes, may take this long on a loaded machine
# under a sanitizer; longer is a fault.
ANSWER_LIMIT_S = 30.0
LOCK_POLL_S = 0.05


def say(*words):
    print(" ".join(str(w) for w in words), flush=True)


def now():
    return time.monotonic()


# Times in the findings are told from the start of this program.
STARTED = now()


def moment(t):
    return "+%.1f s" % (t - STARTED)


# ---------------------------------------------------------------- namespaces

def enter_namespaces(argv):
    """Re-runs this program as the first process of new network, process and
    mount namespaces. When this process ends, however it ends, the kernel ends
    every process started in them, so no program outlives the run."""
    if os.environ.get(NAMESPACE_FLAG) == "1":
        return
    command = ["unshare", "--net", "--pid", "--fork", "--kill-child", "--mount-proc"]
    try:
        probe = subprocess.run(command + ["true"], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        why = "" if probe.returncode == 0 else "%s exited with %d: %s" % (
            " ".join(command + ["true"]), probe.returncode, probe.stderr.decode(errors="replace").strip())
    except OSError as e:
        why = "unshare cannot be run: %s" % e
    if why:
        # CI runs on machines made for this test: a run there that cannot
        # make the namespaces has not tested anything and must not pass as
        # skipped. Only a developer's own run may skip.
        if os.environ.get("CI"):
            say("FAIL: private namespaces cannot be made here (CI is set, so this is not skipped):", why)
            sys.exit(1)
        say("SKIP: private namespaces cannot be made here:", why)
        sys.exit(SKIPPED)
    env = dict(os.environ, **{NAMESPACE_FLAG: "1"})
    os.execvpe("unshare", command + [sys.executable, os.path.abspath(__file__)] + argv, env)


def bring_up_loopback():
    # A new namespace's loopback is down and carries no multicast, which the
    # server's announcements need.
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    subprocess.run(["ip", "link", "set", "lo", "multicast", "on"], check=True)


# ---------------------------------------------------------------- findings

class Findings:
    """Counts, latencies and faults, shared by every thread."""

    SHOWN_FAULTS = 60

    def __init__(self):
        self.lock = threading.Lock()
        self.latencies = {}   # kind -> [seconds]
        self.counts = {}      # name -> count
        self.faults = []
        self.browse_times = []  # when each Browse answered (monotonic)

    def record(self, kind, seconds):
        with self.lock:
            self.latencies.setdefault(kind, []).append(seconds)
            if kind.startswith("Browse") and kind != "BrowseMetadata":
                self.browse_times.append(now())

    def count(self, name, by=1):
        """Adds by to the count of name; returns the new count."""
        with self.lock:
            self.counts[name] = self.counts.get(name, 0) + by
            return self.counts[name]

    def fault(self, text):
        with self.lock:
            self.faults.append(text)
            shown = len(self.faults) <= self.SHOWN_FAULTS
        if shown:
            say("FAIL:", text)

    def failed(self):
        with self.lock:
            return bool(self.faults)


def percentile(values, share):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(share * len(ordered)))]


# ---------------------------------------------------------------- library

WORDS = ["Amber", "Box", "Cinder", "Drift", "Ember", "Fox", "Glass", "Harbour", "Ivory", "Juniper", "Kelp",
         "Lantern", "Moss", "Nixie", "Onyx", "Pine", "Quartz", "Reed", "Sable", "Tide", "Umber", "Vex", "Willow",
         "Xenon", "Yarrow", "Zephyr"]
ARTISTS = [("Ashgrove Quartet", "Jazz"), ("Brass & Bone", "Rock"), ("Cold Lanterns", "Folk"),
           ("Dune Sextet", "Electronic"), ("Echo Vale", "Ambient")]


def run_quietly(*args):
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def make_library(out, albums, tracks, rng):
    """Writes albums x tracks short tone tracks, Artist/Album/NN - Title.ext,
    one album in four as MP3, the rest FLAC, tagged with mutagen. A few
    template files are made with sox and lame once and copied."""
    from mutagen.flac import FLAC
    from mutagen.id3 import ID3, TALB, TCON, TDRC, TIT2, TPE1, TPE2, TRCK

    templates = os.path.join(out, ".templates")
    os.makedirs(templates)
    flacs, mp3s = [], []
    for number, (seconds, frequency) in enumerate(((1.0, 330), (1.5, 440), (2.0, 550))):
        flac = os.path.join(templates, "t%d.flac" % number)
        run_quietly("sox", "-R", "-D", "-n", "-r", "44100", "-c", "2", "-b", "16", flac, "synth", str(seconds),
                    "sine", str(frequency))
        flacs.append(flac)
        wav = os.path.join(templates, "t%d.wav" % number)
        run_quietly("sox", flac, wav)
        mp3 = os.path.join(templates, "t%d.mp3" % number)
        run_quietly("lame", "--quiet", "-b", "128", "--noreplaygain", wav, mp3)
        mp3s.append(mp3)

    made = 0
    for album_number in range(albums):
        artist, genre = ARTISTS[album_number % len(ARTISTS)]
        if album_number % 7 == 6:
            genre = "Soundtrack"
        album = "%s %s %d" % (WORDS[album_number % len(WORDS)], WORDS[(album_number * 7 + 3) % len(WORDS)],
                              album_number + 1)
        year = str(1990 + album_number)
        folder = os.path.join(out, artist, album)
        os.makedirs(folder)
        as_mp3 = album_number % 4 == 3
        for track in range(1, tracks + 1):
            title = "%s %s" % (rng.choice(WORDS), rng.choice(WORDS).lower())
            path = os.path.join(folder, "%02d - %s.%s" % (track, title, "mp3" if as_mp3 else "flac"))
            shutil.copyfile(rng.choice(mp3s if as_mp3 else flacs), path)
            if as_mp3:
                tags = ID3()
                for frame in (TIT2(encoding=3, text=[title]), TPE1(encoding=3, text=[artist]),
                              TPE2(encoding=3, text=[artist]), TALB(encoding=3, text=[album]),
                              TRCK(encoding=3, text=[str(track)]), TCON(encoding=3, text=[genre]),
                              TDRC(encoding=3, text=[year])):
                    tags.add(frame)
                tags.save(path)
            else:
                f = FLAC(path)
                f.update({"TITLE": title, "ARTIST": artist, "ALBUMARTIST": artist, "ALBUM": album,
                          "TRACKNUMBER": str(track), "GENRE": genre, "DATE": year})
                f.save()
            made += 1
    shutil.rmtree(templates)
    return made


def album_folders(music):
    """The album folders of a library laid out Artist/Album/...: every folder
    two levels below the music folder, as paths relative to it."""
    found = []
    for artist in sorted(os.listdir(music)):
        top = os.path.join(music, artist)
        if artist.startswith(".") or not os.path.isdir(top):
            continue
        for album in sorted(os.listdir(top)):
            if os.path.isdir(os.path.join(top, album)):
                found.append(os.path.join(artist, album))
    return found


def path_hash(path):
    """The server's id of a file, which its item ids carry ("d<id>-<parent>"):
    MD5 over the path's UTF-16LE units, the digest's bytes 0-7 and 8-15 read
    as little-endian 64-bit numbers and XORed, taken as signed."""
    digest = hashlib.md5(path.encode("utf-16-le", "surrogatepass")).digest()
    value = int.from_bytes(digest[:8], "little") ^ int.from_bytes(digest[8:], "little")
    return value - (1 << 64) if value >= 1 << 63 else value


class Tracks:
    """The files of the library by track id, each with the album folder it
    lies in (None for a file outside one, such as corpus.py's "Unsorted"), so
    that a listed track is told by its id alone: its file, whether its album
    never moves, and whether its album folder moved around a given time."""

    def __init__(self, music, holding, albums, stable, mover):
        self.music, self.holding, self.stable_folders, self.mover = music, holding, stable, mover
        self.files = {}    # track id -> path relative to the music folder
        self.folders = {}  # track id -> album folder or None
        album_set = set(albums)
        for root, _dirs, files in os.walk(music):
            for name in files:
                path = os.path.join(root, name)
                relative = os.path.relpath(path, music)
                parts = relative.split(os.sep)
                folder = os.path.join(parts[0], parts[1]) if len(parts) > 2 else None
                iid = path_hash(path)
                self.files[iid] = relative
                self.folders[iid] = folder if folder in album_set else None
        self.lock = threading.Lock()
        self.artist_tags = {}  # track id -> whether its file has an artist tag, read when first asked
        self.artists = {}      # track id -> the first artist tag value of its file, read when first asked
        self.changes = {}      # track id -> [(monotonic time, "rewritten" or "touched")] by the rewriter

    def changed(self, iid, how):
        with self.lock:
            self.changes.setdefault(iid, []).append((now(), how))

    def folder(self, iid):
        return self.folders.get(iid)

    def stable(self, iid):
        return self.folders.get(iid) in self.stable_folders

    def stable_count(self):
        return sum(1 for folder in self.folders.values() if folder in self.stable_folders)

    def moved(self, iid, since, until):
        """Whether the album folder of the track was out, or moved, between
        since and until."""
        folder = self.folders.get(iid)
        return folder is not None and self.mover.disturbed([folder], since, until)

    def has_artist_tag(self, iid):
        """Whether the track's file (where it is now: in the library or moved
        out) has an artist or album artist tag that mutagen reads."""
        with self.lock:
            if iid in self.artist_tags:
                return self.artist_tags[iid]
        import mutagen
        relative, found = self.files.get(iid), False
        for top in (self.music, self.holding):
            if relative is None or not os.path.exists(os.path.join(top, relative)):
                continue
            try:
                tags = mutagen.File(os.path.join(top, relative), easy=True)
            except Exception:  # a file broken on purpose: no tags
                tags = None
            found = tags is not None and bool(tags.get("artist") or tags.get("albumartist"))
            break
        with self.lock:
            self.artist_tags[iid] = found
        return found

    def artist(self, iid):
        """The first artist tag value (as mutagen reads it) of the track's
        file in the music folder, or None."""
        with self.lock:
            if iid in self.artists:
                return self.artists[iid]
        import mutagen
        relative, found = self.files.get(iid), None
        try:
            tags = mutagen.File(os.path.join(self.music, relative), easy=True) if relative else None
        except (OSError, mutagen.MutagenError):  # moved out meanwhile, or broken on purpose
            tags = None
        if tags is not None and tags.tags is not None:
            found = next((value.strip() for value in tags.get("artist") or [] if value.strip()), None)
        with self.lock:
            self.artists[iid] = found
        return found

    def stable_artists(self):
        """The artist tag values (as mutagen reads them) of the files of the
        album folders that never move."""
        import mutagen
        found = set()
        for iid, folder in self.folders.items():
            if folder not in self.stable_folders:
                continue
            try:
                tags = mutagen.File(os.path.join(self.music, self.files[iid]), easy=True)
            except mutagen.MutagenError:  # a file broken on purpose: no tags
                continue
            if tags is not None and tags.tags is not None:
                found.update(value.strip() for value in tags.get("artist") or [])
        return found

    def describe(self, iid):
        """The file of a track, when the rewriter changed it and what
        happened to its album folder, for a finding."""
        relative = self.files.get(iid)
        if relative is None:
            return "no file of the library has track id %s" % iid
        with self.lock:
            changes = list(self.changes.get(iid, ()))
        changed = " (%s)" % ", ".join("%s at %s" % (how, moment(t)) for t, how in changes[-6:]) if changes else ""
        folder = self.folders[iid]
        if folder is None:
            return "file %r%s (in no album folder)" % (relative, changed)
        return "file %r%s, its album folder %s" % (relative, changed, self.mover.history(folder))


# ---------------------------------------------------------------- the mover

class Stepper(threading.Thread):
    """Runs step() every interval until the run stops; a file system error
    ends it as a fault (failing: what could not be done)."""

    def __init__(self, name, interval, findings, stop, failing):
        super().__init__(name=name, daemon=True)
        self.interval, self.findings, self.stop, self.failing = interval, findings, stop, failing

    def run(self):
        while not self.stop.wait(self.interval):
            try:
                self.step()
            except OSError as e:
                self.findings.fault("the %s %s: %s" % (self.name, self.failing, e))
                return


class Mover(Stepper):
    """Moves a few album folders out of the music folder into a holding folder
    on the same file system (by rename), and those it moved out last time back,
    every interval (a step waits while another thread holds hold); the stable
    albums never move. Remembers when each folder moved and which way, so that
    a not-found answer for one of its tracks can be excused and a finding can
    tell what happened to it."""

    def __init__(self, music, holding, albums, stable, per_move, interval, rng, findings, stop):
        super().__init__("mover", interval, findings, stop, "could not move an album folder")
        self.music, self.holding = music, holding
        self.movable = [a for a in albums if a not in stable]
        self.per_move, self.rng = per_move, rng
        self.lock = threading.Lock()
        # Held by whoever needs the folders to stay where they are for a
        # while (ScannerRestarts): a step waits for it.
        self.hold = threading.Lock()
        self.out = set()
        self.moves = {}  # folder -> [(monotonic time, True when moved out) of each move]

    def step(self):
        with self.hold:
            with self.lock:
                back = sorted(self.out)
            candidates = [a for a in self.movable if a not in back]
            going = self.rng.sample(candidates, min(self.per_move, len(candidates)))
            for folder in going:
                self.move(folder, out=True)
            for folder in back:
                self.move(folder, out=False)
            self.findings.count("album moves", len(going) + len(back))

    def folders_out(self):
        """The album folders that are out of the music folder now."""
        with self.lock:
            return set(self.out)

    def move(self, folder, out):
        inside, outside = os.path.join(self.music, folder), os.path.join(self.holding, folder)
        source, target = (inside, outside) if out else (outside, inside)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        # Under the lock: the rewriter changes files of a folder only while it
        # holds the lock and the folder is in (while_in).
        with self.lock:
            os.rename(source, target)
            (self.out.add if out else self.out.discard)(folder)
            self.moves.setdefault(folder, []).append((now(), out))

    def while_in(self, folder, action):
        """Runs action() while folder is in the music folder and cannot move;
        False, without running it, when the folder is out."""
        with self.lock:
            if folder in self.out:
                return False
            action()
            return True

    def restore(self):
        """Moves every folder that is out back in, and removes the holding
        folder once it is empty (at the end, on every way out)."""
        with self.lock:
            back = sorted(self.out)
        for folder in back:
            try:
                self.move(folder, out=False)
            except OSError as e:
                say("the mover could not move %s back from %s: %s" % (folder, self.holding, e))
        for root, _dirs, _files in os.walk(self.holding, topdown=False):
            try:
                os.rmdir(root)
            except OSError:
                pass

    def disturbed(self, folders, since, until):
        """Whether any of folders was out, or moved, between since and until."""
        with self.lock:
            for folder in folders:
                if folder in self.out:
                    return True
                if any(since <= t <= until for t, _out in self.moves.get(folder, ())):
                    return True
        return False

    def moved_since(self, since):
        """The folders moved since then."""
        with self.lock:
            return {folder for folder, moves in self.moves.items() if moves[-1][0] >= since}

    def history(self, folder, shown=6):
        """What happened to folder, as words: "never moved", or its last
        moves ("out at +41.0 s, in at +61.0 s")."""
        with self.lock:
            moves = list(self.moves.get(folder, ()))
        if not moves:
            return "never moved" if folder not in self.movable else "not moved so far"
        words = ", ".join("%s at %s" % ("out" if out else "in", moment(t)) for t, out in moves[-shown:])
        return "moved %s%s" % ("(%d times; the last) " % len(moves) if len(moves) > shown else "", words)


# ---------------------------------------------------------------- the rewriter

class Rewriter(Stepper):
    """Every interval, changes a few files of album folders that are in the
    music folder, where they lie, so that the scanner writes their rows anew
    under the same track ids: most get a new title (" (take N)"), written
    into a copy on the same file system and renamed over the file, so that no
    reader ever meets half a file; the rest are touched (their modification
    time set to now). After every other step the same files are changed
    again as soon as the status shows a scan starting after their first
    change, so that some files change twice while one scan runs. A folder
    does not move while one of its files changes (Mover.while_in). When a
    scanner restart episode is due (ScannerRestarts), a step runs it
    instead."""

    TOUCH_SHARE = 0.3
    TAKE = re.compile(r" \(take \d+\)$")

    def __init__(self, music, scratch, tracks, mover, programs, per_step, interval, rng, findings, stop):
        super().__init__("rewriter", interval, findings, stop, "could not change a file")
        self.music, self.scratch, self.tracks, self.mover, self.programs = music, scratch, tracks, mover, programs
        self.per_step, self.rng = per_step, rng
        self.candidates = sorted(iid for iid, folder in tracks.folders.items() if folder is not None)
        self.takes = 0
        self.restarts = None  # ScannerRestarts, when the run makes them

    def step(self):
        if self.restarts is not None and self.restarts.due():
            self.restarts.run()
            return
        chosen = self.rng.sample(self.candidates, min(self.per_step, len(self.candidates)))
        changed = [iid for iid in chosen if self.change(iid)]
        if not changed or self.rng.random() < 0.5 or not self.scan_started():
            return
        again = sum(1 for iid in changed if self.change(iid))
        self.findings.count("files changed again while the scan of their first change ran", again)

    def scanning(self):
        return self.programs.status().startswith("Scanning")

    def scan_started(self):
        """Waits until a scan starts after this moment: the status leaves
        "Scanning" if it shows it, then shows it again. False when none
        started within the bound against hanging, or the run ends."""
        until = now() + ANSWER_LIMIT_S
        was_idle = not self.scanning()
        while now() < until and not self.stop.is_set():
            if self.scanning():
                if was_idle:
                    return True
            else:
                was_idle = True
            time.sleep(0.01)
        self.findings.count("rewriter steps whose next scan was not seen starting")
        return False

    def change(self, iid):
        """Rewrites or touches the file of a track while its folder is in;
        False when the folder is out."""
        path = os.path.join(self.music, self.tracks.files[iid])
        done = []

        def act():
            if self.rng.random() >= self.TOUCH_SHARE and self.rewrite(path):
                done.append("rewritten")
            else:
                os.utime(path)
                done.append("touched")
        if not self.mover.while_in(self.tracks.folder(iid), act):
            return False
        self.tracks.changed(iid, done[0])
        self.findings.count("files %s" % done[0])
        return True

    def rewrite(self, path):
        """Gives the file a new title; False, with the file untouched, when
        mutagen finds no tags it can write in it (a file broken on purpose)."""
        import mutagen
        from mutagen.easyid3 import EasyID3KeyError
        copy = os.path.join(self.scratch, "rewrite" + os.path.splitext(path)[1])
        shutil.copyfile(path, copy)
        try:
            try:
                tags = mutagen.File(copy, easy=True)
                if tags is None or tags.tags is None:
                    return False
                self.takes += 1
                title = (tags.get("title") or [""])[0]
                tags["title"] = [self.TAKE.sub("", title) + " (take %d)" % self.takes]
                tags.save()
            except (mutagen.MutagenError, EasyID3KeyError):  # no tags of a kind mutagen can write
                return False
            os.replace(copy, path)
            return True
        finally:
            if os.path.exists(copy):
                os.remove(copy)


# ---------------------------------------------------------------- scanner restarts

class ScannerRestarts:
    """Makes the scanner write files twice within one library generation, as
    it does when it is restarted in the middle of a scan (the site's rescan
    sends the supervisor "s", a settings change "u", and after a crash the
    supervisor starts it again) and the files change again before the next
    scan writes them: a scan that ends early leaves the rows it wrote in place
    without raising the generation.

    An episode, while the album folders stay where they are (Mover.hold):
    1. closes the SearchGate, changes one file and restarts the scanner: the
       new scanner scans the whole library at its start, writes the file and
       raises the generation, whose Search titles no Search has read;
    2. changes the files of the album folders that are in (a few get a new
       title, the rest a new modification time; at most CAP of them) and
       restarts the scanner, whose scan writes the first SCAN_BATCH + 1 of
       them in the middle of its walk;
    3. once those rows are in, restarts the scanner before it writes the
       rest and ends that scan (restart_after_write: the scanner and the
       database are looked at every POLL_S); opens the gate, changes the same
       files again and asks the searcher for a check by the artist of a file
       just written, whose Search reads the generation's titles after the
       first write;
    4. the next scanner writes the files again in the middle of its scan and
       is restarted the same way; the searcher checks by the artist of a file
       written twice while the generation holds, until the scanner started
       last ends its scan and raises it.
    An episode whose scanner ended its scan before the restart reached it
    (the generation rose) is missed and tried again RETRY_S later; one that
    was made is followed by the next one every seconds later. The
    ChildWatch is told of each restart (restarting, restarted), so that only
    an end of the scanner nobody asked for is a fault."""

    CAP = 600
    # Files the scan still has after its write in the middle of its walk, at
    # least: taking them in keeps it from writing again at once, so that the
    # driver's wait for the write lock has the lock before its next write.
    TAIL = 60
    POLL_S = 0.002
    LOOK_S = 0.025
    SWITCH_S = 0.0005
    RETRY_S = 5.0

    def __init__(self, tracks, mover, rewriter, programs, children, gate, searcher, findings, stop, every, rng):
        self.tracks, self.mover, self.rewriter, self.programs = tracks, mover, rewriter, programs
        self.children, self.gate, self.searcher = children, gate, searcher
        self.findings, self.stop, self.every, self.rng = findings, stop, every, rng
        self.next_at = now() + every / 2
        self.db = None
        self.started = 0     # episodes that changed the files and restarted the scanner
        self.made = 0        # those whose scanners wrote the files twice within one generation
        self.missed = 0      # those whose scanner ended its scan before its restart
        self.restarts = 0    # restarts asked for

    def due(self):
        return self.every > 0 and now() >= self.next_at

    def run(self):
        """One episode; never raises for what it cannot do (it is noted)."""
        out = self.mover.folders_out()
        iids = sorted(iid for iid, folder in self.tracks.folders.items() if folder is not None and folder not in out)
        if len(iids) <= SCAN_BATCH + self.TAIL:
            say("scanner restarts: none made, %d files lie in album folders that are in: a scan writes in the "
                "middle of its walk only past %d" % (len(iids), SCAN_BATCH))
            self.every = 0
            return
        if len(iids) > self.CAP:
            iids = sorted(self.rng.sample(iids, self.CAP))
        outcome = "abandoned"
        try:
            with self.mover.hold:
                outcome = self.episode(iids)
        except sqlite3.Error as e:
            say("scanner restart episode %d: the media database could not be read: %s" % (self.started, e))
        except OSError as e:
            self.findings.fault("a scanner restart episode could not change a file or reach the supervisor: %s" % e)
            self.every = 0
        finally:
            self.gate.open()
            if self.db is not None:
                self.db.close()
                self.db = None
        self.findings.count("scanner restart episodes %s" % outcome)
        self.next_at = now() + (self.every if outcome == "made" else self.RETRY_S)

    def episode(self, iids):
        """Steps 1 to 4: "made", "missed" or "abandoned"."""
        if not self.gate.close():
            return "abandoned"
        self.change(iids[:1])
        if not self.restarted(self.restart()):
            return "abandoned"
        risen = self.wait_for_generation_after(self.generation())
        if risen is None:
            return "abandoned"
        fresh, begun = risen

        self.started += 1
        number = self.started
        row = self.last_row()
        self.change(iids)
        if not self.restarted(self.restart()):
            return "abandoned"
        first = self.restart_after_write(row)
        if first is None:
            return "abandoned"
        self.gate.open()
        self.change(iids)
        once = self.written_since(row)
        between = self.searcher.ask_check(once)
        if self.generation() != fresh:
            return self.note_missed(number, fresh, "first")

        row = self.last_row()
        second = self.restart_after_write(row)
        if second is None:
            return "abandoned"
        again = set(self.written_since(row))
        twice = [iid for iid in once if iid in again]
        after = self.searcher.ask_check(twice)
        if self.generation() != fresh:
            return self.note_missed(number, fresh, "second")
        self.made += 1
        while not self.stop.is_set() and not after.done.wait(0.1):
            pass
        risen = self.wait_for_generation_after(fresh)
        say("scanner restart episode %d: generation %d from %s, read by no Search until the scanner had written "
            "%d files at %s and was restarted; %d of them written again at %s (%d files twice), the scanner "
            "restarted again; check %s between the writes, check %s after the second; generation %s" % (
                number, fresh, moment(begun), len(once), moment(first), len(again), moment(second), len(twice),
                self.describe(between, second), self.describe(after, second),
                "%d at %s" % (risen[0], moment(risen[1])) if risen else "not risen when the run ended"))
        return "made"

    def note_missed(self, number, fresh, which):
        self.missed += 1
        say("scanner restart episode %d: the scanner ended its scan, raising generation %d, before the restart "
            "after its %s write reached it" % (number, fresh, which))
        return "missed"

    @staticmethod
    def describe(check, second):
        if check.search is None:
            return "not made" if check.artist is None else "by artist %r without a whole Search" % check.artist
        return "by artist %r, its Search of UpdateID %d answered at %s (%s the second write)" % (
            check.artist, check.search.update_id, moment(check.search.answered),
            "before" if check.search.answered < second else "after")

    def change(self, iids):
        """Gives a few of the files a new title and the rest a new modification time."""
        titled = set(self.rng.sample(iids, min(self.rewriter.per_step, len(iids))))
        for iid in iids:
            path = os.path.join(self.tracks.music, self.tracks.files[iid])
            if iid in titled and self.rewriter.rewrite(path):
                how = "rewritten"
            else:
                os.utime(path)
                how = "touched"
            self.tracks.changed(iid, how)
            self.findings.count("files %s around scanner restarts" % how)

    def restart(self):
        """Asks the supervisor to restart the scanner; the pid of the scanner
        asked to end (None when there was none)."""
        old = self.programs.children().get("scanner")
        self.children.restarting("scanner")
        self.programs.control("u")
        self.restarts += 1
        return old

    def restart_after_write(self, row):
        """Restarts the scanner once it has written rows after row, before it
        writes anything more: as soon as the scanner is seen holding the media
        database's write lock (or the rows are there), the driver waits for
        that lock (take_write_lock), as the server child does for a play
        count, and has it the moment the scanner lets go of it; with the rows
        there, it asks the supervisor to restart the scanner ("u"), which
        sees the stop request while its next write (the rest of its files,
        or the rise of the generation) waits for the lock, and ends; then the
        lock is let go. A lock had before those rows came (after a play
        count) is let go again at once. The time the rows were seen, or None
        when they were not within the bound against hanging, the scanner did
        not end or no scanner ran again (faults) or the run ends."""
        # The scanner holds the lock for its write in the middle of its walk
        # for a tenth of a second or so: the other threads of this program
        # give the interpreter up more often meanwhile, so that this loop
        # sees it.
        switch = sys.getswitchinterval()
        sys.setswitchinterval(self.SWITCH_S)
        try:
            return self.restart_once_written(row)
        finally:
            sys.setswitchinterval(switch)

    def restart_once_written(self, row):
        scanner = self.programs.children().get("scanner")
        key = file_key(self.programs.lock_path)
        until, looked = now() + ANSWER_LIMIT_S * 2, 0.0
        while not self.stop.is_set() and now() < until:
            writing = any(kind == "FLOCK" and holder == scanner and file == key and not waiting
                          for _line, kind, _mode, holder, file, waiting in file_locks())
            written = False
            if not writing and now() - looked >= self.LOOK_S:
                looked = now()
                written = self.last_row() > row
            if writing or written:
                lock = self.take_write_lock()
                if lock is None:
                    return None
                seen, ended = None, False
                try:
                    if self.last_row() > row:
                        seen = now()
                        self.restart()
                        ended = self.wait_until_ended(scanner)
                finally:
                    os.close(lock)
                if seen is not None:
                    return seen if ended and self.restarted(scanner) else None
            time.sleep(self.POLL_S)
        return None

    def take_write_lock(self):
        """Takes the media database's write lock (its lock file's flock) for
        the driver, waiting for it in the kernel on a thread of its own, so
        that the wait has it the moment its holder lets go, before that
        holder's next write can take it again. The descriptor that holds it,
        or None when it was not had within the bound against hanging (a
        fault; the wait goes on and lets go of the lock as soon as it has
        it)."""
        had = threading.Event()
        state = {"fd": None, "given up": False}
        guard = threading.Lock()

        def wait():
            try:
                fd = os.open(self.programs.lock_path, os.O_RDWR | os.O_CLOEXEC)
                fcntl.flock(fd, fcntl.LOCK_EX)
            except OSError as e:
                self.findings.fault("the driver could not wait for the media database's write lock: %s" % e)
                return
            with guard:
                if state["given up"]:
                    os.close(fd)
                    return
                state["fd"] = fd
            had.set()

        threading.Thread(target=wait, name="write lock wait", daemon=True).start()
        had.wait(ANSWER_LIMIT_S)
        with guard:
            if state["fd"] is None:
                state["given up"] = True
                self.findings.fault("the media database's write lock was not free for %.0f s (holders: %s)" % (
                    ANSWER_LIMIT_S, "; ".join(self.programs.file_locks())))
            return state["fd"]

    def wait_until_ended(self, pid):
        """Waits until the process has ended (gone, or a zombie); False (a
        fault) when it has not within the bound against hanging, or the run
        ends."""
        until = now() + ANSWER_LIMIT_S
        while not self.stop.is_set():
            try:
                with open("/proc/%d/stat" % pid) as f:
                    if f.read().rsplit(")", 1)[1].split()[0] in ("Z", "X"):
                        return True
            except OSError:
                return True
            if now() > until:
                self.findings.fault("the scanner (pid %d) asked to restart while it waited for the media database's "
                                    "write lock had not ended %.0f s later" % (pid, ANSWER_LIMIT_S))
                return False
            time.sleep(0.005)
        return False

    def restarted(self, old):
        """Waits until a scanner other than old runs; False when none did
        within the bound against hanging (a fault) or the run ends."""
        asked, until = now(), now() + ANSWER_LIMIT_S
        while not self.stop.is_set():
            pid = self.programs.children().get("scanner")
            if pid is not None and pid != old:
                self.children.restarted("scanner", pid)
                return True
            if now() > until:
                self.findings.fault("the scanner (pid %s) asked to restart at %s was not running again %.0f s later"
                                    % (old, moment(asked), ANSWER_LIMIT_S))
                return False
            time.sleep(0.01)
        return False

    def look(self, sql, arguments=()):
        """The rows of one statement on a read-only connection of its own,
        no transaction held. Raises sqlite3.Error."""
        if self.db is None:
            self.db = self.programs.open_database()
            self.db.isolation_level = None
        return self.db.execute(sql, arguments).fetchall()

    def generation(self):
        rows = self.look("SELECT value FROM FdxConfig WHERE key = 'LibraryUpdateID'")
        return int(rows[0][0]) if rows and rows[0][0] is not None else 0

    def last_row(self):
        return self.look("SELECT max(id) FROM QuarnTable")[0][0] or 0

    def written_since(self, row):
        """The track ids of the rows written after row, in the order written."""
        return [iid for (iid,) in self.look("SELECT iId FROM QuarnTable WHERE id > ? ORDER BY id", (row,))]

    def wait_for_generation_after(self, generation):
        """Waits until the library generation is past generation: (the new
        one, when it was seen), or None when it was not within the bound
        against hanging or the run ends."""
        until = now() + ANSWER_LIMIT_S * 2
        while not self.stop.is_set() and now() < until:
            current = self.generation()
            if current > generation:
                return current, now()
            time.sleep(0.05)
        return None


# ---------------------------------------------------------------- the media database, watched

class LibraryWatch(threading.Thread):
    """Reads the media database (read-only, one statement at a time, never
    holding a transaction) every POLL_S: its library generation
    (LibraryUpdateID in FdxConfig) and the row of every track. Keeps when
    each generation was first seen and when each track's row came and went,
    so that the searcher can tell whether a track was new to the library
    within a generation; counts the files whose row was written twice within
    one generation."""

    POLL_S = 0.2

    def __init__(self, programs, findings, stop):
        super().__init__(name="library watch", daemon=True)
        self.programs, self.findings, self.stop = programs, findings, stop
        self.changed = threading.Condition()
        self.polls = 0
        self.last_poll_started = None
        self.generations = []  # (first seen, generation, the poll before: when an earlier one was last seen)
        self.rows = {}         # track id -> its row id at the last poll
        # track id -> [(poll time, row id before, row id after; None: no row)]
        # of each change after the first poll
        self.history = {}
        self.written_in = {}   # track id -> the generation in which its row was last written, when a poll saw it
        self.twice = {}        # track id -> the generation within which its row was written twice

    def run(self):
        db = None
        while not self.stop.is_set():
            started = now()
            try:
                if db is None:
                    db = self.programs.open_database()
                    db.isolation_level = None  # no transaction is begun for the reader
                rows = db.execute("SELECT f.value, q.iId, q.id FROM FdxConfig f LEFT JOIN QuarnTable q "
                                  "WHERE f.key = 'LibraryUpdateID'").fetchall()
            except sqlite3.Error:
                self.findings.count("media database reads of the library watch that failed")
                if db is not None:
                    db.close()
                    db = None
                self.stop.wait(self.POLL_S)
                continue
            self.note(started, rows)
            self.stop.wait(self.POLL_S)
        if db is not None:
            db.close()

    def note(self, started, rows):
        generation = int(rows[0][0]) if rows and rows[0][0] is not None else 0
        current = {iid: row for _g, iid, row in rows if iid is not None}
        with self.changed:
            previous_generation = self.generations[-1][1] if self.generations else None
            if generation != previous_generation:
                self.generations.append((started, generation, self.last_poll_started))
            if self.polls > 0:
                self.note_rows(started, current, generation if generation == previous_generation else None)
            self.rows = current
            self.polls += 1
            self.last_poll_started = started
            self.changed.notify_all()

    def note_rows(self, started, current, generation):
        """Notes the rows that changed since the last poll; generation: the
        one both polls saw, else None (a row seen first by a poll that
        follows one of the same generation was written within it)."""
        for iid in set(self.rows) | set(current):
            before, after = self.rows.get(iid), current.get(iid)
            if before == after:
                continue
            self.history.setdefault(iid, []).append((started, before, after))
            if after is None:
                continue
            if generation is not None and self.written_in.get(iid) == generation:
                self.twice[iid] = generation
            self.written_in[iid] = generation

    def wait_for_poll_after(self, t):
        """Waits until a poll that started after t has been noted; False when
        none was within the bound against hanging."""
        until = now() + ANSWER_LIMIT_S
        with self.changed:
            while self.last_poll_started is None or self.last_poll_started <= t:
                left = until - now()
                if left <= 0 or not self.is_alive():
                    return False
                self.changed.wait(left)
        return True

    def generation_began(self, generation):
        """When the generation may have begun at the earliest: the start of
        the last poll that saw an earlier one (or of the first poll)."""
        with self.changed:
            for seen, g, poll_before in self.generations:
                if g >= generation:
                    return poll_before if poll_before is not None else seen
            return self.last_poll_started

    def absent(self, iid, since, until):
        """Whether the track had no row at the last poll that started before
        since, or at any poll that started from then until until."""
        with self.changed:
            changes = self.history.get(iid, [])
            if not changes:
                return iid not in self.rows
            earlier = [after for t, _before, after in changes if t <= since]
            if (earlier[-1] if earlier else changes[0][1]) is None:
                return True
            return any(since < t <= until and after is None for t, _before, after in changes)

    def describe(self, iid):
        """The track's rows as the polls saw them, for a finding."""
        with self.changed:
            changes = list(self.history.get(iid, ()))
            row = self.rows.get(iid)
            twice = self.twice.get(iid)
        words = "row id %s at the last look" % row if row is not None else "no row at the last look"
        if twice is not None:
            words = "written twice within generation %d; %s" % (twice, words)
        if changes:
            words += "; its rows changed " + ", ".join(
                "at %s from %s to %s" % (moment(t), before or "none", after or "none")
                for t, before, after in changes[-6:])
        return words


# ---------------------------------------------------------------- write lock

def file_key(path):
    """How /proc/locks names a file ("fe:00:10960795": device numbers in hex,
    inode); None when there is no such file."""
    try:
        st = os.stat(path)
    except OSError:
        return None
    return "%02x:%02x:%d" % (os.major(st.st_dev), os.minor(st.st_dev), st.st_ino)


def file_locks():
    """The locks of /proc/locks as (line, kind, mode, pid, file, waiting):
    "1: FLOCK  ADVISORY  WRITE 1234 fe:00:10960795 0 EOF", and for a process
    waiting for that lock "1: -> FLOCK ..."."""
    try:
        with open("/proc/locks") as f:
            lines = f.read().splitlines()
    except OSError:
        return []
    locks = []
    for line in lines:
        fields = line.split()
        waiting = len(fields) > 1 and fields[1] == "->"
        if waiting:
            del fields[1]
        if len(fields) >= 6:
            locks.append((line, fields[1], fields[3], int(fields[4]), fields[5], waiting))
    return locks


class LockWatcher(threading.Thread):
    """Reads /proc/locks every 50 ms for an exclusive flock on the write lock's
    file, and keeps each continuous hold by one process: a hold is seen to
    within a poll, and two holds by one process less than a poll apart are
    seen as one."""

    def __init__(self, lock_path, roles, stop):
        super().__init__(name="lock watcher", daemon=True)
        self.lock_path, self.roles, self.stop = lock_path, roles, stop
        self.holds = []  # (start, seconds, pid, role)
        self.current = None  # (pid, start, role)
        self.polls = 0

    def holder(self):
        key = file_key(self.lock_path)
        for _line, kind, mode, pid, file, waiting in file_locks():
            if kind == "FLOCK" and mode == "WRITE" and file == key and not waiting:
                return pid
        return None

    def run(self):
        while not self.stop.wait(LOCK_POLL_S):
            pid, t = self.holder(), now()
            self.polls += 1
            if self.current and self.current[0] != pid:
                self.close(t)
            if pid is not None and self.current is None:
                self.current = (pid, t, self.roles(pid))
        self.close(now())

    def close(self, t):
        if self.current:
            pid, start, role = self.current
            self.holds.append((start, t - start, pid, role))
            self.current = None

    def longest(self, since=None, until=None, role=None):
        """The longest hold (start, seconds, pid, role) begun between since and until."""
        chosen = [h for h in self.holds if (since is None or h[0] >= since) and (until is None or h[0] < until)
                  and (role is None or h[3] == role)]
        return max(chosen, key=lambda h: h[1]) if chosen else None


# ---------------------------------------------------------------- the programs

class Programs:
    """The supervisor in a private home: started, watched and stopped."""

    def __init__(self, bin_folder, work, music):
        self.bin = bin_folder
        self.work = work
        self.music = music
        home = os.path.join(work, "home")
        self.env = dict(os.environ, HOME=home, XDG_DATA_HOME=os.path.join(work, "data"),
                        XDG_CONFIG_HOME=os.path.join(work, "config"), XDG_RUNTIME_DIR=os.path.join(work, "run"))
        for key in ("HOME", "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR"):
            os.makedirs(self.env[key], exist_ok=True)
        os.chmod(self.env["XDG_RUNTIME_DIR"], 0o700)
        with open(os.path.join(self.env["XDG_CONFIG_HOME"], "user-dirs.dirs"), "w") as f:
            f.write('XDG_MUSIC_DIR="%s"\n' % music)
        self.data = os.path.join(self.env["XDG_DATA_HOME"], "Tonewright", "Ferndex-r8")
        self.database = os.path.join(self.data, "FerndexMainDBv8.bin")
        self.lock_path = os.path.join(self.env["XDG_RUNTIME_DIR"], "Tundo", WRITE_LOCK_FILE)
        self.log_path = os.path.join(work, "supervisor.log")
        self.supervisor = None
        self.known_roles = {}

    def start(self):
        log = open(self.log_path, "wb")
        self.supervisor = subprocess.Popen([os.path.join(self.bin, "Tundo-UPnP")], cwd=self.work, env=self.env,
                                           stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
        log.close()

    def alive(self):
        return self.supervisor is not None and self.supervisor.poll() is None

    def role(self, pid):
        """'scanner', 'server child', 'site child', 'supervisor', 'stress
        driver' or the process name, for a pid of the supervisor's tree. A
        child the supervisor has forked but that has not run its program yet
        (its command line is still the supervisor's, or empty) is 'starting
        child', and is looked at again next time."""
        if pid in self.known_roles:
            return self.known_roles[pid]
        try:
            with open("/proc/%d/cmdline" % pid, "rb") as f:
                argv = [a.decode(errors="replace") for a in f.read().split(b"\0") if a]
        except OSError:
            return "pid %d" % pid
        name = os.path.basename(argv[0]) if argv else ""
        if pid == os.getpid():
            role = "stress driver"
        elif self.supervisor and pid == self.supervisor.pid:
            role = "supervisor"
        elif name == "Ferndex":
            role = "scanner"
        elif name == "Tundo-UPnP" and "--iswatched" in argv:
            role = "server child"
        elif name == "Tundo-UPnP" and "--webconfig" in argv:
            role = "site child"
        elif name in ("Tundo-UPnP", ""):
            return "starting child"
        else:
            role = name
        self.known_roles[pid] = role
        return role

    def children(self):
        """The supervisor's child processes: {role: pid}."""
        found = {}
        if not self.alive():
            return found
        # Each thread lists the children it started.
        tasks = "/proc/%d/task" % self.supervisor.pid
        try:
            threads = os.listdir(tasks)
        except OSError:
            return found
        for thread in threads:
            try:
                with open(os.path.join(tasks, thread, "children")) as f:
                    pids = [int(p) for p in f.read().split()]
            except OSError:
                continue
            for pid in pids:
                found[self.role(pid)] = pid
        return found

    def track_count(self):
        try:
            with self.open_database() as db:
                return db.execute("SELECT count(*) FROM QuarnTable").fetchone()[0]
        except sqlite3.Error:
            return -1

    def open_database(self):
        return sqlite3.connect("file:%s?mode=ro" % self.database, uri=True, timeout=10)

    def track_row(self, iid):
        """The row id of the track in the media database now, or None; one
        statement, no transaction held. Raises sqlite3.Error."""
        db = self.open_database()
        try:
            row = db.execute("SELECT id FROM QuarnTable WHERE iId = ?", (iid,)).fetchone()
        finally:
            db.close()
        return row[0] if row else None

    def control(self, letter):
        """Sends a command to the supervisor over its control channel, as the
        site does ("u": restart the scanner), for every instance. Raises
        OSError when the channel cannot be reached."""
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as channel:
            channel.settimeout(ANSWER_LIMIT_S)
            channel.connect(os.path.join(self.env["XDG_RUNTIME_DIR"], "Tundo", CONTROL_SOCKET))
            channel.sendall(struct.pack("<ii", ord(letter), -1))

    def status(self):
        try:
            with open(os.path.join(self.data, "TundoStatus.bin"), "rb") as f:
                return f.read().replace(b"\0", b"").decode(errors="replace")
        except OSError:
            return ""

    def wait_for_first_scan(self, limit, at_least):
        """Waits until the status says the library is listed and the track
        count (at least at_least) held still for 3 s. The count or None."""
        until = now() + limit
        last, still = -1, 0
        while now() < until and self.alive():
            time.sleep(1)
            count = self.track_count()
            listed = self.status().startswith("Library Contains ")
            still = still + 1 if count == last and count >= max(at_least, 1) and listed else 0
            last = count
            if still >= 3:
                return count
        return None

    def control_url(self, limit):
        until = now() + limit
        while now() < until and self.alive():
            try:
                conn = http.client.HTTPConnection("127.0.0.1", PORT, timeout=ANSWER_LIMIT_S)
                conn.request("GET", "/DeviceDescription.xml")
                answer = conn.getresponse()
                body = answer.read().decode(errors="replace")
                conn.close()
                if answer.status == 200:
                    found = re.search(r"<controlURL>([^<]*/ContentDirectory/control\.xml)</controlURL>", body)
                    if found:
                        return found.group(1)
            except OSError:
                pass
            time.sleep(0.5)
        return None

    def stop(self, limit=90):
        """SIGTERM, as a user's Ctrl-C; the exit code, or None when it had to be killed."""
        if self.supervisor is None:
            return None
        if self.supervisor.poll() is None:
            self.supervisor.send_signal(signal.SIGTERM)
            try:
                self.supervisor.wait(limit)
            except subprocess.TimeoutExpired:
                self.supervisor.kill()
                self.supervisor.wait()
                return None
        return self.supervisor.returncode

    def file_locks(self):
        """The lines of /proc/locks on the media database's files and on the
        write lock's file, with the role of each holder."""
        files = {file_key(path): os.path.basename(path) for path in (
            self.database, self.database + "-journal", self.database + "-wal", self.lock_path)}
        files.pop(None, None)
        return ["%s   (%s, %s)" % (line, files[file], self.role(pid))
                for line, _kind, _mode, pid, file, _waiting in file_locks() if file in files]

    def stacks(self, pid):
        """The thread stacks of a process, by gdb (the process stops meanwhile)."""
        if shutil.which("gdb") is None:
            return ["(gdb is not installed)"]
        try:
            out = subprocess.run(["gdb", "-p", str(pid), "-batch", "-nx", "-ex", "thread apply all bt"],
                                 stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                 timeout=120).stdout.decode(errors="replace")
        except subprocess.TimeoutExpired:
            return ["(gdb did not end within 120 s)"]
        return [line[:300] for line in out.splitlines() if line.startswith(("Thread ", "#"))]

    def log_tail(self, lines=40):
        try:
            with open(self.log_path, errors="replace") as f:
                return f.read().splitlines()[-lines:]
        except OSError:
            return []


# ---------------------------------------------------------------- SOAP and DIDL

class Fault(Exception):
    def __init__(self, code, text):
        super().__init__("UPnP error %s: %s" % (code, text))
        self.code = code


class Broken(Exception):
    """A request that failed: no answer, an HTTP error, an answer that does not parse."""


def local(tag):
    return tag.rsplit("}", 1)[-1]


def child_text(element, name):
    for child in element:
        if local(child.tag) == name:
            return child.text or ""
    return None


class Page:
    def __init__(self, returned, total, update_id, containers, items):
        self.returned, self.total, self.update_id = returned, total, update_id
        self.containers, self.items = containers, items


class Item:
    def __init__(self, element):
        self.id = element.get("id") or ""
        self.parent = element.get("parentID") or ""
        self.album = child_text(element, "album")  # None when the item has no upnp:album
        self.creator = child_text(element, "creator")
        self.artists = [c.text or "" for c in element if local(c.tag) == "artist"]
        self.artist = self.artists[0] if self.artists else self.creator
        self.genre = child_text(element, "genre")
        self.title = child_text(element, "title")
        self.resources = [(r.text or "").strip() for r in element if local(r.tag) == "res" and r.text]
        self.seen = now()


def envelope(action, arguments):
    def escape(text):
        return text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;").replace('"', "&quot;")
    inner = "".join("<%s>%s</%s>" % (k, escape(v), k) for k, v in arguments)
    return ('<?xml version="1.0" encoding="utf-8"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" '
            's:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body><u:%s xmlns:u="%s">%s</u:%s>'
            '</s:Body></s:Envelope>' % (action, DIRECTORY, inner, action)).encode()


class SearchGate:
    """Lets Searches through, except while it is closed: ScannerRestarts
    closes it so that no Search reads the server's Search titles of a
    library generation before a scan under way has written rows in it. Each
    Search passes it on the way in and out."""

    def __init__(self):
        self.changed = threading.Condition()
        self.closed = False
        self.inside = 0

    def enter(self):
        with self.changed:
            # Bounded against hanging: the closer opens it on every way out.
            self.changed.wait_for(lambda: not self.closed, ANSWER_LIMIT_S * 4)
            self.inside += 1

    def leave(self):
        with self.changed:
            self.inside -= 1
            self.changed.notify_all()

    def close(self):
        """Closes it and waits until no Search is inside; False when one still
        was within the bound against hanging."""
        with self.changed:
            self.closed = True
            return self.changed.wait_for(lambda: self.inside == 0, ANSWER_LIMIT_S * 2)

    def open(self):
        with self.changed:
            self.closed = False
            self.changed.notify_all()


class Client:
    def __init__(self, control, agent, findings, stalled=lambda what: None, gate=None):
        self.control, self.agent, self.findings, self.stalled, self.gate = control, agent, findings, stalled, gate

    def call(self, kind, action, arguments):
        """One action on its own connection: the answer's Page. Raises Fault or
        Broken. A Search passes the gate, when there is one."""
        if action != "Search" or self.gate is None:
            return self.call_now(kind, action, arguments)
        self.gate.enter()
        try:
            return self.call_now(kind, action, arguments)
        finally:
            self.gate.leave()

    def call_now(self, kind, action, arguments):
        body = envelope(action, arguments)
        started = now()
        try:
            conn = http.client.HTTPConnection("127.0.0.1", PORT, timeout=ANSWER_LIMIT_S)
            try:
                conn.request("POST", self.control, body, {
                    "Content-Type": 'text/xml; charset="utf-8"', "SOAPACTION": '"%s#%s"' % (DIRECTORY, action),
                    "User-Agent": self.agent})
                answer = conn.getresponse()
                data = answer.read()
            finally:
                conn.close()
        except TimeoutError:
            self.stalled("%s %s had no answer after %.0f s" % (self.agent, action, now() - started))
            raise Broken("%s: no answer after %.1f s" % (action, now() - started))
        except OSError as e:
            raise Broken("%s after %.1f s: %s" % (action, now() - started, e or type(e).__name__))
        except http.client.HTTPException as e:
            raise Broken("%s after %.1f s: %s" % (action, now() - started, type(e).__name__))
        elapsed = now() - started
        self.findings.record(kind, elapsed)
        if elapsed > ANSWER_LIMIT_S:
            raise Broken("%s took %.1f s" % (action, elapsed))
        try:
            root = ET.fromstring(data)
        except ET.ParseError as e:
            raise Broken("%s: HTTP %d, answer does not parse (%s): %r" % (action, answer.status, e, data[:300]))
        if answer.status != 200:
            code = next((e.text for e in root.iter() if local(e.tag) == "errorCode"), None)
            text = next((e.text for e in root.iter() if local(e.tag) == "errorDescription"), "")
            if answer.status == 500 and code is not None:
                raise Fault(int(code), text)
            raise Broken("%s: HTTP %d %r" % (action, answer.status, data[:300]))
        return self.page(action, root)

    @staticmethod
    def page(action, root):
        values = {}
        for e in root.iter():
            if local(e.tag) in ("Result", "NumberReturned", "TotalMatches", "UpdateID"):
                values[local(e.tag)] = e.text or ""
        try:
            returned, total, update_id = (int(values[k]) for k in ("NumberReturned", "TotalMatches", "UpdateID"))
            didl = ET.fromstring(values["Result"])
        except (KeyError, ValueError, ET.ParseError) as e:
            raise Broken("%s: answer without a readable Result or count (%s): %r" % (action, e, values)[:600])
        containers, items = [], []
        for obj in didl:
            if local(obj.tag) == "container":
                containers.append((obj.get("id"), child_text(obj, "title") or "", obj.get("parentID") or ""))
            elif local(obj.tag) == "item":
                items.append(Item(obj))
        if returned != len(containers) + len(items):
            raise Broken("%s: NumberReturned %d but the Result holds %d objects" %
                         (action, returned, len(containers) + len(items)))
        return Page(returned, total, update_id, containers, items)

    def browse(self, kind, object_id, start, count):
        return self.call(kind, "Browse", [("ObjectID", object_id), ("BrowseFlag", "BrowseDirectChildren"),
                                          ("Filter", "*"), ("StartingIndex", str(start)),
                                          ("RequestedCount", str(count)), ("SortCriteria", "")])

    def metadata(self, kind, object_id):
        return self.call(kind, "Browse", [("ObjectID", object_id), ("BrowseFlag", "BrowseMetadata"),
                                          ("Filter", "*"), ("StartingIndex", "0"), ("RequestedCount", "0"),
                                          ("SortCriteria", "")])

    def search(self, kind, container, criteria, start, count):
        return self.call(kind, "Search", [("ContainerID", container), ("SearchCriteria", criteria), ("Filter", "*"),
                                          ("StartingIndex", str(start)), ("RequestedCount", str(count)),
                                          ("SortCriteria", "")])


# ---------------------------------------------------------------- what the clients learned

class Catalog:
    """Containers and library tracks the clients have seen, values to search
    for, and what containers are known to hold. Every library track a page
    lists is checked here (check_listed)."""

    ITEM_LIMIT = 20000
    LISTING_LIMIT = 100
    PARENT_STEPS = 64

    def __init__(self, rng, findings, tracks):
        self.lock = threading.Lock()
        self.rng = rng
        self.findings = findings
        self.tracks = tracks
        self.containers = {"0": 0}  # id -> last TotalMatches
        self.titles = {"0": "root"}
        self.top = {"0"}            # the root and its children: never gone
        self.with_items = set()
        self.parents = {}           # container -> the parentID its listings gave it
        self.listing = {}           # album folder -> containers whose Browse listed tracks of it
        self.holds = {}             # container -> the album folders all its children are tracks of
        self.items = {}
        self.values = {"artist": set(), "album": set(), "genre": set()}
        self.without_album = {}     # item id -> track id, of the tracks listed without their album

    def learn(self, container, page, start, request):
        """Notes what a Browse of a container's children (from start) showed."""
        with self.lock:
            self.containers[container] = page.total
            if container == "0":
                self.top.update(c for c, _title, _parent in page.containers)
            if page.items and container != "0":
                self.with_items.add(container)
            for item in page.items:
                folder = self.tracks.folder(item_iid(item.id))
                if folder is not None and len(self.listing.setdefault(folder, set())) < self.LISTING_LIMIT:
                    self.listing[folder].add(container)
        if start == 0 and page.returned == page.total:
            self.learn_whole(container, page.containers, page.items)
        self.found(page, request)

    def learn_whole(self, container, containers, items):
        """Notes which album folders a container holds, from all its children
        at once: only when every child is a track of an album folder. Such a
        container (an album's, or one of a year or genre that only those
        albums have) may be gone once those folders moved out."""
        if containers or not items:
            return
        folders = set()
        for item in items:
            iid = item_iid(item.id)
            folder = self.tracks.folder(iid) if iid is not None else None
            if folder is None:
                return
            folders.add(folder)
        with self.lock:
            self.holds[container] = frozenset(folders)

    def held_above(self, container):
        """The album folders that container holds, or else that the nearest
        container above it holds (by the parentIDs listings gave); empty when
        neither is known."""
        with self.lock:
            for _ in range(self.PARENT_STEPS):
                if container in self.holds:
                    return self.holds[container]
                if container in self.top or container not in self.parents:
                    break
                container = self.parents[container]
        return frozenset()

    def found(self, page, request):
        """Notes the objects of a page (of a Browse, a BrowseMetadata or a
        Search) and checks its library tracks. Only library tracks (ids
        "d...") are kept for the players."""
        with self.lock:
            for c, title, parent in page.containers:
                self.containers.setdefault(c, 0)
                self.titles[c] = title
                if parent:
                    self.parents[c] = parent
            for item in page.items:
                playable = item.resources and item_iid(item.id) is not None
                if playable and (len(self.items) < self.ITEM_LIMIT or item.id in self.items):
                    self.items[item.id] = item
                for key in self.values:
                    value = getattr(item, key)
                    if value and '"' not in value and "\\" not in value and len(self.values[key]) < 500:
                        self.values[key].add(value)
        for item in page.items:
            self.check_listed(item, request)

    def check_listed(self, item, request):
        """A library track is listed with its album: the album tag of its
        file, or "(Unknown Album)" for a file without one, never without
        upnp:album. The artist is there too: dc:creator " " and no
        upnp:artist, for a file that has an artist tag, are the same fault
        (the track was listed without the values the library holds for it).
        Each item is reported once; every listing counts."""
        iid = item_iid(item.id)
        if iid is None:
            return
        no_album = item.album is None or not item.album.strip()
        symptoms = []
        if item.creator is not None and not item.creator.strip():
            symptoms.append("dc:creator %r" % item.creator)
        if not item.artists:
            symptoms.append("no upnp:artist")
        if not no_album and not (symptoms and self.tracks.has_artist_tag(iid)):
            return
        self.findings.count("listings of tracks without their album or artist")
        with self.lock:
            first = item.id not in self.without_album
            self.without_album[item.id] = iid
        if not first:
            return
        wrong = (["no upnp:album" if item.album is None else "upnp:album %r" % item.album] if no_album else []) \
            + symptoms
        self.findings.fault("%s listed track %s at %s without its %s: %s (title %r, in container %s %r); %s" % (
            request, item.id, moment(item.seen), "album" if no_album else "artist", ", ".join(wrong), item.title,
            item.parent, self.title(item.parent), self.tracks.describe(iid)))

    def forget(self, container):
        with self.lock:
            self.containers.pop(container, None)
            self.with_items.discard(container)

    def title(self, container):
        with self.lock:
            return self.titles.get(container, "")

    def total(self, container):
        with self.lock:
            return self.containers.get(container, 0)

    def is_top(self, container):
        with self.lock:
            return container in self.top

    def container(self, with_items=False):
        with self.lock:
            pool = self.with_items if with_items and self.with_items else self.containers
            chosen = self.rng.choice(list(pool))
            return chosen, self.containers.get(chosen, 0)

    def container_listing(self, folders):
        """A container whose Browse listed tracks of one of folders, or None."""
        with self.lock:
            pool = sorted(set().union(*(self.listing.get(f, ()) for f in folders)) & set(self.containers))
            return self.rng.choice(pool) if pool else None

    def item(self):
        with self.lock:
            if not self.items:
                return None
            return self.items[self.rng.choice(list(self.items))]

    def value(self, key):
        with self.lock:
            values = self.values[key]
            return self.rng.choice(sorted(values)) if values else None


def discover(client, catalog, findings, limit_containers, limit_s):
    """Walks the tree from "0", breadth first, first pages of 200, until
    enough containers are known (or the time is up)."""
    queue, seen, until = ["0"], {"0"}, now() + limit_s
    while queue and len(seen) < limit_containers and now() < until:
        container = queue.pop(0)
        try:
            page = client.browse("Browse", container, 0, 200)
        except (Fault, Broken) as e:
            findings.fault("Browse %s while walking the tree: %s" % (container, e))
            continue
        findings.count("Browse")
        catalog.learn(container, page, 0, "Browse of %s (%s) from 0 for 200 while walking the tree" % (
            container, catalog.title(container)))
        for c, _title, _parent in page.containers:
            if c not in seen:
                seen.add(c)
                queue.append(c)
    return len(seen)


# ---------------------------------------------------------------- the clients

class Worker(threading.Thread):
    def __init__(self, name, stop, findings, rng):
        super().__init__(name=name, daemon=True)
        self.stop, self.findings, self.rng = stop, findings, rng

    def run(self):
        while not self.stop.is_set():
            try:
                self.once()
            except Exception as e:  # a fault of this program must show, not end the thread silently
                self.findings.fault("%s: unexpected %s: %s" % (self.name, type(e).__name__, e))
                self.stop.wait(1)


class Gone:
    """Decides whether an answer that an object is not there is expected.
    For a container, "no such object" (701, 710) is, when all it holds is
    tracks of album folders (Catalog.learn_whole), or it lies below such a
    container, and all those folders were out, or moved, from the grace
    before the request until its answer; never for the root or its
    children, which every library has. For a track's metadata, the server's
    answer for an object it does not have (800) is, only when the media
    database holds no row of the track when it is read right after the
    answer: the server answers 800 for every failure of a track's metadata,
    a failed read of its values too."""

    def __init__(self, catalog, tracks, mover, programs, findings, grace):
        self.catalog, self.tracks, self.mover, self.programs = catalog, tracks, mover, programs
        self.findings, self.grace = findings, grace

    def excused(self, container, fault, asked):
        if fault.code not in (701, 710) or self.catalog.is_top(container):
            return False
        folders = self.catalog.held_above(container)
        if not folders or not all(self.mover.disturbed([f], asked - self.grace, now()) for f in folders):
            return False
        self.catalog.forget(container)
        self.findings.count("containers of moved albums gone (expected)")
        return True

    def item_unexcused(self, item, fault):
        """None when the fault is excused; else what the media database held
        right after it, for the finding."""
        if fault.code != 800:
            return ""
        try:
            row = self.programs.track_row(item_iid(item.id))
        except sqlite3.Error as e:
            return "; the media database could not be read right after the answer: %s" % e
        if row is not None:
            return "; right after the answer the media database holds the track's row (id %d)" % row
        self.findings.count("BrowseMetadata of tracks without a row in the media database answered 800 (expected)")
        return None


class Asker(Worker):
    """A client of the ContentDirectory: one request at a time, its faults noted."""

    COUNTS = (10, 20, 50, 200)

    def __init__(self, name, stop, findings, rng, client, catalog, gone):
        super().__init__(name, stop, findings, rng)
        self.client, self.catalog, self.gone = client, catalog, gone

    def ask(self, what, container, request):
        """The page request() gets, or None after a fault: noted unless the
        container is excused as gone. A request that failed is followed by a
        page from the start of its container, whose total the note gives."""
        asked = now()
        try:
            return request()
        except Fault as e:
            if not self.gone.excused(container, e, asked):
                self.findings.fault("%s: %s: %s" % (self.name, what, e))
        except Broken as e:
            self.findings.fault("%s: %s: %s%s" % (self.name, what, e, self.holds_now(container)))
        return None

    def holds_now(self, container):
        try:
            page = self.client.browse("Browse", container, 0, 1)
        except (Fault, Broken) as e:
            return "; a Browse of it from 0 fails too: %s" % e
        return "; a Browse of it from 0 answers %d children (UpdateID %d)" % (page.total, page.update_id)


class Browser(Asker):
    """Asks for random pages of random containers; one time in METADATA_SHARE
    for the metadata of a track seen before; and in the first half of each
    move interval, while the scanner writes the moved albums anew, one time in
    MOVED_SHARE for a whole page of a container that listed tracks of an album
    folder that moved then: the seconds after a folder comes back are when its
    tracks are listed while the server catches up with the scanner's write."""

    METADATA_SHARE = 0.1
    MOVED_SHARE = 0.6

    def __init__(self, name, stop, findings, rng, client, catalog, gone, mover):
        super().__init__(name, stop, findings, rng, client, catalog, gone)
        self.mover = mover

    def once(self):
        chance = self.rng.random()
        if chance < self.METADATA_SHARE:
            self.metadata()
            return
        container = None
        if chance < self.METADATA_SHARE + self.MOVED_SHARE:
            container = self.catalog.container_listing(self.mover.moved_since(now() - self.mover.interval / 2))
        if container is not None:
            total, start, count = self.catalog.total(container), 0, max(self.COUNTS)
            self.findings.count("Browse of containers of moved albums")
        else:
            container, total = self.catalog.container()
            start = self.rng.randrange(total) if total > 0 else 0
            count = self.rng.choice(self.COUNTS)
        what = "Browse of %s (%s, %d children when last seen) from %d for %d" % (
            container, self.catalog.title(container), total, start, count)
        page = self.ask(what, container, lambda: self.client.browse("Browse", container, start, count))
        if page is not None:
            self.findings.count("Browse")
            self.catalog.learn(container, page, start, what)

    def metadata(self):
        item = self.catalog.item()
        if item is None:
            self.stop.wait(0.2)
            return
        what = "BrowseMetadata of %s" % item.id
        try:
            page = self.client.metadata("BrowseMetadata", item.id)
        except Fault as e:
            unexcused = self.gone.item_unexcused(item, e)
            if unexcused is not None:
                self.findings.fault("%s: %s (listed at %s): %s%s; %s" % (
                    self.name, what, moment(item.seen), e, unexcused, self.catalog.tracks.describe(item_iid(item.id))))
            return
        except Broken as e:
            self.findings.fault("%s: %s: %s" % (self.name, what, e))
            return
        self.findings.count("BrowseMetadata")
        self.catalog.found(page, what)


class Listing:
    """A whole list read page by page under one UpdateID."""

    def __init__(self, asked, answered, update_id, containers, items):
        self.asked, self.answered, self.update_id = asked, answered, update_id
        self.containers, self.items = containers, items


class ArtistCheck:
    """A check by artist asked of the searcher (Searcher.ask_check): of the
    artist of the first of the tracks (track ids) whose artist the artist
    menu lists. Once done (an Event), artist and the Search's Listing are
    set, or stay None when the check did not get that far."""

    def __init__(self, iids):
        self.iids = iids
        self.done = threading.Event()
        self.artist = None
        self.search = None


class Searcher(Asker):
    """Sends varied criteria, a random window of each. One time in
    ARTIST_SHARE it holds a Search by artist against what Browse lists of
    that artist at that moment (check_artist), on a client of its own; a
    check asked for (ask_check) comes before anything else."""

    ARTIST_SHARE = 0.25
    WHOLE_PAGE = 200
    ARTIST_MENU = ("Dynamic Browsing", "Artist", "[All Artists]")
    TRACK_LIST = "[List Tracks]"

    def __init__(self, name, stop, findings, rng, client, catalog, gone, checker, tracks, library):
        super().__init__(name, stop, findings, rng, client, catalog, gone)
        self.checker, self.tracks, self.library = checker, tracks, library
        self.totals = {}
        self.artists = None     # artist -> its container in the artist menu, found at the first check
        self.track_lists = {}   # artist -> its track list container
        self.left_out = set()   # track ids a Search by artist was found to leave out: each is reported once
        self.asked = queue.Queue()  # ArtistChecks asked for

    # Tracks whose artist tags are read, at most, to find the artist of an
    # asked-for check in the artist menu.
    ASKED_TRACKS = 40

    def ask_check(self, iids):
        """Asks for a check by the artist of one of the tracks, before the
        searcher's next request; returns the ArtistCheck."""
        check = ArtistCheck(iids)
        self.asked.put(check)
        return check

    def criteria(self):
        letter = self.rng.choice("aeiorstx")
        choices = [
            'upnp:class derivedfrom "object.item.audioItem"',
            'dc:title contains "%s"' % letter,
            'upnp:class derivedfrom "object.item.audioItem" and dc:title contains "%s"' % letter,
            'upnp:class = "object.container.album.musicAlbum"',
            'upnp:class derivedfrom "object.container.person"',
            'upnp:class derivedfrom "object.container.genre"',
        ]
        for key, prop in (("artist", "upnp:artist"), ("album", "upnp:album"), ("genre", "upnp:genre")):
            value = self.catalog.value(key)
            if value:
                choices.append('%s = "%s"' % (prop, value))
                choices.append('upnp:class derivedfrom "object.item.audioItem" and %s contains "%s"' %
                               (prop, value[: max(1, len(value) // 2)]))
        artist = self.catalog.value("artist")
        if artist:
            choices.append('dc:creator = "%s" or upnp:artist = "%s"' % (artist, artist))
        return self.rng.choice(choices)

    def once(self):
        try:
            check = self.asked.get_nowait()
        except queue.Empty:
            check = None
        if check is not None:
            try:
                self.check_artist(check)
            finally:
                check.done.set()
            return
        if self.rng.random() < self.ARTIST_SHARE and self.check_artist():
            return
        criteria = self.criteria()
        container = "0" if self.rng.random() < 0.6 else self.catalog.container()[0]
        total = self.totals.get((container, criteria), 0)
        start = self.rng.randrange(total) if total > 0 else 0
        count = self.rng.choice(self.COUNTS)
        what = "Search %s in %s from %d for %d" % (criteria, container, start, count)
        page = self.ask(what, container, lambda: self.client.search("Search", container, criteria, start, count))
        if page is not None:
            self.findings.count("Search")
            self.totals[(container, criteria)] = page.total
            self.catalog.found(page, what)


    def whole(self, what, container, fetch, browse):
        """A whole list, paged from the start (fetch(start)) under one
        UpdateID, each page checked (Catalog.found) and, of a Browse, learned
        (Catalog.learn); None after a fault (noted or excused) or when the
        UpdateID changed between pages."""
        asked, update_id, containers, items, start = now(), None, [], [], 0
        while True:
            request = "%s from %d" % (what, start)
            page = self.ask(request, container, lambda: fetch(start))
            if page is None:
                return None
            if browse:
                self.catalog.learn(container, page, start, request)
            else:
                self.catalog.found(page, request)
            if update_id is not None and page.update_id != update_id:
                self.findings.count("artist checks abandoned (UpdateID changed)")
                return None
            update_id = page.update_id
            containers += page.containers
            items += page.items
            start += page.returned
            if page.returned == 0 or start >= page.total:
                return Listing(asked, now(), update_id, containers, items)

    def browse_whole(self, container, what):
        return self.whole("Browse of %s (%s)" % (container, what), container,
                          lambda start: self.checker.browse("Browse (artist check)", container, start,
                                                            self.WHOLE_PAGE), browse=True)

    def find_artists(self):
        """The artists of the artist menu (Dynamic Browsing, Artist, [All
        Artists]) that have an album folder that never moves, so that they
        are in the library all along, each with its container. None when a
        request failed (tried again at the next check); empty when the menu
        is missing (noted)."""
        container, path = "0", []
        for title in self.ARTIST_MENU:
            listing = self.browse_whole(container, "the menu %s, for the artist checks" % " / ".join(path or ["root"]))
            if listing is None:
                return None
            found = [c for c, t, _parent in listing.containers if t.strip() == title]
            path.append(title)
            if not found:
                self.findings.fault("%s: the tree has no menu %s, which the artist checks read" %
                                    (self.name, " / ".join(path)))
                return {}
            container = found[0]
        listing = self.browse_whole(container, "the artist menu %s" % " / ".join(path))
        if listing is None:
            return None
        stable = self.tracks.stable_artists()
        return {title: c for c, title, _parent in listing.containers
                if title in stable and '"' not in title and "\\" not in title}

    def track_list(self, artist, container):
        """The container of the artist's menu that lists the artist's tracks
        ([List Tracks]); None when it is not there (counted)."""
        if artist not in self.track_lists:
            listing = self.browse_whole(container, "the menu of artist %r" % artist)
            if listing is None:
                return None
            found = [c for c, title, _parent in listing.containers if title.strip() == self.TRACK_LIST]
            if not found:
                self.findings.count("artist checks without the artist's %s menu" % self.TRACK_LIST)
                return None
            self.track_lists[artist] = found[0]
        return self.track_lists[artist]

    def check_artist(self, asked=None):
        """Reads the whole Search upnp:artist = "artist" and then the whole
        list of the artist's tracks (Dynamic Browsing, Artist, the artist,
        [List Tracks]: the tracks whose artist field holds that value, the
        field the Search tests). Every track the list holds must be in the
        Search, unless its album folder was out, or moved, from the Search's
        request to the list's answer, or its file was new to the library
        within the Search's generation (its UpdateID): the server reads a
        Search's titles once per library generation, so a file that a scan
        under way adds may be missing from a Search until the generation
        rises. New means that LibraryWatch found no row of it at a poll from
        just before that generation began up to the Search's answer. A
        check whose list holds no tracks checks nothing and is not counted.
        The artist is drawn at random, or for a check asked for (an
        ArtistCheck) that of the first of its tracks the menu lists. False
        when there is no artist to check."""
        if self.artists is None:
            self.artists = self.find_artists()
        if not self.artists:
            return False
        artist = self.rng.choice(sorted(self.artists))
        if asked is not None:
            artist = next((a for a in (self.tracks.artist(iid) for iid in asked.iids[:self.ASKED_TRACKS])
                           if a in self.artists), artist)
            asked.artist = artist
        tracks = self.track_list(artist, self.artists[artist])
        if tracks is None:
            return True
        criteria = 'upnp:artist = "%s"' % artist
        search = self.whole("Search %s in 0 (artist check)" % criteria, "0",
                            lambda start: self.checker.search("Search (artist check)", "0", criteria, start,
                                                              self.WHOLE_PAGE), browse=False)
        if search is None:
            return True
        if asked is not None:
            asked.search = search
        listed = self.browse_whole(tracks, "the tracks of artist %r" % artist)
        if listed is None:
            return True
        if not listed.items:
            self.findings.count("artist checks whose track list held no items")
            return True
        self.findings.count("artist checks")
        found = {item_iid(item.id) for item in search.items}
        for item in listed.items:
            iid = item_iid(item.id)
            if iid is not None and iid not in found:
                self.judge_left_out(artist, criteria, tracks, search, listed, item, iid)
        return True

    def judge_left_out(self, artist, criteria, tracks, search, listed, item, iid):
        if self.tracks.moved(iid, search.asked, listed.answered):
            self.findings.count("tracks a Search by artist left out while their album folder moved (expected)")
            return
        what = "%s: Search %s in 0 (UpdateID %d, asked at %s, answered at %s) left out track %s (title %r) " \
            "that Browse of %s, the tracks of artist %r (UpdateID %d, answered at %s), lists" % (
                self.name, criteria, search.update_id, moment(search.asked), moment(search.answered), item.id,
                item.title, tracks, artist, listed.update_id, moment(listed.answered))
        if not self.library.wait_for_poll_after(search.answered):
            self.findings.fault("%s; the media database was not read after the Search to tell whether the track "
                                "was new to the library; %s" % (what, self.tracks.describe(iid)))
            return
        began = self.library.generation_began(search.update_id)
        if self.library.absent(iid, began, search.answered):
            self.findings.count("tracks a Search by artist left out that were new to the library in its "
                                "generation (expected)")
            return
        if iid in self.left_out:
            # The run has failed already; the figures tell how often.
            self.findings.count("Searches by artist that left out again a track reported before")
            return
        self.left_out.add(iid)
        self.findings.fault("%s; the track's row was in the media database at every look from %s, before "
                            "generation %d began, to the Search's answer (%s); %s" % (
                                what, moment(began), search.update_id, self.library.describe(iid),
                                self.tracks.describe(iid)))


class Walker(Asker):
    """Pages through one container, or one Search, from the start to the end in
    pages of 10. While the UpdateID holds, no item may come twice and the total
    may not rise; a walk that sees the UpdateID change is started again. A
    walk whose first page holds no items checks nothing and is not counted as
    done.

    Lists that are new on every page by design are not walked: the jukebox
    selections and shuffled lists (drawn at random for each page), and the
    lists ordered by plays (which the players change while they run). Text
    lines (ids starting with "_") share one id by design and are not judged."""

    PAGE = 10
    CHANGING = ("Jukebox", "Shuffle", "Top ", "Least Played", "Recent")

    def __init__(self, name, stop, findings, rng, client, catalog, gone, searcher):
        super().__init__(name, stop, findings, rng, client, catalog, gone)
        self.searcher = searcher

    def once(self):
        if self.rng.random() < 0.5:
            container = self.catalog.container(with_items=True)[0]
            title = self.catalog.title(container)
            if any(word in title for word in self.CHANGING):
                return
            what = "Browse %s (%s)" % (container, title)
            fetch = lambda start: self.client.browse("Browse (walk)", container, start, self.PAGE)  # noqa: E731
            self.walk(what, container, fetch, browse=True)
        else:
            container, criteria = "0", self.searcher.criteria()
            what = "Search %s" % criteria
            fetch = lambda start: self.client.search("Search (walk)", container, criteria, start, self.PAGE)  # noqa
            self.walk(what, container, fetch, browse=False)

    def walk(self, what, container, fetch, browse):
        seen, start, total, update_id = {}, 0, None, None
        children, items = [], []  # of a Browse walk: all the container's children once it is done
        while not self.stop.is_set():
            request = "walk of %s at %d" % (what, start)
            page = self.ask(request, container, lambda: fetch(start))
            if page is None:
                return
            self.findings.count("walk pages")
            if browse:
                self.catalog.learn(container, page, start, request)
                children += page.containers
                items += page.items
            else:
                self.catalog.found(page, request)
            if update_id is not None and page.update_id != update_id:
                self.findings.count("walks abandoned (UpdateID changed)")
                return
            update_id = page.update_id
            if total is not None and page.total > total:
                self.findings.fault("%s: walk of %s: TotalMatches rose from %d to %d at %d (UpdateID %d)" %
                                    (self.name, what, total, page.total, start, update_id))
                return
            total = page.total
            for item in page.items:
                if item.id.startswith("_"):
                    continue
                if item.id in seen:
                    self.findings.fault("%s: walk of %s: item %s at %d came already at %d (UpdateID %d)" %
                                        (self.name, what, item.id, start, seen[item.id], update_id))
                    return
                seen[item.id] = start
            if start == 0 and not page.items:
                # A list without items (a Search that matches nothing, a
                # container emptied by a move) checks nothing: no work.
                self.findings.count("walks whose first page held no items")
                return
            start += page.returned
            if page.returned == 0 or start >= total:
                self.findings.count("walks done")
                if browse and start == total:
                    self.catalog.learn_whole(container, children, items)
                return


class Player(Worker):
    """Reads whole tracks as a player does: the original file, sometimes a
    converted stream the item offers. Only library tracks are played (ids
    "d...", see Catalog): text lines carry a resource that is not there by
    design, and radio stations would need the internet.

    A track whose album folder moved out is gone: the server answers 404 when
    its stream is opened, and that is the only failure excused for it (when
    the folder was out, or moved, from the grace before the track was listed
    until that answer). A stream that opened has its file open: a stall, a
    reset or a short body is a fault whatever happens to the folder then."""

    BLOCK = 65536
    GONE = 404

    def __init__(self, name, stop, findings, rng, catalog, tracks, grace, stable_read, stalled):
        super().__init__(name, stop, findings, rng)
        self.catalog, self.tracks, self.grace, self.stalled = catalog, tracks, grace, stalled
        self.stable_read = stable_read  # track ids of stable tracks read whole, shared by the players

    def once(self):
        item = self.catalog.item()
        if item is None:
            self.stop.wait(0.2)
            return
        originals = [r for r in item.resources if ".forced" not in r]
        converted = [r for r in item.resources if ".forced" in r]
        url = self.rng.choice(converted) if converted and (self.rng.random() < 0.25 or not originals) \
            else self.rng.choice(originals)
        self.stream(item, url, original=".forced" not in url)

    def stream(self, item, url, original):
        iid = item_iid(item.id)
        parts = urllib.parse.urlsplit(url)
        started = now()
        received, gap, fault, status = 0, 0.0, None, None
        try:
            conn = http.client.HTTPConnection(parts.hostname, parts.port or 80, timeout=ANSWER_LIMIT_S)
            try:
                conn.request("GET", parts.path + ("?" + parts.query if parts.query else ""),
                             headers={"User-Agent": "TundoStress-Player/1.0"})
                answer = conn.getresponse()
                first = now() - started
                self.findings.record("stream first bytes", first)
                if answer.status != 200:
                    status = answer.status
                    fault = "HTTP %d %s when it was opened" % (answer.status, answer.reason)
                else:
                    length = answer.getheader("Content-Length")
                    last = now()
                    while True:
                        block = answer.read(self.BLOCK)
                        t = now()
                        gap = max(gap, t - last)
                        last = t
                        if not block:
                            break
                        received += len(block)
                    if length is not None and received != int(length):
                        fault = "%d of %s bytes" % (received, length)
            finally:
                conn.close()
        except TimeoutError:
            fault = "after %d bytes and %.1f s: no bytes for %.0f s" % (received, now() - started, ANSWER_LIMIT_S)
            self.stalled("a stream of %s stopped" % url)
        except OSError as e:
            fault = "after %d bytes and %.1f s: %s" % (received, now() - started, e or type(e).__name__)
        except http.client.HTTPException as e:
            fault = "after %d bytes and %.1f s: %s" % (received, now() - started, type(e).__name__)
        self.findings.record("stream next bytes (longest wait)", gap)
        if fault is None and gap > ANSWER_LIMIT_S:
            fault = "waited %.1f s for the next bytes" % gap
        if fault is None:
            self.findings.count("streams (original file)" if original else "streams (converted)")
            self.findings.count("stream bytes", received)
            if original and self.tracks.stable(iid):
                self.stable_read.add(iid)
            return
        if status == self.GONE and self.tracks.moved(iid, item.seen - self.grace, now()):
            self.findings.count("streams of moved albums answered 404 when opened (expected)")
            return
        if status == self.GONE and not original and not self.decodes(item):
            # A library holds broken files (corpus.py makes some on purpose):
            # the file itself is served as it is, but nothing can be
            # converted from audio that does not decode.
            self.findings.count("converted streams of files that do not decode (expected)")
            return
        self.findings.fault("%s: stream %s (item %s, listed at %s): %s; %s" % (
            self.name, url, item.id, moment(item.seen), fault, self.tracks.describe(iid)))

    def decodes(self, item):
        """Whether the item's file, fetched as it is stored, decodes without an
        error (FFmpeg, as the server's decoders); True when that cannot be
        told (no original resource, or its fetch fails)."""
        originals = [r for r in item.resources if ".forced" not in r]
        if not originals:
            return True
        parts = urllib.parse.urlsplit(originals[0])
        with tempfile.NamedTemporaryFile(suffix=os.path.splitext(parts.path)[1]) as copy:
            try:
                conn = http.client.HTTPConnection(parts.hostname, parts.port or 80, timeout=ANSWER_LIMIT_S)
                try:
                    conn.request("GET", parts.path, headers={"User-Agent": "TundoStress-Player/1.0"})
                    answer = conn.getresponse()
                    if answer.status != 200:
                        return True
                    copy.write(answer.read())
                    copy.flush()
                finally:
                    conn.close()
            except (OSError, http.client.HTTPException):
                return True
            check = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-xerror", "-i", copy.name, "-f", "null", "-"],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            return check.returncode == 0


def item_iid(item_id):
    found = re.match(r"d(-?\d+)", item_id or "")
    return int(found.group(1)) if found else None


class ChildWatch(threading.Thread):
    """Notes once a second whether the server child and the scanner are still
    the processes that were there at the start, or that a restart asked for
    on purpose started (restarting, then restarted)."""

    def __init__(self, programs, findings, stop):
        super().__init__(name="child watch", daemon=True)
        self.programs, self.findings, self.stop = programs, findings, stop
        self.lock = threading.Lock()
        self.first = programs.children()
        self.restarting_roles = set()

    def restarting(self, role):
        """A restart of the child is being asked for: it is not judged until
        restarted names its new process."""
        with self.lock:
            self.restarting_roles.add(role)

    def restarted(self, role, pid):
        with self.lock:
            self.restarting_roles.discard(role)
            if role in self.first:
                self.first[role] = pid

    def check(self):
        now_children = self.programs.children()
        with self.lock:
            for role in ("server child", "scanner"):
                if role not in self.first or role in self.restarting_roles:
                    continue
                if now_children.get(role) != self.first[role]:
                    self.findings.fault("the %s (pid %d) ended during the run%s" % (
                        role, self.first[role],
                        "; now pid %d" % now_children[role] if role in now_children else ""))
                    self.first.pop(role)

    def run(self):
        while not self.stop.wait(1):
            self.check()


# ---------------------------------------------------------------- the run

def parse_arguments(argv):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("bin", help="the build's program folder (holds Tundo-UPnP)")
    p.add_argument("seconds", type=float, help="how long the clients run")
    p.add_argument("--library", help="music folder to use (albums at Artist/Album); else one is made")
    p.add_argument("--albums", type=int, default=32, help="albums of the made library")
    p.add_argument("--tracks", type=int, default=12, help="tracks per album of the made library")
    p.add_argument("--move-every", type=float, default=20.0, help="seconds between album moves")
    p.add_argument("--move-albums", type=int, default=3, help="album folders moved out each time")
    p.add_argument("--rewrite-every", type=float, default=5.0, help="seconds between changes of files in place")
    p.add_argument("--rewrite-files", type=int, default=4, help="files changed in place each time")
    p.add_argument("--restart-every", type=float, default=30.0,
                   help="seconds between episodes that restart the scanner between two writes of the same files "
                        "(0: none)")
    p.add_argument("--stable-share", type=float, default=0.2, help="share of album folders that never move")
    p.add_argument("--grace", type=float, default=60.0,
                   help="seconds before a track was listed from which a move of its album folder excuses a "
                        "not-found answer for it")
    p.add_argument("--scan-limit", type=float, default=600.0, help="bound of the first scan's wait, seconds")
    p.add_argument("--settle-limit", type=float, default=120.0,
                   help="bound of the wait for play counts at the end, seconds")
    p.add_argument("--seed", type=int, default=None)
    return p.parse_args(argv)


class StallReport:
    """At the first stall, prints the thread stacks of the server child and of
    the scanner: what a request waits for is the evidence a fault report
    needs."""

    def __init__(self, programs):
        self.programs = programs
        self.lock = threading.Lock()
        self.done = False

    def __call__(self, what):
        with self.lock:
            if self.done:
                return
            self.done = True
            say("--- file locks on the media database and its write lock when %s" % what)
            for line in self.programs.file_locks():
                say("  " + line)
            for role, pid in sorted(self.programs.children().items()):
                if role not in ("server child", "scanner"):
                    continue
                lines = self.programs.stacks(pid)
                say("--- stacks of the %s (pid %d) when %s (gdb stops the process meanwhile: requests "
                    "answered late from here on may have waited for it)" % (role, pid, what))
                for line in lines:
                    say("  " + line)


class Run:
    def __init__(self, args):
        self.args = args
        self.seed = args.seed if args.seed is not None else random.randrange(1 << 30)
        self.rng = random.Random(self.seed)
        self.findings = Findings()
        self.stop = threading.Event()
        self.work = tempfile.mkdtemp(prefix="tundo-stress-")
        self.mover = None
        self.programs = None
        self.watcher = None
        self.library_watch = None
        self.gate = SearchGate()
        self.searcher = None
        self.children = None
        self.restarts = None
        self.threads = []

    def library(self):
        """The music folder and the holding folder for moved albums (on the same
        file system, so that a move is a rename)."""
        if self.args.library:
            music = os.path.abspath(self.args.library)
            holding = os.path.join(self.work, "moved")
            os.makedirs(holding)
            if os.stat(holding).st_dev != os.stat(music).st_dev:
                holding = os.path.join(os.path.dirname(music), ".%s.%s" % (os.path.basename(music),
                                                                            os.path.basename(self.work)))
                os.makedirs(holding)
            say("library:", music, "(folders moved out wait in %s)" % holding)
            return music, holding, 0
        music = os.path.join(self.work, "music")
        started = now()
        made = make_library(music, self.args.albums, self.args.tracks, self.rng)
        holding = os.path.join(self.work, "moved")
        os.makedirs(holding)
        say("library: made %d tracks in %d albums in %.1f s" % (made, self.args.albums, now() - started))
        return music, holding, made

    def start_clients(self, control):
        stalled = StallReport(self.programs)
        client = lambda agent: Client(control, agent, self.findings, stalled, self.gate)  # noqa: E731
        gone = Gone(self.catalog, self.tracks, self.mover, self.programs, self.findings, self.args.grace)
        rng = lambda: random.Random(self.rng.randrange(1 << 30))  # noqa: E731
        searcher = self.searcher = Searcher("searcher", self.stop, self.findings, rng(),
                                            client("TundoStress-Searcher/1.0"), self.catalog, gone,
                                            client("TundoStress-ArtistCheck/1.0"), self.tracks, self.library_watch)
        self.threads = [Browser("browser %d" % n, self.stop, self.findings, rng(), client("TundoStress-Browser/1.0"),
                                self.catalog, gone, self.mover) for n in range(1, 5)]
        self.threads += [Walker("walker %d" % n, self.stop, self.findings, rng(),
                                client("TundoStress-Walker-%d/1.0" % n), self.catalog, gone, searcher)
                         for n in range(1, 3)]
        self.threads.append(searcher)
        self.threads += [Player("player %d" % n, self.stop, self.findings, rng(), self.catalog, self.tracks,
                                self.args.grace, self.stable_read, stalled) for n in range(1, 3)]
        for t in self.threads:
            t.start()

    def main(self):
        args = self.args
        say("seed:", self.seed)
        music, holding, made = self.library()
        albums = album_folders(music)
        stable_count = max(1, int(len(albums) * args.stable_share))
        stable = set(self.rng.sample(albums, min(stable_count, len(albums))))
        self.mover = Mover(music, holding, albums, stable, args.move_albums, args.move_every, self.rng,
                           self.findings, self.stop)
        self.tracks = Tracks(music, holding, albums, stable, self.mover)
        say("albums: %d folders, %d stable (%d files), %d moved every %.0f s" %
            (len(albums), len(stable), self.tracks.stable_count(), args.move_albums, args.move_every))

        self.programs = Programs(os.path.abspath(args.bin), self.work, music)
        self.stable_read = set()
        self.catalog = Catalog(random.Random(self.rng.randrange(1 << 30)), self.findings, self.tracks)

        started = now()
        self.programs.start()
        self.watcher = LockWatcher(self.programs.lock_path, self.programs.role, self.stop)
        self.watcher.start()
        count = self.programs.wait_for_first_scan(args.scan_limit, made)
        if count is None:
            self.findings.fault("the first scan did not end within %.0f s (tracks %d, status %r)" %
                                (args.scan_limit, self.programs.track_count(), self.programs.status()))
            return
        say("first scan: %d tracks in %.1f s" % (count, now() - started))
        self.check_track_ids()
        self.library_watch = LibraryWatch(self.programs, self.findings, self.stop)
        self.library_watch.start()
        control = self.programs.control_url(120)
        if control is None:
            self.findings.fault("the device description did not name a ContentDirectory control URL")
            return
        known = discover(Client(control, "TundoStress-Browser/1.0", self.findings), self.catalog, self.findings,
                         400, 120)
        say("tree: %d containers known after the first walk, %d track items" % (known, len(self.catalog.items)))

        children = self.children = ChildWatch(self.programs, self.findings, self.stop)
        for role in ("server child", "scanner"):
            if role not in children.first:
                self.findings.fault("the supervisor has no %s (children: %s)" % (role, children.first))
        children.start()
        self.load_started = now()
        say("clients: started at %s" % moment(self.load_started))
        self.start_clients(control)
        self.mover.start()
        scratch = os.path.join(holding, ".rewrites")
        os.makedirs(scratch)
        rewriter = Rewriter(music, scratch, self.tracks, self.mover, self.programs, args.rewrite_files,
                            args.rewrite_every, random.Random(self.rng.randrange(1 << 30)), self.findings, self.stop)
        if args.restart_every > 0:
            self.restarts = rewriter.restarts = ScannerRestarts(
                self.tracks, self.mover, rewriter, self.programs, children, self.gate, self.searcher, self.findings,
                self.stop, args.restart_every, random.Random(self.rng.randrange(1 << 30)))
        rewriter.start()
        self.stop.wait(args.seconds)
        self.stop.set()
        for t in self.threads + [self.mover, rewriter, children, self.library_watch]:
            t.join(ANSWER_LIMIT_S * 3)
            if t.is_alive():
                self.findings.fault("%s did not end after the run (a request or stream hangs)" % t.name)
        self.load_ended = now()
        self.mover.restore()
        children.check()
        self.final_checks(control)

    def check_track_ids(self):
        """The tracks are told by their ids (Tracks): each track the first scan
        wrote must have the id this program computes for its file."""
        try:
            with self.programs.open_database() as db:
                rows = db.execute("SELECT iId, FileName FROM QuarnTable").fetchall()
        except sqlite3.Error as e:
            self.findings.fault("the tracks of the first scan cannot be read: %s" % e)
            return
        strange = [(iid, name) for iid, name in rows if self.tracks.files.get(iid) is None]
        if strange:
            self.findings.fault("%d of %d tracks have an id that is no file's here (ids are the hash of the path), "
                                "such as iId %d for %r" % (len(strange), len(rows), strange[0][0], strange[0][1]))

    def final_checks(self, control):
        try:
            Client(control, "TundoStress-Browser/1.0", self.findings).browse("Browse", "0", 0, 10)
        except (Fault, Broken) as e:
            self.findings.fault("the server did not answer at the end: %s" % e)
        self.check_work(self.check_play_counts())
        self.check_twice_written()

    def check_twice_written(self):
        """A run whose scanner restart episodes changed files and restarted
        the scanner meant to have files written twice within one library
        generation: when the database looks saw none, Search over such files
        went untested, and the run fails."""
        if self.restarts is None or self.restarts.started == 0 or self.library_watch.twice:
            return
        self.findings.fault("%d scanner restart episodes changed files and restarted the scanner (%d restarts, %d "
                            "episodes missed: the scan had ended before its restart), yet the media database never "
                            "showed a file written twice within one library generation" % (
                                self.restarts.started, self.restarts.restarts, self.restarts.missed))

    # The least work a run must do, per minute of its clients' run. The test
    # build (sanitizers) on 2 cores beside stress-ng on both, 120 s over the
    # made library (240 tracks then), completed 389 and 405 walks and read 43
    # and 45 of the 48 stable tracks whole (with 27 moves); over the made
    # library of 384 tracks, with three scanner restart episodes, on 2 cores
    # of a shared machine, 560 walks and all 72 stable tracks; the one-hour
    # run over a corpus.py library of 10,000 tracks on 4 cores completed 37
    # walks a minute (long listings) and read 22 stable tracks a minute.
    # Walks: a twentieth of the first, a quarter of the last. Stable tracks: a
    # quarter of the last, and at most half the library's stable files (36 of
    # 72 in the made library).
    WALKS_PER_MINUTE = 10
    STABLE_READS_PER_MINUTE = 5

    def check_work(self, stable_checked):
        """A run that checked little proves little: it fails below its share
        of work, scaled to its length. Walks completed and stable tracks read
        whole with their play count checked, so many a minute; the stable
        tracks at most half the library's stable files (a small library has
        few). Album folder moves: half of what the mover's steps that end
        before the run does make (the first moves folders out, each later one
        out and back in)."""
        minutes = self.args.seconds / 60.0
        steps = max(0, math.ceil(self.args.seconds / self.args.move_every) - 1)
        per_step = min(self.args.move_albums, len(self.mover.movable))
        wanted = [
            ("walks completed", self.findings.counts.get("walks done", 0),
             math.ceil(self.WALKS_PER_MINUTE * minutes)),
            ("stable tracks read whole with their play count checked", stable_checked,
             min(math.ceil(self.STABLE_READS_PER_MINUTE * minutes), self.tracks.stable_count() // 2)),
            ("album folder moves", self.findings.counts.get("album moves", 0),
             per_step * max(0, 2 * steps - 1) // 2),
        ]
        say("work: " + ", ".join("%s %d (at least %d)" % w for w in wanted))
        for what, done, least in wanted:
            if done < least:
                self.findings.fault("too little work for a %.0f s run: %s %d, at least %d wanted" %
                                    (self.args.seconds, what, done, least))

    def check_play_counts(self):
        """Every stable track that was read whole gets a play count; the server
        writes it on a job thread, which may wait for the scanner's write.
        Returns how many had theirs."""
        wanted = sorted(self.stable_read)
        if not wanted:
            say("play counts: no stable track was read whole")
            return 0
        until, missing, zero = now() + self.args.settle_limit, wanted, []
        started = now()
        while True:
            try:
                with self.programs.open_database() as db:
                    rows = dict(db.execute("SELECT iId, PlayCount FROM QuarnTable WHERE iId IN (%s)" %
                                           ",".join("?" * len(wanted)), wanted).fetchall())
                missing = [i for i in wanted if i not in rows]
                zero = [i for i in wanted if rows.get(i) == 0]
            except sqlite3.Error as e:
                say("play counts: database not readable yet: %s" % e)
            if (not missing and not zero) or now() > until:
                break
            time.sleep(1)
        say("play counts: %d stable tracks read whole, %d without a count, %d gone from the database, "
            "settled in %.1f s" % (len(wanted), len(zero), len(missing), now() - started))
        if zero:
            self.findings.fault("%d stable tracks read whole have PlayCount 0 after %.0f s: iId %s" %
                                (len(zero), self.args.settle_limit, " ".join(map(str, zero[:20]))))
        if missing:
            self.findings.fault("%d stable tracks read whole are gone from the database: iId %s" %
                                (len(missing), " ".join(map(str, missing[:20]))))
        return len(wanted) - len(zero) - len(missing)

    def report(self):
        f = self.findings
        say("--- figures")
        say("requests: " + ", ".join("%s %d" % (k, v) for k, v in sorted(f.counts.items())))
        for kind, values in sorted(f.latencies.items()):
            say("latency %s: %d, p50 %.3f s, p99 %.3f s, longest %.3f s" %
                (kind, len(values), percentile(values, 0.5), percentile(values, 0.99), max(values)))
        if getattr(self, "load_started", None) is not None:
            ended = getattr(self, "load_ended", now())
            minutes = [0] * max(1, int((self.args.seconds + 59) // 60))
            for t in f.browse_times:
                if self.load_started <= t <= ended:
                    minutes[min(len(minutes) - 1, int((t - self.load_started) // 60))] += 1
            say("Browse per minute: " + " ".join(str(m) for m in minutes))
            if len(minutes) > 20:
                say("Browse in the first ten minutes %d, in the last ten %d" % (sum(minutes[:10]), sum(minutes[-10:])))
        if self.watcher is not None:
            self.watcher.stop.set()
            self.watcher.join(5)
            since = getattr(self, "load_started", None)
            holds = [("during the first scan", self.watcher.longest(until=since))]
            if since is not None:
                holds += [("during the run", self.watcher.longest(since=since)),
                          ("by the scanner during the run", self.watcher.longest(since=since, role="scanner")),
                          ("by the server child during the run",
                           self.watcher.longest(since=since, role="server child"))]
            for label, hold in holds:
                if hold:
                    start, seconds, pid, role = hold
                    say("write lock, longest hold %s: %.2f s by the %s (pid %d)%s" % (
                        label, seconds, role, pid, " at %+.0f s of the run" % (start - since) if since else ""))
            say("write lock: %d holds seen in %d polls of /proc/locks" % (len(self.watcher.holds),
                                                                          self.watcher.polls))
        self.report_without_album()
        if self.library_watch is not None:
            say("media database: %d looks, %d generations seen, %d files whose row was written twice within one "
                "generation" % (self.library_watch.polls, len(self.library_watch.generations),
                                len(self.library_watch.twice)))
        if self.restarts is not None:
            say("scanner restarts: %d asked for, in %d episodes that changed files (%d wrote files twice within one "
                "generation, %d missed: the scan had ended before its restart)" % (
                    self.restarts.restarts, self.restarts.started, self.restarts.made, self.restarts.missed))
        say("failures: %d" % len(f.faults))

    def report_without_album(self):
        """How many tracks were listed without their album or artist, and
        whether their album folders had moved: which tracks a fix must mend."""
        catalog = getattr(self, "catalog", None)
        if catalog is None or not catalog.without_album:
            return
        with catalog.lock:
            listed = dict(catalog.without_album)
        iids = set(listed.values())
        folders = [self.tracks.folder(iid) for iid in iids]
        moved = sum(1 for folder in folders if folder is not None and folder in self.mover.moves)
        kept = sum(1 for folder in folders if folder is not None and folder not in self.mover.moves)
        say("tracks listed without their album or artist: %d items of %d tracks (%d in album folders that "
            "moved, %d in album folders that did not, %d in none), in %d listings" % (
                len(listed), len(iids), moved, kept, len(iids) - moved - kept,
                self.findings.counts.get("listings of tracks without their album or artist", 0)))

    def finish(self):
        self.stop.set()
        if self.mover is not None:
            self.mover.restore()
        code = self.programs.stop() if self.programs is not None else 0
        if self.programs is not None:
            log = "\n".join(self.programs.log_tail(400))
            for marker in ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:"):
                if marker in log:
                    self.findings.fault("the programs' output holds %r" % marker)
            if code is None:
                self.findings.fault("the supervisor did not end within 90 s of SIGTERM")
            elif code != 0:
                self.findings.fault("the supervisor ended with %d" % code)
            crashes = os.path.join(self.programs.data, "crashes")
            if os.path.isdir(crashes) and os.listdir(crashes):
                self.findings.fault("crash dumps were written: %s" % ", ".join(sorted(os.listdir(crashes))))
            if self.findings.failed():
                say("--- the programs' output (last lines)")
                for line in self.programs.log_tail():
                    say("  " + line)


def main(argv):
    enter_namespaces(argv)
    args = parse_arguments(argv)
    bring_up_loopback()

    def ended_by(signum, _frame):
        raise KeyboardInterrupt("signal %d" % signum)
    signal.signal(signal.SIGTERM, ended_by)
    signal.signal(signal.SIGHUP, ended_by)

    run = Run(args)
    try:
        run.main()
    except KeyboardInterrupt as e:
        run.findings.fault("interrupted (%s)" % (e or "SIGINT"))
    finally:
        try:
            run.finish()
            run.report()
        finally:
            shutil.rmtree(run.work, ignore_errors=True)
    return 1 if run.findings.failed() else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
