#!/usr/bin/env bash
# Draws the pictures in docs/: the processes and threads (docs/processes.dot)
# and the level-4 states (docs/handshake.dot) with graphviz; the chart of one
# real exchange with a loss (docs/exchange.*) against time, with its page;
# and every staged case of scripts/scenario.sh (docs/cases/NAME.*), each
# from a fresh run. Each chart's stamped traces are kept beside it
# (BASE.client.stamped.log, BASE.server.stamped.log): the chart test
# (tests/chart/pictures_test.py) draws every committed chart again from
# them and fails when a picture differs.
# The exchange is the level-2, 20 % loss, 1 s programs that the tests build,
# on six lines: the sixth message loses its first copy and then its
# acknowledgement. The run goes through the chart test (tests/chart/
# chart_test.py level2), so the chart drawn is the one whose arcs that test
# checks; then it runs once more with its lines stamped and the same rows.
#
# Usage: scripts/readme_pictures.sh   (as root: the runs bind the fixed UDP
#                                      ports in network namespaces of their own)
#        BREL_BUILD_DIR=dir scripts/readme_pictures.sh
#        scripts/readme_pictures.sh --redraw DIR
#            draws every chart from the traces in docs/ into DIR (DIR/exchange.*
#            and DIR/cases/NAME.*); runs nothing
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BREL_BUILD_DIR:-build}

# What each chart is drawn with. The cases are drawn as scripts/scenario.sh
# draws them: its time-out in the heading, the window levels from their
# first message.
exchange_args=(--timeout 1 --title
  "level 2, 20 % loss, 1 s: six lines, the sixth through two losses")
case_args() {
  echo --timeout 0.400
  [[ $1 -lt 5 ]] || echo --data-only
}

# Draws the chart BASE.* from BASE.{client,server}.stamped.log into OUT.*.
draw() {
  local base=$1 out=$2
  shift 2
  mkdir -p "$(dirname "$out")"
  python3 tools/brel_chart.py "$base.client.stamped.log" \
    "$base.server.stamped.log" -o "$out" "$@" >/dev/null
}

# Every case as NAME LEVEL, one a line.
cases() {
  scripts/scenario.sh --list | awk '{ print $1, $3 }'
}

redraw() {
  local dir=$1 name level
  draw docs/exchange "$dir/exchange" "${exchange_args[@]}"
  while read -r name level; do
    # shellcheck disable=SC2046  # one option a word
    draw "docs/cases/$name" "$dir/cases/$name" $(case_args "$level")
  done < <(cases)
}

if [[ ${1:-} == --redraw ]]; then
  [[ $# -eq 2 ]] || { echo "usage: $0 --redraw DIR" >&2; exit 2; }
  redraw "$2"
  exit 0
fi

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
targets=(client_e2e_v2_loss20 server_e2e_v2_loss20)
# The scenario command's programs, as its table names them (DIR/client,
# DIR/server: targets client_DIR, server_DIR).
while read -r _ _ _ _ client server; do
  targets+=("client_${client%/client}" "server_${server%/server}")
done < <(grep -v '^#' "$build/bin/scenario_builds")
cmake --build "$build" -j8 --target "${targets[@]}" >/dev/null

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
for side in client server; do
  cp "$work/stamped/$side.stamped.log" "docs/exchange.$side.stamped.log"
done

# Each case from a run of its own; the scenario command checks nothing, the
# chart test checks the kept traces against each case's events.
mkdir -p docs/cases
while read -r name level; do
  BREL_SCENARIO_PROGRAMS=$build/bin scripts/scenario.sh --case "$name" \
    --out "$work/cases/$name" --no-chart >/dev/null
  for side in client server; do
    cp "$work/cases/$name/$side.stamped.log" "docs/cases/$name.$side.stamped.log"
  done
done < <(cases)

rm -f docs/exchange.msc
redraw docs
echo "drawn: docs/processes.{svg,png} docs/handshake.{svg,png} docs/exchange.{svg,png,html}" \
  "docs/cases/*.{svg,png,html}, with their traces beside them"
