#!/usr/bin/python3
"""Makes the tagged audio files the tag reader's tests read.

    make_tagged_files.py OUT_DIR

Writes one second of a 440 Hz tone (44.1 kHz, 16 bit, stereo) as FLAC, MP3
with ID3v2.4 and with ID3v2.3, Ogg Vorbis, M4A (AAC), WAV with an ID3 chunk,
and a bare ID3v2.4 tag ("id3.tag") for the DSD files the test writes itself.
Every file carries the same tags in its own format's way and two pictures
(front and back cover), except WAV, which has one.
"""
import base64
import os
import subprocess
import sys

from mutagen.flac import FLAC, Picture
from mutagen.id3 import (APIC, COMM, ID3, POPM, TALB, TCMP, TCOM, TCON, TDRC, TIT2, TPE1, TPE2, TPE3, TPOS,
                         TRCK, TSO2, TSOA, TSOP, TSSE, TXXX, TYER)
from mutagen.mp4 import MP4, MP4Cover
from mutagen.oggvorbis import OggVorbis
from mutagen.wave import WAVE

FRONT = b"\xff\xd8\xff\xe0" + b"front cover bytes" * 3
BACK = b"\x89PNG\r\n\x1a\n" + b"back cover bytes" * 2


def run(*args):
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def flac_picture(kind, mime, desc, data):
    p = Picture()
    p.type = kind
    p.mime = mime
    p.desc = desc
    p.data = data
    return p


def xiph_tags(f):
    f["TITLE"] = "Opening Tune"
    f["ARTIST"] = ["Ann Example", "Bo Sample"]
    f["ALBUMARTIST"] = "The Examples"
    f["ALBUM"] = "First Light"
    f["GENRE"] = "Jazz"
    f["COMPOSER"] = "Cy Writer"
    f["CONDUCTOR"] = "Di Leader"
    f["STYLE"] = "Bebop"
    f["DATE"] = "2001-05-03"
    f["TRACKNUMBER"] = "3"
    f["TRACKTOTAL"] = "12"
    f["DISCNUMBER"] = "1"
    f["DISCTOTAL"] = "2"
    f["COMPILATION"] = "1"
    f["RATING"] = "87"
    f["REPLAYGAIN_TRACK_GAIN"] = "-6.50 dB"
    f["REPLAYGAIN_TRACK_PEAK"] = "0.988"
    f["ARTISTSORT"] = ["Example, Ann", "Sample, Bo"]
    f["ALBUMARTISTSORT"] = "Examples, The"
    f["MOOD"] = "Calm"


