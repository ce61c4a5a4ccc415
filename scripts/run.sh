#!/usr/bin/env bash
# The project's main job: installs what is missing, builds the programs it
# runs, starts the local cloud service (devcloud, 127.0.0.1:DEVCLOUD_PORT,
# default 9876) and the tray client `mivo` against it, which starts the
# daemon itself. Without an X display (or with another port, which the
# client cannot name) it runs the daemon and links the folder without the
# client.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh

port="${DEVCLOUD_PORT:-9876}"
if ! [[ "$port" =~ ^[0-9]+$ ]] || [ "$port" -lt 1 ] || [ "$port" -gt 65535 ]; then
  echo "DEVCLOUD_PORT must be a port number (1 to 65535), not \"$port\"" >&2
  exit 2
fi
tray=""
if [ -z "${DISPLAY:-}" ]; then
  echo "no X display: running the daemon without the tray client"
elif [ "$port" != 9876 ]; then
  echo "the tray client reaches devcloud on port 9876 only (mivo -l): running the daemon without it"
else
  tray=1
fi

cmake -S . -B build -G Ninja >/dev/null
# Only what this script runs; scripts/test.sh builds the tests.
targets=(devcloud mivod mivo-link mivo-frame)
[ -n "$tray" ] && targets+=(mivo mivoupd)
cmake --build build -j "$(nproc)" --target "${targets[@]}"

# Everything this script started is stopped when it ends, however it ends
# (Ctrl-C, a failed step, the daemon ending by itself).
cloud=""
daemon=""
client=""
client_started=""
stop_all() {
  set +e
  if [ -n "$client" ] && kill -0 "$client" 2>/dev/null; then
    kill "$client" 2>/dev/null
    wait "$client" 2>/dev/null
  fi
  # The daemon the client started, if the client could not stop it.
  if [ -n "$client_started" ]; then build/client/ui/app/mivo -m quitengine >/dev/null 2>&1; fi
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
folder="${MIVO_SYNC_DIR:-$HOME/Mivo}"
if [ -n "$tray" ]; then
  # The tray client restarts the daemon with -l, and its link wizard signs
  # in and links a folder; closing it (Exit in its menu) ends the job.
  echo "starting the tray client; sign in to its link wizard as \"$user\" with password \"$DEVCLOUD_PASSWORD\""
  build/client/ui/app/mivo -l &
  client=$!
  client_started=1
  status=0
  wait "$client" || status=$?
  client=""
  echo "mivo ended (exit status $status)"
  exit "$status"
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
MIVO_PASSWORD="$DEVCLOUD_PASSWORD" build/tools/mivo-link "$user" "$folder" || true
echo "syncing $folder with devcloud; Ctrl-C to stop"
echo "  (changes made on the service come down at the daemon's next poll, every 300 s)"
status=0
wait "$daemon" || status=$?
daemon=""
echo "mivod ended (exit status $status)"
exit "$status"
