#!/usr/bin/env bash
# Makes the folder tree of the folder-browsing and playlist tests:
#
#     make_folder_tree.sh OUT_DIR
#
# FLAC files (a 0.2 s tone by sox, encoded by flac, tagged by metaflac) in
# the media folders "Alpha", "Beta" and "80s Hits", with what a real music
# folder holds besides: a hidden file and a hidden folder, "@eaDir", an empty
# folder, a folder holding only a text file, a symlink to a folder, a symlink
# to a FLAC file and a WAV file. "Outside" holds files that no media folder
# holds. Symlinks are relative, so a copy of the tree keeps them.
set -euo pipefail
out="$1"
mkdir -p "$out"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

sox -R -D -n -r 44100 -c 2 -b 16 "$work/tone.wav" synth 0.2 sine 440
flac -s -f -o "$work/tone.flac" "$work/tone.wav"

# flac_file PATH [TAG=VALUE]...
flac_file() {
  local path="$out/$1"
  shift
  mkdir -p "$(dirname "$path")"
  cp "$work/tone.flac" "$path"
  local tag
  for tag in "$@"; do
    metaflac "--set-tag=$tag" "$path"
  done
}

flac_file "Alpha/01 Intro.flac" "TITLE=Intro" "ARTIST=Ann Arbor" "ALBUM=Opening" "TRACKNUMBER=1" "DATE=2001" \
  "DISCNUMBER=1" "DISCTOTAL=2"
flac_file "Alpha/02 Song.One.flac" "TITLE=Song One" "ARTIST=Ann Arbor" "ALBUM=Opening" "TRACKNUMBER=2"
flac_file "Alpha/10 Outro.flac" "TITLE=Outro" "TRACKNUMBER=10"
flac_file "Alpha/.secret.flac" "TITLE=Secret"
flac_file "Alpha/.hidden/x.flac" "TITLE=Hidden"
flac_file "Alpha/@eaDir/x.flac" "TITLE=Thumbnail"
flac_file "Alpha/alpha minor/a.flac" "TITLE=A Minor"
flac_file "Alpha/Disc 2/03 Deep.flac" "TITLE=Deep"
flac_file "Beta/b.flac" "TITLE=B"
flac_file "80s Hits/c.flac" "TITLE=C"
flac_file "Outside/far.flac" "TITLE=Far Away" "ARTIST=Distant Band" "ALBUM=Elsewhere" "TRACKNUMBER=4" "DATE=1999" \
  "GENRE=Ambient"
flac_file "Outside/untagged.flac"
cp "$work/tone.wav" "$out/Alpha/raw.wav"
mkdir -p "$out/Alpha/Empty" "$out/Alpha/Only Text"
echo "liner notes" > "$out/Alpha/Only Text/notes.txt"
echo "liner notes" > "$out/Alpha/notes.txt"
echo "liner notes" > "$out/Outside/notes.txt"
ln -s "01 Intro.flac" "$out/Alpha/link.flac"
ln -s "../Beta" "$out/Alpha/Linked"
