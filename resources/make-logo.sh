#!/usr/bin/env bash
# Draws the Tundo logo, resources/logo.png: the web site's logo, the server's
# device icons and the default album art. Run by hand when the logo changes
# (needs ImageMagick); the PNG is committed, so builds do not need it.
#
# A rounded teal square with a white eighth note whose stem ends in a flag,
# on a transparent background (the corners): the icon code paints the
# background in the colour of the user's menus.
set -euo pipefail
out="$(cd "$(dirname "$0")" && pwd)/logo.png"
convert -size 256x256 xc:none \
  -fill '#1d6f86' -draw 'roundrectangle 8,8 247,247 44,44' \
  -fill '#2a9bb8' -draw 'roundrectangle 20,20 235,235 36,36' \
  -fill white \
  -draw 'ellipse 100,178 34,26 0,360' \
  -draw 'rectangle 122,58 138,180' \
  -draw 'polygon 138,58 190,92 190,118 138,88' \
  -strip -define png:exclude-chunks=date,time,tEXt,zTXt,iTXt \
  "PNG32:$out"
echo "wrote $out"
