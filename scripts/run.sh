#!/usr/bin/env bash
# The project's main job: installs what is missing, builds, and runs the daemon.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j "$(nproc)"
exec build/daemon/mivod -l "$@"
