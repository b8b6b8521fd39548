#!/usr/bin/env bash
# The textbook cases of reliable transfer, one command each. A case runs the
# server and the client of the scenario builds (a 400 ms wait) in a network
# namespace of its own, each with the BREL_LINK script that stages the case,
# keeps both traces (plain and stamped with the arrival time of each line),
# prints what happened and what to look for, and draws the chart against
# time with a page to step through the run.
# The scripts are fixed and the generator seeded, so a case gives the same
# exchange, and the same chart, run after run.
#
# Usage: scripts/scenario.sh --list
#        scripts/scenario.sh --case NAME [--out DIR] [--chart PREFIX] [--no-chart]
#   --out DIR       where the traces and summary.txt go (default
#                   build/scenario/NAME); one run at a time per folder
#   --chart PREFIX  the chart's files (default DIR/chart): .svg and .png
#                   against time, and .html, a page to step through the run
# A run deletes only the files an earlier run wrote (listed in
# DIR/.brel-scenario.files); it stops before deleting anything when it would
# overwrite a file it did not write.
# The programs are taken from $BREL_SCENARIO_PROGRAMS (default build/bin, as
# `cmake --build build` makes them): scenario_v2/ for the level-2 cases,
# scenario_v4/client and scenario_v4_server/server for the level-4 ones, and
# likewise scenario_v5, scenario_v6 and scenario_v6_seq6 (numbers modulo 6)
# for the window levels (a window of 4, a 400 ms retransmission time-out).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
BREL_SCENARIO_PROGRAMS=${BREL_SCENARIO_PROGRAMS:-$root/build/bin}

wait_ms=400  # the scenario builds' time-out

# ---------------------------------------------------------------------------
# The cases: level, each side's link script, the lines sent, and what to
# look for.
# ---------------------------------------------------------------------------

cases=(no-loss lost-data lost-ack premature-timeout lost-syn lost-synack
  lost-handshake-ack stale-copy corrupted random gbn-lost-data sr-lost-data
  gbn-lost-ack sr-window-too-large stale-copy-gbn stale-copy-sr)

