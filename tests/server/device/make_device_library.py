#!/usr/bin/python3
"""Makes the small music library the media server's end-to-end test scans.

    make_device_library.py OUT_DIR
    make_device_library.py --lengths OUT_DIR

Writes, with sox, flac and lame, and tags written by mutagen:
  Odd Titles/Odd Album/     six FLAC tracks whose titles hold &, <, ', the
                            bytes 0x01 and 0x1F, U+1F3B5, and one whose title
                            is not valid UTF-8
  Harbour Band/Two Tides/   four FLAC tracks on two discs
  Seven Band/Seven Songs/   seven FLAC tracks "Seven 1" to "Seven 7"
  Duo Nine/Duets/           one MP3 track
Every file is 0.3 s of a tone; the same run gives the same tags.

With --lengths, four untagged tracks of 1 s of a tone at 44.1 kHz stereo
whose converted streams are sized: a 16-bit and a 24-bit FLAC (sox), an MP3
(lame, with its gapless extension) and an M4A (FFmpeg's AAC encoder, with an
edit list).
"""
import os
import subprocess
import sys
import tempfile

from mutagen.flac import FLAC
from mutagen.id3 import ID3, TALB, TIT2, TPE1, TRCK


def run(*args):
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def tone(path, frequency):
    run("sox", "-R", "-D", "-n", "-r", "44100", "-c", "2", "-b", "16", path, "synth", "0.3", "sine",
        str(frequency))


def flac_track(folder, name, tags, frequency=440):
    path = os.path.join(folder, name + ".flac")
    tone(path, frequency)
    f = FLAC(path)
    for key, value in tags.items():
        f[key] = value
    f.save()
    return path


def main(out):
    odd = os.path.join(out, "Odd Titles", "Odd Album")
    os.makedirs(odd)
    titles = ["Odd & Ends", "Odd <b>tag</b>", "Odd 'quoted'", "Odd \x01 one", "Odd \x1f unit",
              "Odd \U0001F3B5 note", "Odd BADUTF8 bytes"]
    for number, title in enumerate(titles, 1):
        path = flac_track(odd, "%02d odd" % number, {"TITLE": title, "ARTIST": "Odd Titles", "ALBUM": "Odd Album",
                                                     "TRACKNUMBER": str(number)}, 300 + number * 20)
        if "BADUTF8" in title:
            # The same number of bytes, no longer valid UTF-8.
            data = open(path, "rb").read().replace(b"BADUTF8", b"\xff\xfe\xc3\x28\xa0\xa1\xe2")
            open(path, "wb").write(data)

    tides = os.path.join(out, "Harbour Band", "Two Tides")
    os.makedirs(tides)
    for title, track, disc in (("Ebb", "1", "1"), ("Flow", "2", "1"), ("Rise", "1", "2"), ("Song", "2", "2")):
        flac_track(tides, "%s-%s %s" % (disc, track, title),
                   {"TITLE": title, "ARTIST": "Harbour Band", "ALBUMARTIST": "Harbour Band", "ALBUM": "Two Tides",
                    "TRACKNUMBER": track, "DISCNUMBER": disc, "TOTALDISCS": "2", "DATE": "2019"})

    seven = os.path.join(out, "Seven Band", "Seven Songs")
    os.makedirs(seven)
    for number in range(1, 8):
        flac_track(seven, "%02d Seven %d" % (number, number),
                   {"TITLE": "Seven %d" % number, "ARTIST": "Seven Band", "ALBUM": "Seven Songs",
                    "TRACKNUMBER": str(number), "GENRE": "Pop", "DATE": "2021"}, 500 + number * 10)

    duets = os.path.join(out, "Duo Nine", "Duets")
    os.makedirs(duets)
    with tempfile.TemporaryDirectory() as tmp:
        wav = os.path.join(tmp, "tone.wav")
        tone(wav, 660)
        mp3 = os.path.join(duets, "01 Together.mp3")
        run("lame", "--quiet", "-b", "128", "--noreplaygain", wav, mp3)
    tags = ID3()
    for frame in (TIT2(encoding=3, text=["Together"]), TPE1(encoding=3, text=["Duo Nine"]),
                  TALB(encoding=3, text=["Duets"]), TRCK(encoding=3, text=["1"])):
        tags.add(frame)
    tags.save(mp3)
    return 0


def lengths(out):
    os.makedirs(out)
    run("sox", "-R", "-D", "-n", "-r", "44100", "-c", "2", "-b", "16", os.path.join(out, "flac16.flac"), "synth", "1",
        "sine", "440")
    run("sox", "-R", "-D", "-n", "-r", "44100", "-c", "2", "-b", "24", os.path.join(out, "flac24.flac"), "synth", "1",
        "sine", "550")
    with tempfile.TemporaryDirectory() as tmp:
        wav = os.path.join(tmp, "tone.wav")
        run("sox", "-R", "-D", "-n", "-r", "44100", "-c", "2", "-b", "16", wav, "synth", "1", "sine", "660")
        run("lame", "--quiet", "-b", "128", "--noreplaygain", wav, os.path.join(out, "lame.mp3"))
        run("ffmpeg", "-nostdin", "-v", "quiet", "-y", "-i", wav, "-c:a", "aac", "-b:a", "128k", "-fflags", "+bitexact",
            os.path.join(out, "aac.m4a"))
    return 0


if __name__ == "__main__":
    if sys.argv[1] == "--lengths":
        sys.exit(lengths(sys.argv[2]))
    sys.exit(main(sys.argv[1]))
