#!/usr/bin/python3
"""Makes the small music library the browse tests scan.

    make_browse_library.py OUT_DIR

Writes, with sox, flac and lame, and tags written by mutagen:
  Harbour Band/Two Tides/    four FLAC tracks, 96 kHz, 24 bit, on two discs
                             ("Song" is track 7/12 of disc 2/2)
  Duo Nine/Duets/            two MP3 tracks, each by another artist
  Leo Park/Solo Hours/       a WAV track (44.1 kHz, 16 bit) and a six-channel
                             FLAC track (48 kHz, 24 bit)
Every file is 0.3 s of a tone; the same run gives the same tags.
"""
import os
import subprocess
import sys
import tempfile

from mutagen.flac import FLAC
from mutagen.id3 import ID3, TALB, TIT2, TPE1, TPE2, TPOS, TRCK, TDRC, TCON
from mutagen.mp3 import MP3
from mutagen.wave import WAVE


def run(*args):
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def tone(path, rate, channels, bits):
    run("sox", "-R", "-D", "-n", "-r", str(rate), "-c", str(channels), "-b", str(bits), path,
        "synth", "0.3", "sine", "440")


def flac_tags(path, tags):
    f = FLAC(path)
    for key, value in tags.items():
        f[key] = value
    f.save()


def id3_frames(tags):
    frames = {"title": TIT2, "artist": TPE1, "albumartist": TPE2, "album": TALB, "track": TRCK, "disc": TPOS,
              "date": TDRC, "genre": TCON}
    return [frames[key](encoding=3, text=[value]) for key, value in tags.items()]


def main(out):
    with tempfile.TemporaryDirectory() as tmp:
        cd = os.path.join(tmp, "cd.wav")
        tone(cd, 44100, 2, 16)
        mp3 = os.path.join(tmp, "tone.mp3")
        run("lame", "--quiet", "-b", "128", "--noreplaygain", cd, mp3)

        tides = os.path.join(out, "Harbour Band", "Two Tides")
        os.makedirs(tides)
        for title, track, disc in (("Ebb", "1/12", "1/2"), ("Flow", "2/12", "1/2"), ("Rise", "1/12", "2/2"),
                                   ("Song", "7/12", "2/2")):
            path = os.path.join(tides, f"{disc[0]}-{track.split('/')[0]} {title}.flac")
            tone(path, 96000, 2, 24)
            flac_tags(path, {"TITLE": title, "ARTIST": "Harbour Band", "ALBUMARTIST": "Harbour Band",
                             "ALBUM": "Two Tides", "TRACKNUMBER": track, "DISCNUMBER": disc, "DATE": "2020",
                             "GENRE": "Folk"})

        duets = os.path.join(out, "Duo Nine", "Duets")
        os.makedirs(duets)
        for title, track, artist in (("Call", "1", "Ana Ruiz"), ("Answer", "2", "Leo Park")):
            path = os.path.join(duets, f"{track} {title}.mp3")
            with open(mp3, "rb") as src, open(path, "wb") as dst:
                dst.write(src.read())
            f = MP3(path)
            f.add_tags()
            for frame in id3_frames({"title": title, "artist": artist, "albumartist": "Duo Nine", "album": "Duets",
                                     "track": track, "date": "2021", "genre": "Pop"}):
                f.tags.add(frame)
            f.save()

        solo = os.path.join(out, "Leo Park", "Solo Hours")
        os.makedirs(solo)
        wav = os.path.join(solo, "1 Alone.wav")
        tone(wav, 44100, 2, 16)
        f = WAVE(wav)
        f.add_tags()
        for frame in id3_frames({"title": "Alone", "artist": "Leo Park", "albumartist": "Leo Park",
                                 "album": "Solo Hours", "track": "1", "date": "2022", "genre": "Jazz"}):
            f.tags.add(frame)
        f.save()
        surround = os.path.join(solo, "2 Surround.flac")
        tone(surround, 48000, 6, 24)
        flac_tags(surround, {"TITLE": "Surround", "ARTIST": "Leo Park", "ALBUMARTIST": "Leo Park",
                             "ALBUM": "Solo Hours", "TRACKNUMBER": "2", "DATE": "2022", "GENRE": "Jazz"})


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    main(sys.argv[1])
