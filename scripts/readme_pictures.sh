#!/usr/bin/env bash
# Draws the README's pictures into docs/: the processes and threads
# (docs/processes.dot) and the level-4 states (docs/handshake.dot) with
# graphviz, and the chart of one real exchange with a loss (docs/exchange.*)
# against time, with its page, by tools/brel_chart.py and rsvg-convert. The
# exchange is the level-2, 20 % loss, 1 s programs that the tests build, on
# six lines: the sixth message loses its
# first copy and then its acknowledgement. The run goes through the chart
# test (tests/chart/chart_test.py level2), so the chart drawn is the one whose
# arcs that test checks; then it runs once more with its lines stamped and
# the same rows.
#
# Usage: scripts/readme_pictures.sh   (as root: the run binds the fixed UDP
#                                      ports in a network namespace of its own)
#        BREL_BUILD_DIR=dir scripts/readme_pictures.sh
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BREL_BUILD_DIR:-build}

for tool in dot rsvg-convert python3 unshare; do
  command -v "$tool" >/dev/null || {
    echo "$tool is missing (as root: apt-get install -y graphviz librsvg2-bin python3)" >&2
    exit 1
  }
done

for picture in processes handshake; do
  dot -Tsvg "docs/$picture.dot" -o "docs/$picture.svg"
  dot -Tpng "docs/$picture.dot" -o "docs/$picture.png"
done

cmake -S . -B "$build" >/dev/null
cmake --build "$build" -j --target client_e2e_v2_loss20 server_e2e_v2_loss20 >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
unshare -n sh -c 'ip link set lo up && exec "$@"' sh \
  python3 tests/chart/chart_test.py level2 --tool tools/brel_chart.py \
  --client "$build/bin/e2e_v2_loss20/client" \
  --server "$build/bin/e2e_v2_loss20/server" --work "$work"
# The same run again with its lines stamped, for the chart against time;
# its rows must be the ones the test checked.
unshare -n sh -c 'ip link set lo up && exec "$@"' sh python3 - \
  "$build/bin/e2e_v2_loss20/client" "$build/bin/e2e_v2_loss20/server" \
  "$work" <<'PYTHON'
import sys
sys.path.insert(0, "tests/chart")
import chart_test
client, server, work = sys.argv[1:4]
c, s, _, _ = chart_test.stamped_run(client, server, chart_test.SIX_LINES,
                                    work, "stamped")
if chart_test.events("tools/brel_chart.py", c, s) != chart_test.LEVEL2_ROWS:
    sys.exit("the stamped run is not the six lines' exchange")
PYTHON
rm -f docs/exchange.msc
python3 tools/brel_chart.py "$work/stamped/client.stamped.log" \
  "$work/stamped/server.stamped.log" -o docs/exchange --timeout 1 \
  --title "level 2, 20 % loss, 1 s: six lines, the sixth through two losses"
echo "drawn: docs/processes.{svg,png} docs/handshake.{svg,png} docs/exchange.{svg,png,html}"
