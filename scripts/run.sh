#!/usr/bin/env bash
# The project's main job: installs what is missing, builds, starts the local
# cloud service (devcloud, 127.0.0.1:9876) and runs the daemon against it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j "$(nproc)"

# devcloud keeps its state in DEVCLOUD_DATA; the demo user's password is
# DEVCLOUD_PASSWORD, else one made up on the first run and kept there.
data="${DEVCLOUD_DATA:-$HOME/.mivo-devcloud}"
mkdir -p "$data" && chmod 700 "$data"
user="${DEVCLOUD_USER:-demo}"
if [ -z "${DEVCLOUD_PASSWORD:-}" ]; then
  [ -s "$data/demo-password" ] || (umask 077; head -c 12 /dev/urandom | base64 | tr '+/' '-_' > "$data/demo-password")
  DEVCLOUD_PASSWORD="$(cat "$data/demo-password")"
fi
build/devcloud/devcloud -q -d "$data" -u "$user:$DEVCLOUD_PASSWORD" &
cloud=$!
trap 'kill "$cloud" 2>/dev/null || true' EXIT
for _ in $(seq 50); do
  (exec 3<>/dev/tcp/127.0.0.1/9876) 2>/dev/null && break
  kill -0 "$cloud" 2>/dev/null || { echo "devcloud did not start" >&2; exit 1; }
  sleep 0.1
done
echo "devcloud on http://127.0.0.1:9876 - sign in as \"$user\" with password \"$DEVCLOUD_PASSWORD\""
# The daemon, then the stand-in for the client's link wizard: sign in and
# start syncing MIVO_SYNC_DIR (default ~/Mivo). A daemon that already holds
# a token resumes its folder by itself; the link then answers "sync started
# already". Ctrl-C stops both.
build/daemon/mivod -l "$@" &
daemon=$!
trap 'kill "$daemon" 2>/dev/null; wait "$daemon" 2>/dev/null; kill "$cloud" 2>/dev/null || true' EXIT
for _ in $(seq 100); do
  build/tools/mivo-frame 0x1003 >/dev/null 2>&1 && break
  kill -0 "$daemon" 2>/dev/null || { echo "mivod did not start" >&2; exit 1; }
  sleep 0.1
done
folder="${MIVO_SYNC_DIR:-$HOME/Mivo}"
MIVO_PASSWORD="$DEVCLOUD_PASSWORD" build/tools/mivo-link "$user" "$folder" || true
echo "syncing $folder with devcloud; Ctrl-C to stop"
wait "$daemon"
