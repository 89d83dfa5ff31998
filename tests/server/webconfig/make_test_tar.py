#!/usr/bin/python3
"""Writes a tar archive of one kind for the images page's restore tests.

usage: make_test_tar.py <kind> <archive> [<outside folder>]

Kinds: "traversal" (names that lead out of the folder), "links" (symbolic
and hard links, a FIFO, a device), "pax" (a pax header before a file),
"many" (10,001 entries), "badsum" (the second header's checksum wrong),
"cut" (the second file's body cut short). Every kind also holds "ok.jpg".
"""

import io
import sys
import tarfile


def add_file(archive, name, data=b"image bytes"):
    info = tarfile.TarInfo(name)
    info.size = len(data)
    archive.addfile(info, io.BytesIO(data))


def add_special(archive, name, kind, target=""):
    info = tarfile.TarInfo(name)
    info.type = kind
    info.linkname = target
    archive.addfile(info)


def write(path, build, format=tarfile.USTAR_FORMAT):
    with tarfile.open(path, "w", format=format) as archive:
        build(archive)


def main():
    kind, path = sys.argv[1], sys.argv[2]
    outside = sys.argv[3] if len(sys.argv) > 3 else "/tmp"
    if kind == "traversal":
        def build(archive):
            add_file(archive, "ok.jpg")
            for name in ("../../evil.jpg", "/abs.jpg", "..\\..\\back.jpg", "a/../../up.jpg", "C:\\drive.jpg",
                         "c:/drive2.jpg"):
                add_file(archive, name)
        write(path, build)
    elif kind == "links":
        def build(archive):
            add_file(archive, "ok.jpg")
            add_special(archive, "etc", tarfile.SYMTYPE, "/etc")
            add_special(archive, "out", tarfile.SYMTYPE, outside)
            add_file(archive, "out/through-link.jpg")
            add_special(archive, "hard.jpg", tarfile.LNKTYPE, "ok.jpg")
            add_special(archive, "fifo.jpg", tarfile.FIFOTYPE)
            add_special(archive, "char.jpg", tarfile.CHRTYPE)
        write(path, build)
    elif kind == "pax":
        def build(archive):
            info = tarfile.TarInfo("ok.jpg")
            info.size = 3
            info.pax_headers = {"comment": "a pax header comes first"}
            archive.addfile(info, io.BytesIO(b"abc"))
        write(path, build, tarfile.PAX_FORMAT)
    elif kind == "many":
        def build(archive):
            add_file(archive, "ok.jpg")
            for i in range(10000):
                add_file(archive, "f%05d.png" % i, b"x")
        write(path, build)
    elif kind in ("badsum", "cut"):
        def build(archive):
            add_file(archive, "ok.jpg")
            add_file(archive, "second.jpg", b"y" * 2000)
        write(path, build)
        with open(path, "r+b") as f:
            data = bytearray(f.read())
            if kind == "badsum":
                data[1024 + 148:1024 + 156] = b"0000000\0"
            else:
                data = data[:1024 + 512 + 1000]
            f.seek(0)
            f.truncate()
            f.write(data)
    else:
        raise SystemExit("unknown kind " + kind)


if __name__ == "__main__":
    main()
