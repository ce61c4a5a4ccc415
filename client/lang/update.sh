#!/usr/bin/env bash
# Extracts the client's texts into mivo.pot and merges them into each
# language's .po (translate the new entries, then commit both files).
# With --check it changes nothing and fails when a text of the sources has
# no translation in a language's .po.
set -euo pipefail
cd "$(dirname "$0")/../.."
extract() {
  find client/ui -name '*.cpp' ! -name '*_test.cpp' | LC_ALL=C sort |
    xgettext --files-from=- --keyword=_ --keyword=wxGetTranslation --keyword=wxTRANSLATE --language=C++ \
      --from-code=UTF-8 --no-location --sort-output --package-name=mivo -o "$1"
}
if [[ "${1:-}" == --check ]]; then
  tmp=$(mktemp -d)
  trap 'rm -rf "$tmp"' EXIT
  extract "$tmp/mivo.pot"
  for po in client/lang/*.po; do
    msgcmp "$po" "$tmp/mivo.pot"
  done
  exit 0
fi
extract client/lang/mivo.pot
for po in client/lang/*.po; do
  msgmerge --quiet --update --backup=none --no-location --sort-output "$po" client/lang/mivo.pot
done
