#!/usr/bin/env bash
# The demonstration in one command: builds the two programs, starts the
# server in the background, sends three lines through the client, keeps both
# traces in files, shows what the server received and draws the exchange as a
# sequence chart (build/demo/exchange.svg and .png, with mscgen). Each message
# takes at least the shipped 5 s wait, longer when a datagram is lost on the
# way: about 20 s in all on a fresh clone.
#
# Usage: scripts/demo.sh [--programs DIR] [LINE...]
#   builds into build/ (BREL_BUILD_DIR=dir: into dir) and sends LINE...
#   (three lines of its own by default); with --programs it builds nothing
#   and runs DIR/server and DIR/client instead, for instance the programs of
#   another configuration (build/bin/e2e_v4_loss20 is level 4). The traces
#   and the chart go to build/demo/ either way.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${BREL_BUILD_DIR:-build}
programs=
if [[ ${1:-} == --programs ]]; then
  programs=${2:?--programs needs a directory}
  shift 2
fi
lines=("Bonjour" "BREL porte chaque ligne comme un message" "Au revoir")
if [[ $# -gt 0 ]]; then
  lines=("$@")
fi
ports=(13487 13488)  # the server's and the client's fixed UDP ports

# Succeeds when no socket of this network namespace holds one of the ports.
ports_free() {
  if command -v ss >/dev/null; then
    local filter="( sport = :${ports[0]} or sport = :${ports[1]} )"
    [[ -z $(ss -H -u -a -n "$filter") ]]
  elif command -v python3 >/dev/null; then
    python3 - "${ports[@]}" <<'EOF'
import socket, sys
for port in sys.argv[1:]:
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", int(port)))
EOF
  fi
}

# Nothing starts while a server or client of another run holds either port:
# this run does not touch them.
if ! ports_free 2>/dev/null; then
  echo "UDP port 13487 or 13488 is in use (a server or client still" \
    "running?); stop it and run the demonstration again:" >&2
  if command -v ss >/dev/null; then
    ss -u -a -n -p "( sport = :${ports[0]} or sport = :${ports[1]} )" >&2 || true
  fi
  exit 1
fi

mkdir -p "$build"
if [[ -z $programs ]]; then
  # Only the two programs, in parallel: the tests are built by the full run.
  echo "== building the client and the server into $build/"
  build_log=$build/demo-build.log
  { cmake -S . -B "$build" && cmake --build "$build" -j --target client server; } \
    >"$build_log" 2>&1 || { cat "$build_log" >&2; exit 1; }
  programs=$build/bin
fi
for program in server client; do
  [[ -x $programs/$program ]] || { echo "no program $programs/$program" >&2; exit 1; }
done

logs=$build/demo
mkdir -p "$logs"
server_log=$logs/server.log
client_log=$logs/client.log

server_pid=
stop_server() {
  # Only the server this script started; SIGTERM because a shell starts
  # background jobs with SIGINT ignored.
  if [[ -n $server_pid ]] && kill -0 "$server_pid" 2>/dev/null; then
    kill -TERM "$server_pid"
    wait "$server_pid" 2>/dev/null || true
  fi
}
trap stop_server EXIT

# Waits until the server's trace holds <count> lines matching <pattern>;
# fails when the server ends first or after <seconds>. tail follows the file
# without polling and ends with the server.
wait_for_server() {
  local pattern=$1 count=$2 seconds=$3 found
  found=$(timeout "$seconds" \
    grep -a -m "$count" -- "$pattern" \
    <(tail -n +1 -f --pid="$server_pid" "$server_log") | wc -l) || true
  [[ $found -ge $count ]]
}

echo "== starting the server (trace: $server_log)"
"$programs/server" >"$server_log" 2>&1 &
server_pid=$!
if ! wait_for_server '^\[VORNE\] Bind du socket BREL: OK' 1 10; then
  echo "the server did not start; its trace ends with:" >&2
  tail -n 3 "$server_log" >&2
  exit 1
fi

echo "== sending ${#lines[@]} lines through the client (trace: $client_log)"
start=$SECONDS
status=0
printf '%s\n' "${lines[@]}" | "$programs/client" >"$client_log" 2>&1 ||
  status=$?
if [[ $status -ne 0 ]]; then
  echo "the client failed (status $status); its trace ends with:" >&2
  tail -n 3 "$client_log" >&2
  exit 1
fi
echo "   the client took $((SECONDS - start)) s"

# The last acknowledgement leaves the server just before it prints the
# message; the reception thread then goes back to its receive.
wait_for_server '^\[VORNE\] Message Recu : ' "${#lines[@]}" 10 ||
  echo "the server printed fewer messages than were sent" >&2
received=$(grep -a -c "^j'ai recv" "$server_log" || true)
wait_for_server '^je vais recv' $((received + 1)) 5 || true
stop_server

echo "== received by the server:"
grep -a '^\[VORNE\] Message Recu : ' "$server_log"
echo "== datagrams dropped by the lossy link: client $(grep -c 'Perte du paquet' "$client_log" || true), server $(grep -c 'Perte du paquet' "$server_log" || true)"

# The chart of this run. Without mscgen the tool still writes its source.
chart=$logs/exchange
if ! command -v python3 >/dev/null; then
  echo "== no chart: python3 is not installed (as root: apt-get install -y python3)"
elif python3 tools/brel_chart.py "$client_log" "$server_log" -o "$chart" \
  >/dev/null 2>"$logs/chart.err"; then
  if command -v mscgen >/dev/null; then
    echo "== the exchange as a sequence chart: $chart.svg (and $chart.png)"
  else
    echo "== the chart's source is in $chart.msc; to draw it, install mscgen" \
      "(as root: apt-get install -y mscgen) and run scripts/demo.sh again"
  fi
else
  echo "== no chart: $(cat "$logs/chart.err")" >&2
fi
rm -f "$logs/chart.err"
