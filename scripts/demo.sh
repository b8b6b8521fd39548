#!/usr/bin/env bash
# The demonstration in one command: builds BREL, starts the server in the
# background, sends a few lines through the client, keeps both traces in
# files and shows what the server received. Each message takes at least the
# shipped 5 s wait, longer when a datagram is lost on the way.
#
# Usage: scripts/demo.sh            (builds into build/)
#        BREL_BUILD_DIR=dir scripts/demo.sh
set -euo pipefail
cd "$(dirname "$0")/.."

build=${BREL_BUILD_DIR:-build}
cmake -S . -B "$build"
cmake --build "$build"

logs=$build/demo
mkdir -p "$logs"
server_log=$logs/server.log
client_log=$logs/client.log
lines=("Bonjour" "BREL porte chaque ligne comme un message" "Au revoir")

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
"$build/bin/server" >"$server_log" 2>&1 &
server_pid=$!
if ! wait_for_server '^\[VORNE\] Bind du socket BREL: OK' 1 10; then
  # Most likely a server or client of another run still holds UDP port 13487
  # or 13488: this run does not touch them.
  echo "the server did not start; its trace ends with:" >&2
  tail -n 3 "$server_log" >&2
  exit 1
fi

echo "== sending ${#lines[@]} lines through the client (trace: $client_log)"
start=$SECONDS
status=0
printf '%s\n' "${lines[@]}" | "$build/bin/client" >"$client_log" 2>&1 ||
  status=$?
if [[ $status -ne 0 ]]; then
  echo "the client failed (status $status); its trace ends with:" >&2
  tail -n 3 "$client_log" >&2
  exit 1
fi
echo "   the client took $((SECONDS - start)) s"

# The last acknowledgement leaves the server just before it prints the
# message.
wait_for_server '^\[VORNE\] Message Recu : ' "${#lines[@]}" 10 ||
  echo "the server printed fewer messages than were sent" >&2
stop_server

echo "== received by the server:"
grep -a '^\[VORNE\] Message Recu : ' "$server_log"
echo "== datagrams dropped by the lossy link: client $(grep -c 'Perte du paquet' "$client_log" || true), server $(grep -c 'Perte du paquet' "$server_log" || true)"
