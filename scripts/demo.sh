#!/usr/bin/env bash
# The demonstration in one command: builds the two programs, starts the
# server in the background, sends three lines through the client, keeps both
# traces in files, shows what the server received and draws the exchange
# (build/demo/exchange.svg and .png, and the page exchange.html when the
# chart tool writes one). The default run has the client's link drop the
# client's second data datagram (BREL_LINK='drop data#2'), so the second
# line is sent again after one time-out: one loss and its recovery. Each
# message takes at least the shipped 5 s wait, and the loss one more.
#
# Usage: scripts/demo.sh [--programs DIR] [--no-namespace] [--] [LINE...]
#   builds into build/ (BREL_BUILD_DIR=dir: into dir, from the repository's
#   top) and sends LINE... (three lines of its own by default, with the loss
#   above; the user's own lines run with the link as the build made it, or
#   with the BREL_LINK of the environment, which both programs then get);
#   with --programs it builds nothing and runs DIR/server and DIR/client
#   instead (DIR from where the command is typed), for instance the programs
#   of another configuration (build/bin/e2e_v4_loss20 is level 4). The
#   traces and the chart go to build/demo/ either way: the programs' output
#   as it is (client.log, server.log) and with each line's time
#   (client.stamped.log, server.stamped.log, tools/brel_stamp.py).
#
# One demonstration at a time per build directory: a second one started
# meanwhile stops at once and names the pid of the one running. The two
# programs run in a network namespace of their own where one can be made
# (as root, or as a user where user namespaces are allowed); elsewhere, or
# with --no-namespace (to capture the run on the host's loopback), the fixed
# UDP ports must be free, and nothing starts while another program holds
# one.
set -euo pipefail

caller=$PWD
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
lib=$top/scripts/lib/brel_run.sh
# shellcheck source-path=SCRIPTDIR source=lib/brel_run.sh
source "$lib"