describe() {
  level=2 build=
  client_link="loss 0"
  server_link="loss 0"
  lines=("message 1" "message 2" "message 3")
  case $1 in
  no-loss)
    what="Every message sent once, acknowledged once, delivered once."
    look="one DATA and one ACK per message; the sender never waits past its time-out."
    ;;
  lost-data)
    client_link="drop data#1"
    what="The client's first DATA is lost: its time-out runs out and it sends a copy."
    look="the lost arc, then the copy (same sequence bit); the server sees only the copy, so it delivers it as new."
    ;;
  lost-ack)
    server_link="drop ack#1"
    what="The server's first ACK is lost: the message was delivered, the client does not know it."
    look="the client sends a copy; the server takes it as a repeat (PDU data recu (Doublon)), acknowledges it again and does not deliver it twice."
    ;;
  premature-timeout)
    server_link="delay ack#1 1000"
    what="The first ACK is held 1000 ms, longer than the client waits (2 x ${wait_ms} ms): a needless copy, then the late ACK."
    look="the copy is a repeat at the server (acknowledged again, not delivered); two ACKs for message 1 reach the client: the first ends message 1, the other arrives while message 2 waits and is put aside (mauvais pdu reçu), which costs message 2 one more wait."
    ;;
  lost-syn)
    level=4
    client_link="drop syn#1"
    what="Level 4: the client's first SYN is lost; it sends the SYN again after its wait."
    look="the lost SYN, the copy (SYN ACK pas encore recu, envoi d'un doublon du syn), then the usual handshake."
    ;;
  lost-synack)
    level=4
    server_link="drop synack#1"
    what="Level 4: the server's first SYN-ACK is lost; the resender's copy completes the handshake."
    look="the lost SYN-ACK from the reception thread, the resender's SYN-ACK, the client's ACK, Connexion établie."
    ;;
  lost-handshake-ack)
    level=4
    client_link="drop ack#1"
    what="Level 4: the handshake's ACK is lost; the server stays in SYN_RECEIVED and a SYN-ACK copy makes the client answer again."
    look="the lost ACK, the client's second ACK answering the SYN-ACK copy, then Connexion établie and the messages."
    ;;
  stale-copy)
    client_link="delay data#1 1400"
    lines=("message 1" "message 2" "message 3" "message 4")
    what="The first DATA is held 1400 ms: its copy is delivered, message 2 too, and then the stale first DATA arrives with the sequence bit the server expects next."
    look="message 1 delivered twice; message 3 (same bit as the stale copy) taken as a repeat and never delivered, while the client reports every send as a success: a one-bit sequence number cannot tell an old copy from a new message."
    ;;
  corrupted)
    client_link="corrupt data#2"
    what="The second DATA has the lowest bit of its first byte flipped on the way: there is no checksum."
    look="the server delivers 'lessage 2' as if good and acknowledges it; nothing in the exchange shows the damage."
    ;;
  gbn-lost-data)
    level=5
    client_link="drop data#2"
    lines=("message 1" "message 2" "message 3" "message 4")
    what="Go-Back-N, window 4: message 2 (number 1) is lost; 3 and 4 arrive out of order and are thrown away."
    look="the receiver takes only the next number: messages 3 and 4 thrown away (hors sequence recu (jete)), each answered by the same cumulative ACK 0, ignored by the sender; at the time-out the whole window from 1 goes again (3 messages), and 3 and 4 cross the link twice."
    ;;
  sr-lost-data)
    level=6
    client_link="drop data#2"
    lines=("message 1" "message 2" "message 3" "message 4")
    what="Selective Repeat, window 4: message 2 (number 1) is lost; 3 and 4 arrive out of order and are kept."
    look="messages 3 and 4 kept and acknowledged one by one (hors sequence recu (garde)); only message 2 goes again when its own timer runs out; then 2, 3 and 4 are delivered in order (message 2 garde, livre dans l'ordre)."
    ;;
  gbn-lost-ack)
    level=5
    server_link="drop ack#1"
    lines=("message 1" "message 2" "message 3" "message 4")
    what="Go-Back-N, window 4: the ACK of message 1 (number 0) is lost; the next ACK, cumulative, covers it."
    look="no time-out and no copy: ACK 1 acknowledges messages 1 and 2 at once (Ack cumulatif recu jusqu'a 1, the window's base from 0 to 2)."
    ;;
  stale-copy-gbn | stale-copy-sr)
    level=5 name_=Go-Back-N copy="the same cumulative ACK 3"
    [[ $1 == stale-copy-gbn ]] || level=6 name_="Selective Repeat" copy="ACK 0 again"
    client_link="delay data#1 600; drop data#$([[ $level -eq 5 ]] && echo 9 || echo 6)"
    lines=("message 1" "message 2" "message 3" "message 4" "message 5")
    what="stale-copy at level $level ($name_, window 4): the first DATA (number 0) is held 600 ms and arrives while the server waits for number 4, which a one-bit number would make 0."
    look="the copy sent at the time-out is delivered; the stale number 0 comes at 600 ms, is taken as a repeat (PDU data recu (Doublon)) and answered with $copy, which the sender ignores; message 5 (number 4), lost once, goes again at its time-out and is delivered: every message exactly once. Numbers that count messages cannot be fooled by this copy."
    ;;
  sr-window-too-large)
    level=6 build=scenario_v6_seq6
    server_link="drop ack#1"
    lines=("message 1" "message 2" "message 3" "message 4" "message 5" "message 6")
    what="Selective Repeat, window 4 with numbers modulo 6 (less than twice the window): the ACK of number 0 is lost and its copy comes back as new."
    look="the receiver, having taken 0 to 3, waits for 4, 5, 0, 1: the copy of number 0 falls in its window and is kept as a new message (hors sequence recu (garde), 4 attendu); messages 5 and 6 (numbers 4 and 5) come in order, and the kept copy is delivered after them: message 1 a second time, while the sender saw every message acknowledged."
    ;;
  random)
    client_link="seed 7; loss 30"
    server_link="seed 8; loss 30"
    lines=("message 1" "message 2" "message 3" "message 4" "message 5")
    what="Seeded loss, 30 % on each side (seeds 7 and 8): the same losses every run; change a seed for another exercise."
    look="each loss and how it is recovered; every message delivered once, in order."
    ;;
  *)
    return 1
    ;;
  esac
}

usage() {
  sed -n '11,19p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
}

