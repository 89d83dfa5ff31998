#!/usr/bin/python3
"""Makes audio files whose tags are far larger than any real file's.

    make_huge_tag_files.py [NAME...] OUT_DIR

Makes the named files in OUT_DIR (all of them when none is named):
- "title16m.mp3": an ID3v2.4 TIT2 frame of 16 MiB of text ("€" again and
  again, three bytes each in UTF-8);
- "title16m.flac": a Vorbis comment TITLE of nearly as much (a FLAC metadata
  block holds less than 16 MiB);
- "artists100k.flac": 100,000 ARTIST comments "Artist 000000" to
  "Artist 099999";
- "title250m.mp3": an ID3v2.4 TIT2 frame of 250 MiB of "a", near the most an
  ID3v2 tag can hold: reading it as text takes more memory than the tag
  reader may hold (for the benchmark; the tests, which run without that
  ceiling, leave it out);
- "bomb60k.flac": a front cover whose PNG header states 60,000 by 60,000
  pixels, then a real 2 by 2 PNG back cover ("back.png" beside it holds the
  same bytes);
- "pictures80m.flac": six pictures described "picture 1" to "picture 6":
  five of 15 MiB (a 2 by 2 PNG with a private chunk of zeros) of the kinds
  front cover, back cover, leaflet page, media and lead artist, then one of
  1 KiB of kind "Other"; "pictures80m-<n>.png" beside it hold their bytes.
Each holds one second of silence (44.1 kHz, 16 bit, stereo).
"""
import os
import struct
import subprocess
import sys
import zlib

from mutagen.flac import FLAC, Picture
from mutagen.id3 import ID3, TIT2

HUGE = "\u20ac" * (16 * 1024 * 1024 // 3)


def silence(path):
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "anullsrc=r=44100:cl=stereo", "-t", "1",
                    path], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def png(width, height, filler=0):
    """An 8-bit RGB PNG that states width by height pixels; its image data
    holds two grey rows of two pixels (the whole picture at 2 by 2), and
    filler bytes of zeros in a private chunk make it that much longer."""
    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    rows = b"".join(b"\x00" + b"\x80" * 6 for _ in range(2))
    data = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header)
    if filler:
        data += chunk(b"juNK", bytes(filler))
    return data + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b"")


def flac_picture(kind, data):
    p = Picture()
    p.type = kind
    p.mime = "image/png"
    p.data = data
    return p


def title16m_mp3(out):
    path = os.path.join(out, "title16m.mp3")
    silence(path)
    tags = ID3()
    tags.add(TIT2(encoding=3, text=[HUGE]))
    tags.save(path, v2_version=4)


def title250m_mp3(out):
    path = os.path.join(out, "title250m.mp3")
    silence(path)
    tags = ID3()
    tags.add(TIT2(encoding=3, text=["a" * (250 * 1024 * 1024)]))
    tags.save(path, v2_version=4)


def title16m_flac(out):
    path = os.path.join(out, "title16m.flac")
    silence(path)
    f = FLAC(path)
    f["TITLE"] = HUGE[:(16 * 1024 * 1024 - 4096) // 3]
    f.save()


def artists100k_flac(out):
    path = os.path.join(out, "artists100k.flac")
    silence(path)
    f = FLAC(path)
    f["TITLE"] = "Many artists"
    f["ARTIST"] = ["Artist %06d" % i for i in range(100000)]
    f.save()


def bomb60k_flac(out):
    path = os.path.join(out, "bomb60k.flac")
    silence(path)
    back = png(2, 2)
    with open(os.path.join(out, "back.png"), "wb") as f:
        f.write(back)
    f = FLAC(path)
    f["TITLE"] = "Picture bomb"
    f.add_picture(flac_picture(3, png(60000, 60000)))
    f.add_picture(flac_picture(4, back))
    f.save()


def pictures80m_flac(out):
    path = os.path.join(out, "pictures80m.flac")
    silence(path)
    f = FLAC(path)
    f["TITLE"] = "Large pictures"
    kinds = [3, 4, 5, 6, 7, 0]
    for n, kind in enumerate(kinds, 1):
        data = png(2, 2, 1024 if kind == 0 else 15 * 1024 * 1024 + n)
        picture = flac_picture(kind, data)
        picture.desc = "picture %d" % n
        f.add_picture(picture)
        with open(os.path.join(out, "pictures80m-%d.png" % n), "wb") as out_file:
            out_file.write(data)
    f.save()


MAKERS = {
    "title16m.mp3": title16m_mp3,
    "title16m.flac": title16m_flac,
    "title250m.mp3": title250m_mp3,
    "artists100k.flac": artists100k_flac,
    "bomb60k.flac": bomb60k_flac,
    "pictures80m.flac": pictures80m_flac,
}


def main():
    out = sys.argv[-1]
    names = sys.argv[1:-1] or list(MAKERS)
    os.makedirs(out, exist_ok=True)
    for name in names:
        MAKERS[name](out)


if __name__ == "__main__":
    main()
