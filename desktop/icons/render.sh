#!/usr/bin/env bash
# Renders the application icons from icon.svg; the results are committed, so
# building needs none of these tools. Run after changing icon.svg:
#   desktop/icons/render.sh
# rsvg-convert (librsvg2-bin), png2icns (icnsutils), convert (imagemagick).
set -euo pipefail
cd "$(dirname "$0")"
for size in 16 32 48 128 256; do
  rsvg-convert -w $size -h $size icon.svg -o "$size.tmp.png"
done
mv 32.tmp.png 32x32.png
mv 128.tmp.png 128x128.png
mv 256.tmp.png 128x128@2x.png
png2icns icon.icns 32x32.png 128x128.png 128x128@2x.png >/dev/null
convert 16.tmp.png 32x32.png 48.tmp.png 128x128@2x.png icon.ico
rm -f ./*.tmp.png
