#!/usr/bin/python3
"""Makes audio files whose tags are far larger than any real file's.

    make_huge_tag_files.py OUT_DIR

- "title16m.mp3": an ID3v2.4 TIT2 frame of 16 MiB of text ("€" again and
  again, three bytes each in UTF-8);
- "title16m.flac": a Vorbis comment TITLE of nearly as much (a FLAC metadata
  block holds less than 16 MiB);
- "artists100k.flac": 100,000 ARTIST comments "Artist 000000" to
  "Artist 099999".
Each holds one second of silence (44.1 kHz, 16 bit, stereo).
"""
import os
import subprocess
import sys

from mutagen.flac import FLAC
from mutagen.id3 import ID3, TIT2

HUGE = "\u20ac" * (16 * 1024 * 1024 // 3)


def silence(path):
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "anullsrc=r=44100:cl=stereo", "-t", "1",
                    path], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)

    mp3 = os.path.join(out, "title16m.mp3")
    silence(mp3)
    tags = ID3()
    tags.add(TIT2(encoding=3, text=[HUGE]))
    tags.save(mp3, v2_version=4)

    flac = os.path.join(out, "title16m.flac")
    silence(flac)
    f = FLAC(flac)
    f["TITLE"] = HUGE[:(16 * 1024 * 1024 - 4096) // 3]
    f.save()

    many = os.path.join(out, "artists100k.flac")
    silence(many)
    f = FLAC(many)
    f["TITLE"] = "Many artists"
    f["ARTIST"] = ["Artist %06d" % i for i in range(100000)]
    f.save()


if __name__ == "__main__":
    main()
