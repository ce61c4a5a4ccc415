#!/usr/bin/env bash
# Extracts the client's texts into mivo.pot and merges them into each
# language's .po (translate the new entries, then commit both files).
set -euo pipefail
cd "$(dirname "$0")/../.."
git ls-files 'client/ui/*.cpp' | grep -v '_test\.cpp$' |
  xgettext --files-from=- --keyword=_ --keyword=wxGetTranslation --keyword=wxTRANSLATE --language=C++ --from-code=UTF-8 \
    --no-location --sort-output --package-name=mivo -o client/lang/mivo.pot
for po in client/lang/*.po; do
  msgmerge --quiet --update --backup=none --no-location --sort-output "$po" client/lang/mivo.pot
done
