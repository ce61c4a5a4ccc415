#!/usr/bin/env bash
# Takes the README's pictures in docs/ again: runs the system GUI test, whose
# steps are saved under build/gui-shots/, and cuts each window out of its
# screenshot (the black desktop around it is trimmed away).
set -euo pipefail
cd "$(dirname "$0")/.."
./build/tests/gui/system_gui_test
shots=build/gui-shots/SystemGui.FirstRunSyncPauseResumePreferencesUpdateCheckAndQuit
for pair in 2-signin:first-run-signin 3-finish:first-run-finish 5-preferences:preferences; do
  # The top 80 rows hold the tray and its tooltip, not the window.
  convert "$shots-${pair%%:*}.png" -crop 1024x688+0+80 +repage -fuzz 1% -trim +repage "docs/${pair##*:}.png"
done
