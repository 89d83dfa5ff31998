#!/usr/bin/env python3
"""Players that pause: finds the FLAC of the library on the server at
127.0.0.1:26125 by a ContentDirectory Search, then GETs it and its WAV
conversion at once, each with a small receive buffer: takes the first 1 MB,
takes nothing for the pause, then reads to the end. Prints one line per
resource: the bytes received against Content-Length and whether they are the
expected bytes (the FLAC file; the WAV's samples against the raw PCM file).
usage: paused_stream_client.py <flac file> <raw pcm file> <pause seconds>"""
import html
import re
import socket
import sys
import threading
import time
import urllib.request

HOST, PORT = "127.0.0.1", 26125


def search():
    description = urllib.request.urlopen(f"http://{HOST}:{PORT}/DeviceDescription.xml").read().decode()
    control = re.search(r"<controlURL>([^<]*/ContentDirectory/control\.xml)</controlURL>", description).group(1)
    body = ('<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" '
            's:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body>'
            '<u:Search xmlns:u="urn:schemas-upnp-org:service:ContentDirectory:1"><ContainerID>0</ContainerID>'
            '<SearchCriteria>upnp:class derivedfrom "object.item.audioItem"</SearchCriteria><Filter>*</Filter>'
            '<StartingIndex>0</StartingIndex><RequestedCount>0</RequestedCount><SortCriteria></SortCriteria>'
            '</u:Search></s:Body></s:Envelope>')
    request = urllib.request.Request(f"http://{HOST}:{PORT}{control}", data=body.encode(), headers={
        "Content-Type": 'text/xml; charset="utf-8"',
        "SOAPACTION": '"urn:schemas-upnp-org:service:ContentDirectory:1#Search"'})
    answer = urllib.request.urlopen(request).read().decode()
    result = html.unescape(re.search(r"<Result>(.*)</Result>", answer, re.S).group(1))
    urls = [html.unescape(u) for u in re.findall(r"<res[^>]*>([^<]*)</res>", result)]
    flac = next(u for u in urls if u.endswith(".flac") and ".forced." not in u)
    wave = next(u for u in urls if u.endswith(".forced.wav"))
    return flac[flac.index("/content/"):], wave[wave.index("/content/"):]


def paused_get(path, pause, out):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16384)
    s.connect((HOST, PORT))
    s.sendall(f"GET {path} HTTP/1.1\r\nHost: {HOST}:{PORT}\r\nConnection: close\r\n\r\n".encode())
    data = b""
    while b"\r\n\r\n" not in data:
        data += s.recv(65536)
    head, _, body = data.partition(b"\r\n\r\n")
    length = int(re.search(rb"(?i)\r\ncontent-length:\s*(\d+)", head).group(1))
    chunks = [body]
    got = len(body)
    while got < min(length, 1 << 20):
        chunk = s.recv(65536)
        if not chunk:
            break
        chunks.append(chunk)
        got += len(chunk)
    time.sleep(pause)
    s.settimeout(120)
    while got < length:
        try:
            chunk = s.recv(1 << 20)
        except socket.timeout:
            break
        if not chunk:
            break
        chunks.append(chunk)
        got += len(chunk)
    s.close()
    out[path] = (length, b"".join(chunks))


def main():
    flac_file, pcm_file, pause = sys.argv[1], sys.argv[2], float(sys.argv[3])
    flac, wave = search()
    results = {}
    threads = [threading.Thread(target=paused_get, args=(p, pause, results)) for p in (flac, wave)]
    start = time.monotonic()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    elapsed = time.monotonic() - start
    flac_bytes = open(flac_file, "rb").read()
    pcm_bytes = open(pcm_file, "rb").read()
    for name, path, check in (("flac", flac, lambda b: b == flac_bytes), ("wav", wave, lambda b: b[44:] == pcm_bytes)):
        length, body = results[path]
        print(f"{name}: pause {pause:.0f} s, {len(body)} of {length} bytes, "
              f"{'intact' if len(body) == length and check(body) else 'CUT OR WRONG'} ({elapsed:.0f} s in all)")


if __name__ == "__main__":
    main()
