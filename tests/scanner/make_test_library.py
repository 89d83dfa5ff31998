#!/usr/bin/python3
"""Makes the music library the scanner's end-to-end tests scan, or edits it.

    make_test_library.py make OUT_DIR
    make_test_library.py edit OUT_DIR

"make" writes about 40 tracks of FLAC, MP3, Ogg Vorbis, M4A (AAC) and WAV into
OUT_DIR: albums in "CD1"/"CD2" folders and in sibling folders "Hits, Disc 1" /
"Hits, Disc 2", a compilation, artists whose names begin with "The", several
artists in one tag, sort tags, a folder picture and an embedded one, a tagless
and a corrupt file, and file names with a quote and with a Latin-1 byte. Each
format is encoded once from one short tone; every track is a copy tagged on
its own, so the same run gives the same tags.

"edit" changes a library made by "make": it adds, removes, retags and renames
files and moves and deletes folders (see edit()).
"""
import os
import shutil
import subprocess
import sys
import tempfile

from mutagen.flac import FLAC, Picture
from mutagen.id3 import ID3, TALB, TCMP, TCON, TDRC, TIT2, TPE1, TPE2, TPOS, TRCK, TSOP
from mutagen.mp4 import MP4, MP4Cover
from mutagen.oggvorbis import OggVorbis
from mutagen.wave import WAVE

COVER = b"\xff\xd8\xff\xe0" + b"embedded cover" * 4
FOLDER_JPG = b"\xff\xd8\xff\xe0" + b"folder picture" * 4
LATIN1_NAME = b"caf\xe9 cr\xe8me.ogg"


def run(*args):
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def encode_templates(folder):
    """One tone per format, made once."""
    src = os.path.join(folder, "tone.wav")
    run("sox", "-R", "-D", "-n", "-r", "44100", "-c", "2", "-b", "16", src, "synth", "0.3", "sine", "440")
    templates = {"wav": src}
    templates["flac"] = os.path.join(folder, "tone.flac")
    run("flac", "--silent", "-f", "-o", templates["flac"], src)
    templates["mp3"] = os.path.join(folder, "tone.mp3")
    run("lame", "--quiet", "-b", "128", "--noreplaygain", src, templates["mp3"])
    templates["ogg"] = os.path.join(folder, "tone.ogg")
    run("oggenc", "--quiet", "--serial", "1", "-q", "3", "-o", templates["ogg"], src)
    templates["m4a"] = os.path.join(folder, "tone.m4a")
    run("ffmpeg", "-nostdin", "-v", "quiet", "-y", "-i", src, "-c:a", "aac", "-b:a", "128k", "-fflags", "+bitexact",
        "-map_metadata", "-1", templates["m4a"])
    return templates


def xiph(f, tags):
    names = {"title": "TITLE", "artist": "ARTIST", "albumartist": "ALBUMARTIST", "album": "ALBUM",
             "genre": "GENRE", "date": "DATE", "track": "TRACKNUMBER", "disc": "DISCNUMBER",
             "compilation": "COMPILATION", "artistsort": "ARTISTSORT", "composer": "COMPOSER"}
    for key, value in tags.items():
        f[names[key]] = value if isinstance(value, list) else [value]


def id3(path, tags):
    tag = ID3()
    frames = {"title": TIT2, "artist": TPE1, "albumartist": TPE2, "album": TALB, "genre": TCON, "date": TDRC,
              "track": TRCK, "disc": TPOS, "compilation": TCMP, "artistsort": TSOP}
    for key, value in tags.items():
        tag.add(frames[key](encoding=3, text=value if isinstance(value, list) else [value]))
    tag.save(path, v2_version=4)


def mp4(path, tags, cover=None):
    f = MP4(path)
    names = {"title": "\xa9nam", "artist": "\xa9ART", "albumartist": "aART", "album": "\xa9alb",
             "genre": "\xa9gen", "date": "\xa9day"}
    for key, value in tags.items():
        if key == "track":
            f["trkn"] = [(int(value), 0)]
        elif key == "compilation":
            f["cpil"] = value == "1"
        else:
            f[names[key]] = value if isinstance(value, list) else [value]
    if cover:
        f["covr"] = [MP4Cover(cover, imageformat=MP4Cover.FORMAT_JPEG)]
    f.save()


def write_track(out, relative, templates, tags, cover=None):
    path = os.path.join(out, relative) if isinstance(relative, str) else os.path.join(out.encode(), relative)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    ext = os.path.splitext(path)[1].lower()
    ext = ext.decode() if isinstance(ext, bytes) else ext
    shutil.copyfile(templates[ext[1:]], path)
    if not tags:
        return
    if ext == ".flac":
        f = FLAC(path)
        xiph(f, tags)
        if cover:
            p = Picture()
            p.type = 3
            p.mime = "image/jpeg"
            p.data = cover
            f.add_picture(p)
        f.save()
    elif ext == ".ogg":
        f = OggVorbis(path)
        xiph(f, tags)
        f.save()
    elif ext == ".mp3":
        id3(path, tags)
    elif ext == ".m4a":
        mp4(path, tags, cover)
    elif ext == ".wav":
        f = WAVE(path)
        f.add_tags()
        frames = {"title": TIT2, "artist": TPE1, "album": TALB, "genre": TCON}
        for key, value in tags.items():
            f.tags.add(frames[key](encoding=3, text=[value]))
        f.save()


