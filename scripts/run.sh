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
build/daemon/mivod -l "$@"
