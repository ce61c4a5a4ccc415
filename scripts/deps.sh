#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need.
# Idempotent: when everything is present it only runs dpkg-query and returns.
set -euo pipefail

PKGS=(
  build-essential cmake ninja-build pkg-config git
  libsqlite3-dev libcurl4-openssl-dev libssl-dev libjsoncpp-dev libcpp-httplib-dev
  libwxgtk3.2-dev libx11-dev libglib2.0-dev gettext
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-dev
  curl sqlite3
  xvfb xauth xdotool imagemagick dbus notification-daemon trayer
)

missing=()
for p in "${PKGS[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