def tracks():
    """(path, tags, embedded cover) of every track."""
    out = []
    first = "The Examples/2001 - First Light/"
    for n, title in enumerate(["Opening", "Second Wind", "Third Rail", "Closing"], 1):
        out.append((first + "%02d - %s.flac" % (n, title),
                    {"title": title, "artist": ["Ann Example", "Bo Sample"], "albumartist": "The Examples",
                     "album": "First Light", "genre": "Jazz", "date": "2001", "track": str(n),
                     "artistsort": ["Example, Ann", "Sample, Bo"], "composer": "Cy Writer"}, None))
    for cd in (1, 2):
        for n in (1, 2):
            out.append(("Bo Sample/Live/CD%d/%02d.mp3" % (cd, n),
                        {"title": "Live %d-%d" % (cd, n), "artist": "Bo Sample", "albumartist": "Bo Sample",
                         "album": "Live", "genre": "Rock", "date": "1999", "track": str(n), "disc": str(cd)}, None))
    for disc in (1, 2):
        for n in (1, 2, 3):
            out.append(("Various/Hits, Disc %d/%02d.ogg" % (disc, n),
                        {"title": "Hit %d.%d" % (disc, n), "artist": "The Dreamers", "album": "Hits",
                         "genre": "Pop", "track": str(n)}, None))
    mix = ["The Dreamers", "Beatles, The", "Cy Writer", "Dee Singer", "Ann Example"]
    for n, artist in enumerate(mix, 1):
        out.append(("Various/Summer Mix/%02d.m4a" % n,
                    {"title": "Summer %d" % n, "artist": artist, "albumartist": "Various Artists",
                     "album": "Summer Mix", "genre": "Pop", "date": "2010", "track": str(n), "compilation": "1"},
                    COVER))
    for n in range(1, 4):
        out.append(("Dee Singer/Early Works/%02d - Early %d.mp3" % (n, n),
                    {"title": "Early %d" % n, "artist": "Dee Singer", "album": "Early Works", "genre": "Folk",
                     "date": "1975", "track": "%d/3" % n}, None))
    for n in range(1, 4):
        out.append(("Dee Singer/Late Works/%02d.flac" % n,
                    {"title": "Late %d" % n, "artist": "Dee Singer", "album": "Late Works, Disc 1",
                     "genre": "Folk", "date": "2015", "track": str(n)}, COVER if n == 1 else None))
    for n in range(1, 4):
        out.append(("The Quiet Ones/Silence/%02d.ogg" % n,
                    {"title": "Quiet %d" % n, "artist": "The Quiet Ones", "albumartist": "Quiet Ones, The",
                     "album": "Silence", "genre": "Ambient", "track": str(n)}, None))
    out.append(("Odd Names/Rock 'n' Roll.mp3", {"title": "Rock 'n' Roll", "artist": "O'Brien", "genre": "Rock"},
                None))
    out.append((b"Odd Names/" + LATIN1_NAME, {"title": "Caf\u00e9 Cr\u00e8me", "artist": "\u00c9mile",
                                            "genre": "Chanson"}, None))
    for n, title in enumerate(["Morning", "Noon", "Evening", "Night"], 1):
        out.append(("Ann Example/Solo/%02d.m4a" % n,
                    {"title": title, "artist": "Ann Example", "album": "Solo", "genre": "Jazz", "date": "2020",
                     "track": str(n)}, None))
    out.append(("Loose/tagged.wav", {"title": "Tagged Wave", "artist": "The Band", "album": "Waves",
                                     "genre": "Noise"}, None))
    out.append(("Loose/field recording.wav", None, None))
    out.append(("Loose/take two.wav", None, None))
    out.append(("Unsorted/untitled.flac", None, None))
    return out


def make(out):
    os.makedirs(out, exist_ok=False)
    with tempfile.TemporaryDirectory() as scratch:
        templates = encode_templates(scratch)
        for relative, tags, cover in tracks():
            write_track(out, relative, templates, tags, cover)
    with open(os.path.join(out, "The Examples/2001 - First Light/folder.jpg"), "wb") as f:
        f.write(FOLDER_JPG)
    with open(os.path.join(out, "Unsorted/broken.flac"), "wb") as f:
        f.write(b"fLaC" + bytes(range(256)) * 8)
    with open(os.path.join(out, "Various/notes.txt"), "w") as f:
        f.write("not audio\n")


def edit(out):
    # Added: a third track on the second disc.
    added = os.path.join(out, "Bo Sample/Live/CD2/03.mp3")
    shutil.copyfile(os.path.join(out, "Bo Sample/Live/CD2/02.mp3"), added)
    id3(added, {"title": "Live 2-3", "artist": "Bo Sample", "albumartist": "Bo Sample", "album": "Live",
                "genre": "Rock", "date": "1999", "track": "3", "disc": "2"})
    # Removed.
    os.remove(os.path.join(out, "Various/Hits, Disc 2/03.ogg"))
    # Retagged: a new title and a second genre.
    f = FLAC(os.path.join(out, "The Examples/2001 - First Light/02 - Second Wind.flac"))
    f["TITLE"] = ["Second Wind (Remastered)"]
    f["GENRE"] = ["Jazz", "Fusion"]
    f.save()
    # Renamed.
    os.rename(os.path.join(out, "Loose/field recording.wav"), os.path.join(out, "Loose/field recording (edit).wav"))
    # A folder moved, a folder deleted.
    os.makedirs(os.path.join(out, "Compilations"))
    os.rename(os.path.join(out, "Various/Summer Mix"), os.path.join(out, "Compilations/Summer Mix"))
    shutil.rmtree(os.path.join(out, "Unsorted"))


def main():
    if len(sys.argv) != 3 or sys.argv[1] not in ("make", "edit"):
        sys.exit(__doc__)
    (make if sys.argv[1] == "make" else edit)(sys.argv[2])


if __name__ == "__main__":
    main()
