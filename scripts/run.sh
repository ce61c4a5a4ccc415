#!/usr/bin/env bash
# The project's main job: installs what is missing, builds the programs it
# runs, starts the local cloud service (devcloud, 127.0.0.1:DEVCLOUD_PORT,
# default 9876) and runs the daemon against it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake -S . -B build -G Ninja >/dev/null
# Only what this script runs; scripts/test.sh builds the tests.
cmake --build build -j "$(nproc)" --target devcloud mivod mivo-link mivo-frame

port="${DEVCLOUD_PORT:-9876}"
if ! [[ "$port" =~ ^[0-9]+$ ]] || [ "$port" -lt 1 ] || [ "$port" -gt 65535 ]; then
  echo "DEVCLOUD_PORT must be a port number (1 to 65535), not \"$port\"" >&2
  exit 2
fi

# Everything this script started is stopped when it ends, however it ends
# (Ctrl-C, a failed step, the daemon ending by itself).
cloud=""
daemon=""
stop_all() {
  set +e
  if [ -n "$daemon" ] && kill -0 "$daemon" 2>/dev/null; then
    kill "$daemon" 2>/dev/null
    wait "$daemon" 2>/dev/null
  fi
  if [ -n "$cloud" ] && kill -0 "$cloud" 2>/dev/null; then
    kill "$cloud" 2>/dev/null
    wait "$cloud" 2>/dev/null
  fi
}
trap stop_all EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# devcloud keeps its state in DEVCLOUD_DATA; the demo user's password is
# DEVCLOUD_PASSWORD, else one made up on the first run and kept there. The
# password reaches devcloud through a file only this user can read, never
# its command line (which every local user sees).
data="${DEVCLOUD_DATA:-$HOME/.mivo-devcloud}"
mkdir -p "$data" && chmod 700 "$data"
user="${DEVCLOUD_USER:-demo}"
if [ -z "${DEVCLOUD_PASSWORD:-}" ]; then
  [ -s "$data/demo-password" ] || (umask 077; head -c 12 /dev/urandom | base64 | tr '+/' '-_' > "$data/demo-password")
  DEVCLOUD_PASSWORD="$(cat "$data/demo-password")"
fi
(umask 077; rm -f "$data/users"; printf '%s:%s\n' "$user" "$DEVCLOUD_PASSWORD" > "$data/users")
log="$data/devcloud.log"
(umask 077; : > "$log")
build/devcloud/devcloud -q -p "$port" -d "$data" -U "$data/users" > "$log" 2>&1 &
cloud=$!
# Ours is up when it says it serves; until then it may still fail to bind
# the port (another devcloud, or any other program, holds it).
until grep -q '^devcloud serving' "$log"; do
  if ! kill -0 "$cloud" 2>/dev/null; then
    cloud=""
    echo "devcloud did not start on 127.0.0.1:$port:" >&2
    sed 's/^/  /' "$log" >&2
    echo "Stop the program that holds the port, or choose another one: DEVCLOUD_PORT=9877 bash scripts/run.sh" >&2
    exit 1
  fi
  sleep 0.1
done
echo "devcloud on http://127.0.0.1:$port - sign in as \"$user\" with password \"$DEVCLOUD_PASSWORD\""
echo "  (its log: $log; what it holds: build/devcloud/devcloud -d $data -l $user)"

# The daemon, then the stand-in for the client's link wizard: sign in and
# start syncing MIVO_SYNC_DIR (default ~/Mivo). A daemon that already holds
# a token resumes its folder by itself; the link then answers "sync started
# already". A daemon already running would answer in place of ours, with its
# own service and folder: refuse to go on beside it.
if build/tools/mivo-frame 0x1003 >/dev/null 2>&1; then
  echo "another mivod is running for this user and answers on its socket; stop it first (build/tools/mivo-frame 0x8000)" >&2
  exit 1
fi
if [ "$port" = 9876 ]; then
  daemon_args=(-l)
else
  daemon_args=(-h 127.0.0.1 -p "$port" -a aio_local)
fi
build/daemon/mivod "${daemon_args[@]}" "$@" &
daemon=$!
until build/tools/mivo-frame 0x1003 >/dev/null 2>&1; do
  if ! kill -0 "$daemon" 2>/dev/null; then
    status=0
    wait "$daemon" || status=$?
    daemon=""
    case "$status" in
      253) echo "mivod did not start: another mivod holds its single-instance lock; stop it first" >&2 ;;
      254) echo "mivod did not start: it cannot create its lock in the runtime folder" >&2 ;;
      *) echo "mivod did not start (exit status $status)" >&2 ;;
    esac
    exit 1
  fi
  sleep 0.1
done
# The daemon that answers holds the single-instance lock: it must be ours.
if ! ls -l "/proc/$daemon/fd" 2>/dev/null | grep -q '/Mivo\.Engine\.Mutex$'; then
  echo "another mivod answers on the socket, not the one this script started; stop it first" >&2
  exit 1
fi
folder="${MIVO_SYNC_DIR:-$HOME/Mivo}"
MIVO_PASSWORD="$DEVCLOUD_PASSWORD" build/tools/mivo-link "$user" "$folder" || true
echo "syncing $folder with devcloud; Ctrl-C to stop"
echo "  (changes made on the service come down at the daemon's next poll, every 300 s)"
status=0
wait "$daemon" || status=$?
daemon=""
echo "mivod ended (exit status $status)"
exit "$status"
