#!/usr/bin/env bash
# Checks that dependencies point one way. The folders of the top-level
# CMakeLists.txt (TUNDO_FOLDERS) are listed lowest layer first; a source file
# of one folder may include headers of its own folder and of folders listed
# before it, never of a folder listed after it, and never another folder's
# internal/ headers. Tests, benchmarks and fuzz targets are not checked.
# Every listed folder also has its row in the layout table of README.md (the
# first table after "## Layout"), whose first cell names the folder as
# `folder/`; a `<name>` in that cell stands for any one folder name.
#
# Usage: scripts/check-layers.sh [tree]   (default: the repository holding this script)
# Prints one line per wrong include and per folder without its row, and exits
# 1 when there is any.
set -euo pipefail
tree="${1:-$(cd "$(dirname "$0")/.." && pwd)}"
cd "$tree"

# The folder list, in order.
mapfile -t folders < <(awk '
  /^set\(TUNDO_FOLDERS/ { inside = 1; sub(/^set\(TUNDO_FOLDERS/, "") }
  inside {
    line = $0
    done = sub(/\).*/, "", line)
    n = split(line, words, /[ \t]+/)
    for (i = 1; i <= n; ++i) if (words[i] != "") print words[i]
    if (done) exit
  }' CMakeLists.txt)
if [ "${#folders[@]}" -eq 0 ]; then
  echo "check-layers: no TUNDO_FOLDERS list in $tree/CMakeLists.txt" >&2
  exit 2
fi

bad=0

# The first cells of the layout table's rows, then one line per listed folder
# that none of them names.
if [ -f README.md ]; then
  awk -v list="${folders[*]}" '
    /^## Layout/ { section = 1; next }
    section && /^\|/ { table = 1 }
    table && !/^\|/ { exit }
    table {
      cell = $0
      sub(/^\|[ \t]*/, "", cell); sub(/[ \t]*\|.*$/, "", cell)
      if (cell !~ /^`[^`]*`$/) next
      cell = substr(cell, 2, length(cell) - 2)
      # The cell as an anchored pattern: regex characters escaped, <name> any one folder name.
      gsub(/[.+*?()\[\]{}^$\\]/, "\\\\&", cell)
      gsub(/<[^>]*>/, "[^/]+", cell)
      rows[++count] = "^" cell "$"
    }
    END {
      n = split(list, order, " ")
      missing = 0
      for (i = 1; i <= n; ++i) {
        found = 0
        for (r = 1; r <= count; ++r) if ((order[i] "/") ~ rows[r]) { found = 1; break }
        if (!found) {
          printf "README.md: the layout table has no row for %s/\n", order[i]
          missing = 1
        }
      }
      exit missing
    }' README.md || bad=1
else
  echo "README.md: missing, so no layout table lists the folders"
  bad=1
fi

existing=()
for folder in "${folders[@]}"; do
  [ -d "$folder" ] && existing+=("$folder")
done
if [ "${#existing[@]}" -eq 0 ]; then
  exit "$bad"
fi
# Every include line of every source file of the listed folders, as
# "file<TAB>line<TAB>included path", then one awk pass decides.
includes="$(find "${existing[@]}" -type f \( -name '*.h' -o -name '*.cpp' -o -name '*.c' \) -print0 | sort -zu |
  xargs -0 -r grep -Hn '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' || true)"
printf '%s\n' "$includes" |
  awk -v list="${folders[*]}" '
    BEGIN {
      count = split(list, order, " ")
      for (i = 1; i <= count; ++i) rank[order[i]] = i
      bad = 0
    }
    # The listed folder a path lies in: the longest listed prefix, or "".
    function folderOf(path,    best, i, f) {
      best = ""
      for (i = 1; i <= count; ++i) {
        f = order[i]
        if (index(path, f "/") == 1 && length(f) > length(best)) best = f
      }
      return best
    }
    {
      file = $0; sub(/:.*/, "", file)
      rest = substr($0, length(file) + 2)
      line = rest; sub(/:.*/, "", line)
      included = rest; sub(/^[^"]*"/, "", included); sub(/".*$/, "", included)
      own = folderOf(file)
      target = folderOf(included)
      if (target == "") {
        # Only paths into a listed folder name a library of ours.
        next
      }
      if (rank[target] > rank[own]) {
        printf "%s:%s: includes \"%s\" of %s, a layer above %s\n", file, line, included, target, own
        bad = 1
      } else if (target != own && index(included, target "/internal/") == 1) {
        printf "%s:%s: includes \"%s\", internal to %s\n", file, line, included, target
        bad = 1
      }
    }
    END { exit bad }' || bad=1
exit "$bad"