def id3_frames(tag, v24):
    tag.add(TIT2(encoding=3, text="Opening Tune"))
    tag.add(TPE1(encoding=3, text=["Ann Example", "Bo Sample"]))
    tag.add(TPE2(encoding=3, text="The Examples"))
    tag.add(TALB(encoding=3, text="First Light"))
    tag.add(TCON(encoding=3, text="Jazz"))
    tag.add(TCOM(encoding=3, text="Cy Writer"))
    tag.add(TPE3(encoding=3, text="Di Leader"))
    tag.add(TXXX(encoding=3, desc="STYLE", text="Bebop"))
    if v24:
        tag.add(TDRC(encoding=3, text="2001-05-03"))
    else:
        tag.add(TYER(encoding=1, text="2001"))
    tag.add(TRCK(encoding=3, text="3/12"))
    tag.add(TPOS(encoding=3, text="1/2"))
    tag.add(TCMP(encoding=3, text="1"))
    tag.add(POPM(email="listener@example.org", rating=196, count=3))
    tag.add(TXXX(encoding=3, desc="REPLAYGAIN_TRACK_GAIN", text="-6.50 dB"))
    tag.add(TXXX(encoding=3, desc="REPLAYGAIN_TRACK_PEAK", text="0.988"))
    tag.add(TSOP(encoding=3, text="Example, Ann"))
    tag.add(TSO2(encoding=3, text="Examples, The"))
    tag.add(TSOA(encoding=3, text="First Light"))
    tag.add(TSSE(encoding=3, text="Test Encoder 1.0"))
    tag.add(COMM(encoding=3, lang="eng", desc="", text="A comment"))
    tag.add(APIC(encoding=3, mime="image/jpeg", type=3, desc="Scan", data=FRONT))
    tag.add(APIC(encoding=3, mime="image/png", type=4, desc="", data=BACK))


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    src = os.path.join(out, "source.wav")
    run("sox", "-R", "-D", "-n", "-r", "44100", "-c", "2", "-b", "16", src, "synth", "1", "sine", "440")

    flac = os.path.join(out, "tune.flac")
    run("flac", "--silent", "-f", "-o", flac, src)
    f = FLAC(flac)
    xiph_tags(f)
    f.add_picture(flac_picture(3, "image/jpeg", "Scan", FRONT))
    f.add_picture(flac_picture(4, "image/png", "", BACK))
    f.save()

    for name, version in (("tune-v24.mp3", 4), ("tune-v23.mp3", 3)):
        mp3 = os.path.join(out, name)
        run("lame", "--quiet", "-b", "128", "--noreplaygain", src, mp3)
        tag = ID3()
        id3_frames(tag, version == 4)
        tag.save(mp3, v2_version=version)

    ogg = os.path.join(out, "tune.ogg")
    run("oggenc", "--quiet", "--serial", "1", "-q", "3", "-o", ogg, src)
    f = OggVorbis(ogg)
    xiph_tags(f)
    f["METADATA_BLOCK_PICTURE"] = [
        base64.b64encode(flac_picture(3, "image/jpeg", "Scan", FRONT).write()).decode("ascii"),
        base64.b64encode(flac_picture(4, "image/png", "", BACK).write()).decode("ascii"),
    ]
    f.save()

    m4a = os.path.join(out, "tune.m4a")
    run("ffmpeg", "-nostdin", "-v", "quiet", "-y", "-i", src, "-c:a", "aac", "-b:a", "128k", "-fflags", "+bitexact",
        "-map_metadata", "-1", m4a)
    f = MP4(m4a)
    f["\xa9nam"] = "Opening Tune"
    f["\xa9ART"] = ["Ann Example", "Bo Sample"]
    f["aART"] = "The Examples"
    f["\xa9alb"] = "First Light"
    f["\xa9gen"] = "Jazz"
    f["\xa9wrt"] = "Cy Writer"
    f["\xa9day"] = "2001-05-03"
    f["trkn"] = [(3, 12)]
    f["disk"] = [(1, 2)]
    f["cpil"] = True
    f["soar"] = "Example, Ann"
    f["\xa9too"] = "Test Encoder 1.0"
    f["----:com.apple.iTunes:CONDUCTOR"] = b"Di Leader"
    f["----:com.apple.iTunes:replaygain_track_gain"] = b"-6.50 dB"
    f["covr"] = [MP4Cover(FRONT, imageformat=MP4Cover.FORMAT_JPEG), MP4Cover(BACK, imageformat=MP4Cover.FORMAT_PNG)]
    f.save()

    wav = os.path.join(out, "tune.wav")
    run("sox", "-R", "-D", src, wav)
    f = WAVE(wav)
    f.add_tags()
    f.tags.add(TIT2(encoding=3, text="Opening Tune"))
    f.tags.add(TPE1(encoding=3, text=["Ann Example", "Bo Sample"]))
    f.tags.add(TRCK(encoding=3, text="7"))
    f.tags.add(APIC(encoding=3, mime="image/jpeg", type=3, desc="", data=FRONT))
    f.save()

    tag = ID3()
    tag.add(TIT2(encoding=3, text="Deep Tone"))
    tag.add(TPE1(encoding=3, text=["Ann Example", "Bo Sample"]))
    tag.add(TRCK(encoding=3, text="2/5"))
    tag.add(POPM(email="listener@example.org", rating=20, count=1))
    tag.add(APIC(encoding=3, mime="image/png", type=4, desc="Booklet", data=BACK))
    id3 = os.path.join(out, "id3.tag")
    open(id3, "wb").close()
    tag.save(id3, v2_version=4)
    os.remove(src)


if __name__ == "__main__":
    main()