name= out= chart= draw=1
while [[ $# -gt 0 ]]; do
  case $1 in
  --list)
    for c in "${cases[@]}"; do
      describe "$c"
      printf '%-20s level %s  %s\n' "$c" "$level" "$what"
    done
    exit 0
    ;;
  --case) [[ $# -ge 2 ]] || usage; name=$2; shift 2 ;;
  --out) [[ $# -ge 2 ]] || usage; out=$2; shift 2 ;;
  --chart) [[ $# -ge 2 ]] || usage; chart=$2; shift 2 ;;
  --no-chart) draw=0; shift ;;
  --) shift; break ;;
  *) usage ;;
  esac
done
[[ $# -eq 0 && -n $name ]] || usage
if ! describe "$name"; then
  echo "no case '$name'; scripts/scenario.sh --list names them" >&2
  exit 2
fi
# Absolute from here on: a folder named "-x" is a name to every command below.
out=$(realpath -m -- "${out:-$root/build/scenario/$name}")
chart=$(realpath -m -- "${chart:-$out/chart}")

# The level-4 server resends its SYN-ACK every 700 ms, out of step with the
# client's 400 ms (see CMakeLists.txt).
build=${build:-scenario_v$level}
client_program=$BREL_SCENARIO_PROGRAMS/$build/client
server_program=$BREL_SCENARIO_PROGRAMS/$build/server
[[ $level -eq 2 ]] || server_program=$BREL_SCENARIO_PROGRAMS/${build}_server/server
for program in "$server_program" "$client_program"; do
  if [[ ! -x $program ]]; then
    echo "no program $program: build it with" \
      "cmake -S . -B build && cmake --build build" >&2
    exit 1
  fi
done

# Every file a run writes. Only those an earlier run wrote are deleted
# (they are listed in the folder's $files_list); a file of the user's that
# this run would overwrite stops it before anything is deleted.
run_files() {
  local side
  for side in client server; do
    printf '%s\n' "$out/$side.log" "$out/$side.stamped.log" "$out/$side.err"
  done
  printf '%s\n' "$out/summary.txt" "$out/chart.err"
  [[ $draw -eq 0 ]] || printf '%s\n' "$chart".{msc,svg,png,html}
}
files_list=.brel-scenario.files

# One run per output folder at a time: the lock is held until the run ends
# and names its holder; the programs are not handed it, so a program left
# behind by a killed run does not keep it.
take_folder() {
  mkdir -p -- "$out" || exit 1
  local lock=$out/.brel-scenario.lock holder=
  exec {lock_fd}<>"$lock"
  if ! flock -n "$lock_fd"; then
    for _ in 1 2 3 4 5; do
      holder=$(<"$lock")
      [[ -n $holder ]] && break
      sleep 0.1
    done
    echo "another scenario run (pid ${holder:-unknown}) is writing into $out;" \
      "wait for it to end and run this one again, or give another --out" >&2
    exit 1
  fi
  printf '%s\n' "$$" >"$lock"
  local -a earlier=() now=()
  [[ ! -f $out/$files_list ]] || mapfile -t earlier <"$out/$files_list"
  mapfile -t now < <(run_files)
  local file
  for file in "${now[@]}"; do
    if [[ -e $file || -L $file ]] && ! printf '%s\n' "${earlier[@]}" | grep -q -x -F -- "$file"; then
      echo "$file was not written by an earlier run of this command;" \
        "nothing was deleted: move it away or give another --out or --chart" >&2
      exit 1
    fi
  done
  for file in "${earlier[@]}"; do
    rm -f -- "$file"
  done
  printf '%s\n' "${now[@]}" >"$out/$files_list"
  BREL_SCENARIO_LOCK_FD=$lock_fd
  export BREL_SCENARIO_LOCK_FD
}

# A namespace of its own: the fixed ports of other runs on this machine are
# not this case's. As root unshare -n is enough; otherwise a user namespace
# maps the caller to root inside. The folder is taken first, and its lock
# goes through into the namespace.
if [[ -z ${BREL_SCENARIO_NETNS:-} ]]; then
  take_folder
  flags=-n
  [[ $(id -u) -eq 0 ]] || flags=-rn
  exec unshare $flags env BREL_SCENARIO_NETNS=1 "$0" --case "$name" \
    --out "$out" --chart "$chart" $([[ $draw -eq 1 ]] || echo --no-chart)
fi
ip link set lo up
lock_fd=${BREL_SCENARIO_LOCK_FD:-}

pipes=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do
    kill -TERM "$pid" 2>/dev/null || true
  done
  rm -rf "$pipes"
}
trap cleanup EXIT

# Becomes the command, without the folder's lock: for a background job,
# whose pid is then the command's own.
exec_without_lock() {
  if [[ -n $lock_fd ]]; then
    exec "$@" {lock_fd}>&-
  fi
  exec "$@"
}

# Runs a program with its link script, its stdout through the stamper.
# Sets program_pid and stamper_pid.
start() {
  local side=$1 link=$2 input=$3 program=$4
  mkfifo "$pipes/$side"
  # The stamper opens the FIFO itself: the program's open of it returns
  # once the stamper reads, so no early line is stamped late.
  exec_without_lock python3 "$root/tools/brel_stamp.py" --from "$pipes/$side" \
    "$out/$side.log" "$out/$side.stamped.log" &
  stamper_pid=$!
  BREL_LINK=$link exec_without_lock "$program" <"$input" >"$pipes/$side" \
    2>"$out/$side.err" &
  program_pid=$!
  pids+=("$program_pid" "$stamper_pid")
}

count() { grep -a -c -- "$1" "$2" 2>/dev/null || true; }

# Waits up to 10 s for the server to be idle: its reception thread back in
# its receive and its main thread waiting for a message.
server_idle() {
  local log=$out/server.log
  for _ in $(seq 100); do
    if [[ $(count '^je vais recv' "$log") -eq $(($(count "^j'ai recv" "$log") + 1)) &&
      $(count '^procède au app_buffer_get' "$log") -eq \
        $(($(count '^payload récupéré' "$log") + 1)) ]]; then
      return 0
    fi
    sleep 0.1
  done
  return 1
}

start server "$server_link" /dev/null "$server_program"
server_pid=$program_pid server_stamper=$stamper_pid
for _ in $(seq 100); do
  [[ $(count '^\[VORNE\] Bind du socket BREL: OK' "$out/server.log") -eq 0 ]] || break
  kill -0 "$server_pid" 2>/dev/null || break
  sleep 0.05
done
if [[ $(count '^\[VORNE\] Bind du socket BREL: OK' "$out/server.log") -eq 0 ]]; then
  echo "the server did not start:" >&2
  cat "$out/server.err" >&2
  exit 1
fi

printf '%s\n' "${lines[@]}" >"$pipes/input"
start client "$client_link" "$pipes/input" "$client_program"
status=0
wait "$program_pid" || status=$?
wait "$stamper_pid" || true
if [[ $status -ne 0 ]]; then
  echo "the client failed (status $status):" >&2
  cat "$out/client.err" >&2
  tail -n 3 "$out/client.log" >&2
  exit 1
fi
server_idle || echo "the server did not settle within 10 s" >&2
kill -TERM "$server_pid" 2>/dev/null || true
wait "$server_pid" 2>/dev/null || true
wait "$server_stamper" || true
pids=()

# ---------------------------------------------------------------------------
# What happened
# ---------------------------------------------------------------------------

# Printed, and kept in summary.txt beside the traces.
c=$out/client.log s=$out/server.log
summarise() {
  echo "== $name (level $level): $what"
  echo "   client BREL_LINK='$client_link'   server BREL_LINK='$server_link'"
  if [[ $level -ge 5 ]]; then
    echo "   client: ${#lines[@]} messages sent, $(count '^Packet renvoye' "$c") copies sent again after" \
      "$(count '^expiration du temporisateur' "$c") time-outs, $(count 'Perte du paquet' "$c") datagrams lost;" \
      "ACKs: $(count '^Ack \(cumulatif \)\{0,1\}recu' "$c") taken, $(count '^Ack duplique' "$c") repeated;" \
      "window full $(count '^fenetre pleine' "$c") times"
    echo "   server: $(count '^PDU data recu $' "$s") new DATA in order, $(count 'hors sequence recu (garde)' "$s") kept out of order," \
      "$(count 'hors sequence recu (jete)' "$s") thrown away, $(count '^PDU data recu (Doublon)' "$s") repeats," \
      "$(count '^PDU data hors fenetre' "$s") beyond the window, $(count 'Perte du paquet' "$s") datagrams lost"
  else
    echo "   client: ${#lines[@]} messages sent, $(count '^Pas de pdu recu, envoi' "$c") copies after a time-out," \
      "$(count '^mauvais pdu reçu' "$c") PDU put aside, $(count 'Perte du paquet' "$c") datagrams lost"
  fi
  if [[ $level -ge 4 ]]; then
    echo "   handshake: $(count "^SYN ACK pas encore recu" "$c") SYN copies," \
      "$(count '^TESA: je renvoie' "$s") SYN-ACK copies by the resender," \
      "$(count '^Bon PDU SYN ACK recu' "$c") SYN-ACKs answered"
  fi
  [[ $level -ge 5 ]] || echo "   server: $(count '^PDU data recu $' "$s") new DATA, $(count '^PDU data recu (Doublon)' "$s") repeats," \
    "$(count 'Perte du paquet' "$s") datagrams lost"
  for side in client server; do
    f=$out/$side.log
    n=$(($(count 'Paquet retarde de' "$f") + $(count 'Paquet duplique' "$f") + $(count 'Paquet corrompu' "$f")))
    [[ $n -eq 0 ]] || echo "   $side link: $(grep -a -o 'Paquet [a-z]* \(de [0-9]* ms \)\{0,1\}(lien scripte)' "$f" | sort | uniq -c | tr -s ' ' | paste -sd ',' -)"
  done
  echo "   delivered:"
  grep -a '^\[VORNE\] Message Recu : ' "$s" | sed 's/^\[VORNE\] Message Recu : /     /; s/\x0//g' || true
  # Exactly once and in order, or what went wrong: the stale copies and the
  # corruption are meant to break it (below level 5) or to fail to.
  delivered=$(grep -a '^\[VORNE\] Message Recu : ' "$s" | sed 's/^\[VORNE\] Message Recu : //; s/\x0//g' || true)
  if [[ $delivered == "$(printf '%s\n' "${lines[@]}")" ]]; then
    echo "   exactly once, in order: yes, all ${#lines[@]} messages"
  else
    wrong=()
    for m in "${lines[@]}"; do
      n=$(grep -c -x -F -- "$m" <<<"$delivered" || true)
      [[ $n -eq 1 ]] || wrong+=("'$m' delivered $n times")
    done
    while IFS= read -r m; do
      printf '%s\n' "${lines[@]}" | grep -q -x -F -- "$m" || wrong+=("'$m' never sent")
    done <<<"$delivered"
    [[ ${#wrong[@]} -gt 0 ]] || wrong=("out of order")
    echo "   exactly once, in order: no: $(IFS=,; echo "${wrong[*]}" | sed 's/,/, /g')"
  fi
  echo "   look for: $look"
  echo "   traces: $c, $s (and .stamped.log beside them)"
}
summarise | tee "$out/summary.txt"

if [[ $draw -eq 1 ]]; then
  mkdir -p -- "$(dirname -- "$chart")"
  # The stamped traces give the chart against time and the page; the plain
  # ones the causal chart, where the stamps cannot be read. The time-out
  # goes into the heading; at levels 5 and 6 the chart starts with the data
  # (the handshake is level 4's case).
  chart_args=(--timeout "$(printf '0.%03d' "$wait_ms")")
  [[ $level -lt 5 ]] || chart_args+=(--data-only)
  if python3 "$root/tools/brel_chart.py" "$out/client.stamped.log" \
    "$out/server.stamped.log" -o "$chart" "${chart_args[@]}" \
    >/dev/null 2>"$out/chart.err" ||
    python3 "$root/tools/brel_chart.py" "$c" "$s" -o "$chart" \
      --timeout "${chart_args[1]}" >/dev/null 2>"$out/chart.err"; then
    if [[ -f $chart.png ]]; then
      echo "   chart: $chart.png (and .svg)"
    elif [[ -f $chart.svg ]]; then
      echo "   chart: $chart.svg"
    else
      echo "   chart: $chart.msc (install mscgen to draw it)"
    fi
    [[ ! -f $chart.html ]] || echo "   page: $chart.html (open it in a browser to step through the run)"
    rm -f -- "$out/chart.err"
  else
    echo "   no chart: $(cat "$out/chart.err")" >&2
  fi
fi
