#!/usr/bin/env bash
# Renders every SVG here to the PNG beside it, at the SVG's own size. Run it
# after changing a picture and commit both files.
set -euo pipefail
cd "$(dirname "$0")"
for s in *.svg; do
  rsvg-convert "$s" -o "${s%.svg}.png"
done