build=${BREL_BUILD_DIR:-build}
programs=
own_namespace=1
while (($#)); do
  case $1 in
    --programs)
      programs=${2:?--programs needs a directory}
      shift 2
      [[ $programs == /* ]] || programs=$caller/$programs
      ;;
    --no-namespace) own_namespace=0; shift ;;
    --) shift; break ;;
    *) break ;;
  esac
done
lines=("Bonjour" "BREL porte chaque ligne comme un message" "Au revoir")
script=  # the client's link script, for the default lines only
if [[ $# -gt 0 ]]; then
  lines=("$@")
elif [[ -z ${BREL_LINK+set} ]]; then
  script='drop data#2'
fi
cd "$top"

# One demonstration at a time: the lock is held until this script ends, and
# the file names its holder. The lock is not handed to the programs, so a
# server left behind by a killed run does not keep it.
mkdir -p "$build"
if ! brel_take_lock "$build/demo.lock"; then
  echo "another demonstration (pid $brel_lock_holder) is running in $build/;" \
    "wait for it to end and run this one again" >&2
  exit 1
fi
lock_fd=$brel_lock_fd

if [[ -z $programs ]]; then
  # Only the two programs, in parallel: the tests are built by the full run.
  echo "== building the client and the server into $build/"
  build_log=$build/demo-build.log
  { cmake -S . -B "$build" && cmake --build "$build" -j --target client server; } \
    >"$build_log" 2>&1 {lock_fd}>&- || { cat "$build_log" >&2; exit 1; }
  programs=$build/bin
fi
for program in server client; do
  [[ -x $programs/$program ]] || { echo "no program $programs/$program" >&2; exit 1; }
done

logs=$build/demo
chart=$logs/exchange
mkdir -p "$logs"
# Nothing of an earlier run stays to be taken for this one's.
rm -f "$logs"/{client,server}{,.stamped}.log "$chart".{msc,svg,png,html}

# The run itself, in a shell of its own (in the network namespace when there
# is one): PROGRAMS LOGS SCRIPT NAMESPACE LINE...; NAMESPACE is 1 inside a
# namespace of its own, 0 on the host's network.
session() {
  local programs=$1 logs=$2 script=$3 namespace=$4
  shift 4
  local lines=("$@") ports=(13487 13488) # the server's and the client's
  local client_log=$logs/client.log status
  # Globals of this shell: the exit trap and the helpers read them.
  server_log=$logs/server.log tmp='' server_pid='' stamper_pid=''

  if ((namespace)); then
    ip link set lo up
  elif ! ports_free 2>/dev/null; then
    # This run does not touch a server or client of another one.
    echo "UDP port 13487 or 13488 is in use (a server or client still" \
      "running?); stop it and run the demonstration again:" >&2
    if command -v ss >/dev/null; then
      ss -u -a -n -p "( sport = :${ports[0]} or sport = :${ports[1]} )" >&2 || true
    fi
    return 1
  fi

  tmp=$(mktemp -d)
  stop_server() {
    # Only the server this run started; SIGTERM because a shell starts
    # background jobs with SIGINT ignored.
    if [[ -n $server_pid ]] && kill -0 "$server_pid" 2>/dev/null; then
      kill -TERM "$server_pid"
      wait "$server_pid" 2>/dev/null || true
    fi
    # The stamper ends with the server's output.
    [[ -z $stamper_pid ]] || wait "$stamper_pid" 2>/dev/null || true
    server_pid='' stamper_pid=''
  }
  trap 'stop_server; rm -rf "$tmp"' EXIT

  echo "== starting the server (trace: $server_log)"
  mkfifo "$tmp/server"
  : >"$server_log"
  stamp "$server_log" "$logs/server.stamped.log" "$tmp/server" &
  stamper_pid=$!
  "$programs/server" >"$tmp/server" 2>&1 &
  server_pid=$!
  # The client starts once the server's socket is bound, never before.
  if ! brel_wait_bound "$server_log" "$server_pid" 10; then
    if kill -0 "$server_pid" 2>/dev/null; then
      echo "the server did not bind its port within 10 s; its trace ends with:" >&2
    else
      status=0
      wait "$server_pid" || status=$?
      server_pid=''
      echo "the server ended (status $status) before binding its port;" \
        "its trace ends with:" >&2
    fi
    stop_server
    tail -n 3 "$server_log" >&2
    return 1
  fi

  local client=("$programs/client") what="${#lines[@]} lines"
  ((${#lines[@]} > 1)) || what="1 line"
  echo "== sending $what through the client (trace: $client_log)"
  if [[ -n $script ]]; then
    client=(env "BREL_LINK=$script" "$programs/client")
    echo "   the client's link drops its 2nd data datagram (BREL_LINK='$script')"
  fi
  local start=$SECONDS
  mkfifo "$tmp/client"
  stamp "$client_log" "$logs/client.stamped.log" "$tmp/client" &
  local client_stamper=$!
  set +e
  printf '%s\n' "${lines[@]}" | "${client[@]}" >"$tmp/client" 2>&1
  status=${PIPESTATUS[1]}
  set -e
  wait "$client_stamper" || true
  if [[ $status -ne 0 ]]; then
    echo "the client failed (status $status); its trace ends with:" >&2
    tail -n 3 "$client_log" >&2
    return 1
  fi
  echo "   the client took $((SECONDS - start)) s"

  # The last acknowledgement leaves the server just before it prints the
  # message; the reception thread then goes back to its receive.
  wait_for_server "^$(brel_regex "$brel_delivered_prefix")" "${#lines[@]}" 10 ||
    echo "the server printed fewer messages than were sent" >&2
  local received
  received=$(grep -a -c "^$(brel_regex "$brel_recv_end")" "$server_log" || true)
  wait_for_server "^$(brel_regex "$brel_recv_begin")" $((received + 1)) 5 || true
  stop_server
}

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

# Copies a program's output, written into the FIFO $3, to the file $1 byte
# for byte, and each line with the time it came to $2 (tools/brel_stamp.py).
# The stamper opens the FIFO itself once it runs, so the program's open of
# it returns only then and no line is stamped late. It ends with its input,
# not on CTRL+C, so both files are whole.
stamp() {
  trap '' INT
  if command -v python3 >/dev/null; then
    python3 tools/brel_stamp.py --from "$3" "$1" "$2"
  else
    cat <"$3" >"$1"
  fi
}

# Waits until the server's trace holds <count> lines matching <pattern>;
# fails when the server ends first or after <seconds>.
wait_for_server() {
  brel_wait_lines "$server_log" "$server_pid" "$3" "$1" "$2"
}

namespace=()
if ((own_namespace)); then
  brel_find_netns
  namespace=("${brel_netns[@]}")
fi
if ((${#namespace[@]})); then
  echo "== the two programs run in a network namespace of their own"
elif ((own_namespace)); then
  echo "== no network namespace can be made here: the programs use this" \
    "host's UDP ports 13487 and 13488"
else
  echo "== the programs use this host's UDP ports 13487 and 13488"
fi
code="set -euo pipefail; source $(printf %q "$lib"); $(declare -f session ports_free stamp wait_for_server); session \"\$@\""
"${namespace[@]}" bash -c "$code" session "$programs" "$logs" "$script" \
  "$((${#namespace[@]} > 0))" "${lines[@]}" {lock_fd}>&- || exit 1
server_log=$logs/server.log
client_log=$logs/client.log

echo "== received by the server:"
grep -a -F -- "$brel_delivered_prefix" "$server_log" || true
echo "== datagrams dropped by the link: client $(grep -c -F -- "$brel_loss_line" "$client_log" || true), server $(grep -c -F -- "$brel_loss_line" "$server_log" || true);" \
  "copies sent again by the client: $(grep -c -x -F -- "$brel_copy_note" "$client_log" || true)"

# The chart of this run, from the stamped traces when the chart tool reads
# them (drawn against time), from the plain ones otherwise. Without mscgen
# the tool may write only the chart's source.
if ! command -v python3 >/dev/null; then
  echo "== no chart: python3 is not installed (as root: apt-get install -y python3)"
elif python3 tools/brel_chart.py "$logs/client.stamped.log" \
  "$logs/server.stamped.log" -o "$chart" >/dev/null 2>"$logs/chart.err" ||
  python3 tools/brel_chart.py "$client_log" "$server_log" -o "$chart" \
    >/dev/null 2>"$logs/chart.err"; then
  if [[ -f $chart.svg && -f $chart.png ]]; then
    echo "== the exchange as a sequence chart: $chart.svg (and $chart.png)"
  elif [[ -f $chart.svg ]]; then
    echo "== the exchange as a sequence chart: $chart.svg"
  else
    echo "== the chart's source is in $chart.msc; to draw it, install mscgen" \
      "(as root: apt-get install -y mscgen) and run scripts/demo.sh again"
  fi
  if [[ -f $chart.html ]]; then
    echo "== step through the run in a browser: $chart.html"
  fi
else
  echo "== no chart: $(cat "$logs/chart.err")" >&2
fi
rm -f "$logs/chart.err"
