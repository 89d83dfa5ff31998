#!/usr/bin/env bash
# Makes the reference files of the codec self-test and benchmark from one
# generated PCM source: the vectors in every format Debian has an encoder for,
# their manifests ("numSamples", "lenMS" and, for lossless formats, "md5" of
# the decoded 16-bit little-endian PCM), the two pictures the tag test embeds
# and the benchmark files. It also writes "digests.txt" (one line per file:
# SHA-256, size, name), from which the build makes the table of files the
# self-test may fetch.
#
# Usage: make-test-vectors.sh <output folder> <DSF maker> [<C++ table file>]
#   The DSF maker is the build's make-test-dsf (arguments: path, DSD rate,
#   seconds, channels). With a table file the digests are also written as C++
#   initialiser lines {"name", size, "sha256"}.
#
# HE-AAC, Musepack SV7 and Monkey's Audio have no encoder in Debian: their
# rows of the self-test have no vector.
set -euo pipefail

out="$1"
dsf="$2"
table="${3:-}"

rate=48000
seconds=1
frames=$((rate * seconds))

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$out"
rm -f "$out"/*.temp

src="$work/source.wav"
# Two tones and a little noise, 16-bit stereo; the dither-free output keeps
# the source the same on every run.
sox -R -n -r "$rate" -b 16 -c 2 "$src" synth "$seconds" sine 440 sine 1000 remix 1v0.45,2v0.05 2v0.45,1v0.05
raw_md5="$(sox -R "$src" -t s16 -L - | md5sum | cut -d' ' -f1 | tr 'a-f' 'A-F')"
len_ms=$((frames * 1000 / rate))

manifest() { # name numSamples lenMS [md5]
    local base="${1%.*}"
    {
        printf 'numSamples:%s\n' "$2"
        printf 'lenMS:%s\n' "$3"
        if [ -n "${4:-}" ]; then printf 'md5:%s\n' "$4"; fi
    } >"$out/$base.txt"
}

ffenc() { # output, codec options...
    local target="$1"
    shift
    ffmpeg -nostdin -loglevel error -y -i "$src" -map_metadata -1 -fflags +bitexact -flags:a +bitexact "$@" "$target"
}

# Lossless: the decoded PCM is the source's.
flac -s -f -o "$out/FLAC.flac" "$src"
wavpack -q -y "$src" -o "$out/WavPack.wv"
ffenc "$out/ALAC.m4a" -c:a alac
cp "$src" "$out/Wave.wav"
ffenc "$out/Wave64.w64" -c:a pcm_s16le -f w64
ffenc "$out/AIFF.aiff" -c:a pcm_s16be -f aiff
for name in FLAC.flac WavPack.wv ALAC.m4a Wave.wav Wave64.w64 AIFF.aiff; do
    manifest "$name" "$frames" "$len_ms" "$raw_md5"
done

# Lossy formats that record their delay and padding decode to the source's
# length.
lame --quiet -b 192 --cbr "$src" "$out/MP3.mp3"
oggenc -Q --serial 1 -o "$out/Vorbis.ogg" "$src"
opusenc --quiet --serial 1 "$src" "$out/Opus.opus"
ffenc "$out/AAC.m4a" -c:a aac -b:a 192k
mpcenc --silent --overwrite "$src" "$out/Musepack-SV8.mpc"
for name in MP3.mp3 Vorbis.ogg Opus.opus AAC.m4a Musepack-SV8.mpc; do
    manifest "$name" "$frames" "$len_ms"
done

# ADTS keeps no gapless data: the count is what a decode gives.
ffenc "$out/AAC-ADTS.aac" -c:a aac -b:a 192k -f adts
adts_bytes="$(ffmpeg -nostdin -loglevel error -i "$out/AAC-ADTS.aac" -f s16le -c:a pcm_s16le - | wc -c)"
adts_frames=$((adts_bytes / 4))
manifest "AAC-ADTS.aac" "$adts_frames" "$(((adts_frames * 1000 + rate / 2) / rate))"

# DSD: the decoder delivers PCM at 176400 Hz, one frame per 16 DSD64 samples
# (128 at DSD512).
"$dsf" "$out/DSD.dsf" 2822400 1 2
manifest "DSD.dsf" 176400 1000
"$dsf" "$out/DSD512.dsf" 22579200 0.25 2
manifest "DSD512.dsf" 44100 250

# The pictures the tag test embeds.
ffmpeg -nostdin -loglevel error -y -f lavfi -i "color=c=0x3060a0:s=64x48" -frames:v 1 -fflags +bitexact "$out/JPEG.jpeg"
ffmpeg -nostdin -loglevel error -y -f lavfi -i "color=c=0xa06030:s=48x64" -frames:v 1 -fflags +bitexact "$out/PNG.png"

# The benchmark files.
flac -s -f -o "$out/fear.flac" "$src"
lame --quiet -b 192 --cbr "$src" "$out/fear.mp3"
ffenc "$out/fear-aac.m4a" -c:a aac -b:a 192k

(
    cd "$out"
    for file in *; do
        case "$file" in digests.txt | *.temp) continue ;; esac
        printf '%s %s %s\n' "$(sha256sum "$file" | cut -d' ' -f1)" "$(stat -c %s "$file")" "$file"
    done
) >"$out/digests.txt"

if [ -n "$table" ]; then
    mkdir -p "$(dirname "$table")"
    while read -r digest size name; do
        printf '{"%s", %s, "%s"},\n' "$name" "$size" "$digest"
    done <"$out/digests.txt" >"$table.new"
    mv "$table.new" "$table"
fi
