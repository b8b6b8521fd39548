#!/usr/bin/env bash
# BREL beside ENet on the same job: LINES lines of 22 bytes (21 characters
# and the newline), client to server on the loopback, LOSS % of the
# datagrams lost each way, every line checked delivered exactly once and in
# order. Each session runs alone in a network namespace of its own; the
# configurations take turns within each round, and rounds follow one
# another in one invocation.
#
#   scripts/versus_enet.sh [--quick] [--rounds N] [--lines N] [--loss PCT]
#                          [--cpus LIST] [--levels "6 5 2"] [--window W]
#                          [--timeout MS] [--define BREL_NAME=N]...
#                          [--no-profile] [--build-root DIR] [--out FILE]
#
# --cpus LIST: every session, floor and profile runs under taskset -c LIST
# (e.g. 11,12: two cores nothing else uses); the builds do not.
#
# BREL: its own client and server, built under DIR (default
# build/versus-enet) with debug 0 and BREL_TIME_UNIT ms (in seconds, the
# shipped unit, the handshake's two pauses alone would take 10 s), the loss
# made by its own emulator (BREL_LOSS_RATE), at LOSS % and at 0 %. Levels 6
# and 5 keep the project's default window and time-out unless --window or
# --timeout is given (for a sweep; --define sets any other build value of
# theirs, e.g. BREL_RTO_MIN=2000); level 2, whose time-out is a pause
# before every wait, gets 1 ms. A level the tree cannot build is reported
# and left out. Its time, like settled ENet's, runs from the client's
# connection (the moment it starts reading its input) to the moment the
# server printed the last line; its whole run (start, handshake, every line,
# the close, or the server's last line if later) is kept beside it.
# Copies: the client's "Packet renvoye" lines, the copies sent beyond one
# per message (at 0 % loss every one is needless); expiries: its timers
# that ran out ("expiration du temporisateur"; level 5 sends a window
# again on each).
#
# ENet: bench/enet_peer (Debian's libenet-dev), one reliable channel, its
# loss made by an nftables rule on the loopback's input in the session's
# namespace (numgen random mod 100 < LOSS drop: a datagram dropped on
# input is lost silently, as on a real link; on output the sender would
# see an error). "settled": its round-trip estimate settled by 200 echoes
# and its peer time-outs widened before the timing starts at the first
# line; "shipped": as it comes, timed from the connect. Its time ends when
# the server's "done" reaches the client.
#
# In every session, BREL's and ENet's, nftables counts the datagrams that
# reach the loopback towards the server's port and from it (before any
# drop): how many messages each datagram carried.
#
# The floor, once per round on the same CPUs: bench/udp_pingpong (a bare
# round trip of 37 + 15 bytes, on the CPUs given and on the first alone)
# and bench/udp_floor (LINES datagrams of 37 bytes one way, one 15-byte
# acknowledgement each, 64 in flight at most: the rate one datagram and
# one acknowledgement per message allow), bare and under the nftables rules
# every session has.
#
# Then, unless --no-profile, at 0 % loss, where the time of one message
# goes: system calls of each program (strace -c -f, one session of LINES
# lines per program) and trace lines per message, for BREL at its highest
# level built and for settled ENet.
#
# Full: 3 rounds of 10,000 lines at 20 % and at 0 %; the tables on standard
# output and in FILE (default DIR/results.md), each run in DIR/runs.csv,
# the floor in DIR/floor.csv. --quick: one round of 300 lines at level 6
# only unless --levels says otherwise (a check that the harness works). Fails when a BREL run did not deliver every line
# once and in order; ENet's runs are reported. Needs root (unshare -n,
# nft), bash 5, cmake, g++, perl, libenet-dev, libbenchmark-dev (the bench
# directory's configuration), nftables, strace, iproute2, util-linux.
#
# Internal entries, run inside a namespace whose loopback is up:
#   scripts/versus_enet.sh brel-session BIN_DIR INPUT OUT_DIR
#   scripts/versus_enet.sh enet-session PEER MODE LOSS INPUT OUT_DIR
# each writes OUT_DIR/stats (key=value lines).
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
self=$repo/scripts/versus_enet.sh
# shellcheck source-path=SCRIPTDIR source=lib/brel_run.sh
source "$repo/scripts/lib/brel_run.sh"
enet_port=13490
brel_server_port=13487
# The client's lines the stats count, by their names in the message table.
declare -A trace
eval "trace=($(python3 "$repo/tools/brelchart/brel_messages.py" regexes \
  'gave up=WINDOW_CLOSE_GAVE_UP' 'lost=LINK_LOSS' 'copy=WINDOW_RESENT' \
  'expiry=WINDOW_GBN_EXPIRED WINDOW_SR_EXPIRED'))"

# Counts the UDP datagrams that reach the loopback towards port $1 and from
# it, then drops $2 % of all of them (0: none), in this namespace.
watch_loopback() {
  nft -f - <<EOF
table inet versus_loss {
  chain input {
    type filter hook input priority 0;
    iifname "lo" udp dport $1 counter
    iifname "lo" udp sport $1 counter
    iifname "lo" meta l4proto udp numgen random mod 100 < $2 counter drop
  }
}
EOF
}

# The counts of watch_loopback as key=value lines.
loopback_counts() {
  nft list table inet versus_loss |
    sed -n 's/.*counter packets \([0-9]*\).*/\1/p' | paste -sd' ' |
    awk '{printf "to_server=%d\nfrom_server=%d\ndropped=%d\n", $1, $2, $3}'
}

# The lines the server printed as delivered, in order, against the input.
# Prints "delivered=N" and "in_order=1|0".
check_delivery() {
  local got=$1 input=$2 n
  n=$(wc -l <"$got")
  echo "delivered=$n"
  if cmp -s "$got" "$input"; then echo "in_order=1"; else echo "in_order=0"; fi
}

brel_session() {
  local bin=$1 input=$2 out=$3 lines
  lines=$(wc -l <"$input")
  mkdir -p "$out"
  # Counted where nftables is at hand (the loss sweeps may run without).
  local counted=0
  watch_loopback "$brel_server_port" 0 2>/dev/null && counted=1
  local fifo
  fifo=$(mktemp -d)
  mkfifo "$fifo/server.out" "$fifo/note"
  spid='' wpid=''
  # shellcheck disable=SC2064
  trap "[[ -n \${spid:-} ]] && kill \$spid 2>/dev/null; rm -rf '$fifo'" EXIT
  brel_copy_and_notify "$out/server.log" "$brel_bound_line" \
    "$brel_delivered_prefix" "$lines" <"$fifo/server.out" >"$fifo/note" &
  wpid=$!
  "$bin/server" >"$fifo/server.out" &
  spid=$!
  local note deadline=$((60 + lines / 20))
  exec {note}<"$fifo/note"
  if ! brel_read_notice "$note" 30 ready; then
    echo "versus_enet.sh: the BREL server did not get ready" >&2
    return 1
  fi
  local t0 t1 t2='' tc='' crc=0
  t0=$EPOCHREALTIME
  # The client's trace is watched for the moment it is connected, when it
  # starts reading its input: settled ENet's time, too, starts at its first
  # line, after its connection and warm-up.
  { timeout "$deadline" "$bin/client" <"$input" && echo 0 >"$fifo/status" ||
      echo $? >"$fifo/status"; } |
    brel_copy_and_notify "$out/client.log" "" "$brel_connected_line" 1 \
      "$fifo/connected" >/dev/null
  t1=$EPOCHREALTIME
  crc=$(<"$fifo/status")
  [[ -s $fifo/connected ]] && tc=$(head -n 1 "$fifo/connected")
  if brel_read_notice "$note" 10 "done"; then
    t2=${brel_notice#done }
  fi
  # The server runs until stopped. Under strace (the profile), the server
  # is strace's child and strace holds fatal signals: stop the server.
  kill "$(pgrep -P "$spid" || echo "$spid")" 2>/dev/null || true
  wait "$spid" 2>/dev/null || true
  spid=''
  wait "$wpid" || true
  exec {note}<&-
  sed -n "s/^$(brel_regex "$brel_delivered_prefix")//p" "$out/server.log" >"$out/delivered"
  {
    echo "result=$( ((crc == 0)) && echo done || echo "client-status-$crc")"
    awk -v a="$t0" -v b="$t1" -v c="${t2:-0}" -v f="${tc:-0}" 'BEGIN {
      e = (c > b ? c : b) - a; printf "elapsed_s=%.6f\n", e
      # From the connection to the last line printed (or the client'"'"'s end).
      if (f > 0) printf "from_first_line_s=%.6f\n", (c > 0 ? c : b) - f
    }'
    check_delivery "$out/delivered" "$input"
    echo "gave_up=$(grep -c -- "${trace[gave up]}" "$out/client.log" || true)"
    echo "client_lines=$(wc -l <"$out/client.log")"
    echo "server_lines=$(wc -l <"$out/server.log")"
    echo "client_drops=$(grep -c -- "${trace[lost]}" "$out/client.log" || true)"
    echo "server_drops=$(grep -c -- "${trace[lost]}" "$out/server.log" || true)"
    echo "copies=$(grep -c -- "${trace[copy]}" "$out/client.log" || true)"
    echo "expiries=$(grep -c -- "${trace[expiry]}" "$out/client.log" || true)"
    ((counted == 0)) || loopback_counts
  } >"$out/stats"
}

enet_session() {
  local peer=$1 mode=$2 loss=$3 input=$4 out=$5 lines
  lines=$(wc -l <"$input")
  mkdir -p "$out"
  watch_loopback "$enet_port" "$loss"
  local fifo
  fifo=$(mktemp -d)
  mkfifo "$fifo/ready"
  spid=''
  # shellcheck disable=SC2064
  trap "[[ -n \${spid:-} ]] && kill \$spid 2>/dev/null; rm -rf '$fifo'" EXIT
  "$peer" server "$enet_port" "$lines" >"$out/delivered" 2>"$out/server.err" \
    3>"$fifo/ready" &
  spid=$!
  local line
  if ! read -r -t 30 line <"$fifo/ready" || [[ $line != ready ]]; then
    echo "versus_enet.sh: the ENet server did not get ready" >&2
    return 1
  fi
  local crc=0
  "$peer" client "$enet_port" "$mode" <"$input" >"$out/client.out" \
    2>"$out/client.err" || crc=$?
  # The server leaves on the client's disconnect, or 120 s after its last
  # datagram.
  wait "$spid" || true
  spid=''
  {
    tr ' ' '\n' <"$out/client.out"
    check_delivery "$out/delivered" "$input"
    echo "client_status=$crc"
    loopback_counts
  } >"$out/stats"
}

# The burst of the floor under the rules every session has (the counters
# and the drop rule at 0 %): what one datagram and one acknowledgement per
# message allow where the sessions run.
floor_burst() {
  watch_loopback "$brel_server_port" 0
  exec "$@"
}

case ${1:-} in
  brel-session) shift; brel_session "$@"; exit ;;
  enet-session) shift; enet_session "$@"; exit ;;
  floor-burst) shift; floor_burst "$@"; exit ;;
esac

quick=0
rounds=3
lines=10000
loss=20
cpus=''
wanted=()
window=''
timeout=''
defines=()
profile=1
root=$repo/build/versus-enet
out=''
usage="usage: $0 [--quick] [--rounds N] [--lines N] [--loss PCT] [--cpus LIST] [--levels \"6 5 2\"] [--window W] [--timeout MS] [--define BREL_NAME=N]... [--no-profile] [--build-root DIR] [--out FILE]"
while (($#)); do
  case $1 in
    --quick) rounds=1; lines=300; quick=1; shift ;;
    --rounds) rounds=$2; shift 2 ;;
    --lines) lines=$2; shift 2 ;;
    --loss) loss=$2; shift 2 ;;
    --cpus) cpus=$2; shift 2 ;;
    --levels) read -r -a wanted <<<"$2"; shift 2 ;;
    --window) window=$2; shift 2 ;;
    --timeout) timeout=$2; shift 2 ;;
    --define) defines+=("$2"); shift 2 ;;
    --no-profile) profile=0; shift ;;
    --build-root) root=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    *) echo "$usage" >&2; exit 2 ;;
  esac
done
[[ $rounds =~ ^[1-9][0-9]*$ && $lines =~ ^[1-9][0-9]{0,4}$ && $loss =~ ^[0-9]{1,2}$ &&
  $cpus =~ ^([0-9]+([-,][0-9]+)*)?$ && $window =~ ^([1-9][0-9]*)?$ &&
  $timeout =~ ^([1-9][0-9]*)?$ ]] ||
  { echo "$usage (at most 99999 lines, loss below 100)" >&2; exit 2; }
if ((${#wanted[@]} == 0)); then
  if ((quick)); then wanted=(6); else wanted=(6 5 2); fi
fi
for name in "${defines[@]}"; do
  [[ $name =~ ^BREL_[A-Z_]+=[0-9]+$ ]] || { echo "$usage (--define BREL_NAME=NUMBER)" >&2; exit 2; }
done
for level in "${wanted[@]}"; do
  [[ $level =~ ^[2-6]$ ]] || { echo "$usage (levels 2 to 6)" >&2; exit 2; }
done
for tool in cmake nft strace perl unshare ip taskset; do
  command -v "$tool" >/dev/null || { echo "versus_enet.sh: $tool is missing" >&2; exit 1; }
done
# Every timed run goes through pin: the CPUs given, or this shell's.
[[ -n $cpus ]] || cpus=$(taskset -pc $$ | sed 's/.*: //')
pin=(taskset -c "$cpus")
first_cpu=${cpus%%[-,]*}
mkdir -p "$root"
root=$(realpath "$root")
[[ -n $out ]] || out=$root/results.md
start=$EPOCHSECONDS

# Configures and builds client and server of one BREL configuration in $1:
# level $2, loss $3 %. Levels 5 and 6 keep the project's window and
# time-outs unless --window, --timeout or --define gave others (a value
# given to an earlier run of the same tree is removed from its cache
# first); level 2 pauses 1 ms. Returns 3 when the tree does not offer that level.
build_brel() {
  local dir=$1 level=$2 rate=$3 args=() name
  if ((level >= 5)); then
    declare -A given=([BREL_WINDOW]=$window [BREL_TIMEOUT]=$timeout)
    for name in "${defines[@]}"; do given[${name%%=*}]=${name#*=}; done
    for name in BREL_WINDOW BREL_TIMEOUT BREL_RTO_MIN BREL_RTO_MAX BREL_GAP_RESEND "${!given[@]}"; do
      if [[ -n ${given[$name]:-} ]]; then args+=(-D"$name=${given[$name]}"); else args+=(-U"$name"); fi
    done
  else
    args+=(-DBREL_TIMEOUT=1)
  fi
  if ! cmake -S "$repo" -B "$dir" -DBREL_VERSION="$level" "${args[@]}" \
    -DBREL_DEBUG=0 -DBREL_TIME_UNIT=ms \
    -DBREL_LOSS_RATE="$rate" -DBREL_BUILD_TESTS=OFF -DBREL_BUILD_BENCH=OFF \
    >"$dir.cmake.log" 2>&1; then
    grep -q 'BREL_VERSION' "$dir.cmake.log" && return 3
    cat "$dir.cmake.log" >&2
    return 1
  fi
  cmake --build "$dir" -j2 --target client server >"$dir.build.log" 2>&1 ||
    { cat "$dir.build.log" >&2; return 1; }
}

# The window and time-out values a BREL tree's programs were built with
# (an empty window is the level's own: the compile flags say which).
brel_settings() {
  grep -o 'BREL_[A-Z_]*\(WINDOW\|TIMEOUT\|RTO\|GAP\)[A-Z_]*=[0-9]*' \
    "$1/CMakeFiles/brel.dir/flags.make" | sort -u | sed 's/=/ /' | paste -sd, | sed 's/,/, /g'
}

build_enet() {
  local dir=$1
  cmake -S "$repo" -B "$dir" -DBREL_BUILD_TESTS=OFF -DBREL_BUILD_BENCH=ON \
    >"$dir.cmake.log" 2>&1 || { cat "$dir.cmake.log" >&2; return 1; }
  cmake --build "$dir" -j3 --target enet_peer udp_pingpong udp_floor >"$dir.build.log" 2>&1 ||
    { echo "versus_enet.sh: enet_peer, udp_pingpong or udp_floor not built (is libenet-dev installed?)" >&2
      cat "$dir.build.log" >&2; return 1; }
}

echo "building (BREL levels ${wanted[*]} at $loss % and 0 %; the ENet peer and the floor)"
build_enet "$root/enet" &
enet_build=$!
declare -A building=()
for level in "${wanted[@]}"; do
  for l in "$loss" 0; do
    build_brel "$root/v$level-loss$l" "$level" "$l" &
    building[$level-$l]=$!
    ((loss == 0)) && break
  done
done
levels=()
failed=0
for level in "${wanted[@]}"; do
  offered=1
  for l in "$loss" 0; do
    rc=0
    wait "${building[$level-$l]}" || rc=$?
    ((rc == 3)) && offered=0
    ((rc == 0 || rc == 3)) || failed=1
    ((loss == 0)) && break
  done
  if ((offered)); then levels+=("$level"); else echo "level $level: not offered by this tree, left out"; fi
done
wait "$enet_build" || failed=1
((failed == 0)) || exit 1
peer=$root/enet/bin/enet_peer
echo "built in $((EPOCHSECONDS - start)) s"
main_level=${levels[0]:-}
# Each window level's values, as "level L: NAME VALUE, ...; ".
settings=''
for level in "${levels[@]}"; do
  ((level >= 5)) || continue
  settings+="level $level: $(brel_settings "$root/v$level-loss0"); "
done
[[ -z $settings ]] || echo "BREL ${settings%; }"

input=$root/input.txt
for ((i = 1; i <= lines; i++)); do printf 'message %05d abcdefg\n' "$i"; done >"$input"

# One session in a fresh namespace, on the CPUs; its stats land in $1/stats.
in_namespace() {
  brel_in_netns "${pin[@]}" bash "$self" "$@"
}

# The floor of round $1: a bare round trip on the CPUs and on the first
# alone, then the one-way burst with one acknowledgement per message.
floor() {
  local ping one burst counted
  ping=$(brel_in_netns "${pin[@]}" "$root/enet/bin/udp_pingpong" $((2 * lines)) 37)
  one=$(brel_in_netns taskset -c "$first_cpu" "$root/enet/bin/udp_pingpong" $((2 * lines)) 37)
  burst=$(brel_in_netns "${pin[@]}" "$root/enet/bin/udp_floor" "$lines" 37 64)
  counted=$(in_namespace floor-burst "$root/enet/bin/udp_floor" "$lines" 37 64)
  printf '%s,%s,%s,%s,%s,%s\n' "$1" "$(sed -n 's/^median_us=//p' <<<"$ping")" \
    "$(sed -n 's/^median_us=//p' <<<"$one")" "$(sed -n 's/^seconds=//p' <<<"$burst")" \
    "$(sed -n 's/^messages_per_second=//p' <<<"$burst")" \
    "$(sed -n 's/^messages_per_second=//p' <<<"$counted")" >>"$floor_csv"
  printf '  floor: round trip %s us (CPUs %s), %s us (CPU %s); burst %s; with the sessions'"'"' rules %s messages/s\n' \
    "$(sed -n 's/^median_us=//p' <<<"$ping")" "$cpus" "$(sed -n 's/^median_us=//p' <<<"$one")" \
    "$first_cpu" "$(head -n 1 <<<"$burst")" "$(sed -n 's/^messages_per_second=//p' <<<"$counted")"
}

csv=$root/runs.csv
floor_csv=$root/floor.csv
echo "round,loss,config,result,elapsed_s,delivered,in_order,copies,to_server,from_server,sent_datagrams,detail,from_first_line_s" >"$csv"
echo "round,pingpong_median_us,pingpong_one_cpu_median_us,burst_s,burst_messages_per_second,burst_with_rules_messages_per_second" >"$floor_csv"
# Appends the run whose stats are in $4 to the table: round $1, loss $2,
# configuration $3.
record() {
  local stats=$4 key value
  local result='' elapsed_s='' delivered='' in_order='' copies='' to_server='' from_server=''
  local sent_datagrams='' from_first_line_s='' detail
  while IFS='=' read -r key value; do
    case $key in
      result | elapsed_s | delivered | in_order | copies | to_server | from_server | sent_datagrams | from_first_line_s)
        printf -v "$key" '%s' "$value" ;;
    esac
  done <"$stats"
  detail=$(grep -E '^(expiries|rtt_start_ms|rtt_end_ms|received_datagrams|dropped|gave_up|client_drops|server_drops)=' "$stats" | paste -sd' ')
  echo "$1,$2,$3,$result,$elapsed_s,$delivered,$in_order,$copies,$to_server,$from_server,$sent_datagrams,$detail,$from_first_line_s" >>"$csv"
  printf '  %-13s %-9s %10s s (from the first line %s s)  %5s of %s delivered, in order %s  copies %s  datagrams %s/%s  %s\n' \
    "$3" "$result" "$elapsed_s" "${from_first_line_s:--}" "$delivered" "$lines" "$in_order" "${copies:--}" \
    "${to_server:--}" "${from_server:--}" "$detail"
}

echo "load before: $(uptime)"
for ((r = 1; r <= rounds; r++)); do
  echo "round $r"
  floor "$r"
  for l in "$loss" 0; do
    echo "round $r, $l % loss"
    configs=(enet-settled)
    for level in "${levels[@]}"; do configs+=("brel-$level"); done
    configs+=(enet-shipped)
    for c in "${configs[@]}"; do
      dir=$root/runs/r$r-loss$l-$c
      rm -rf "$dir"
      case $c in
        enet-*) in_namespace enet-session "$peer" "${c#enet-}" "$l" "$input" "$dir" ;;
        brel-*) in_namespace brel-session "$root/v${c#brel-}-loss$l/bin" "$input" "$dir" ;;
      esac
      record "$r" "$l" "$c" "$dir/stats"
    done
    ((loss == 0)) && break
  done
done
echo "load after: $(uptime)"

# Where one message's time goes at 0 % loss: system calls and trace lines,
# BREL's from the build timed at 0 %. strace slows every call down, which
# a time-out that follows the round trip follows too; the copies of the
# profiled run are reported beside its counts.
prof=$root/profile
rm -rf "$prof"
mkdir -p "$prof"
if ((profile)); then
  echo "profiling at 0 % loss: BREL level ${main_level:-none}, settled ENet"
  if [[ -n $main_level ]]; then
    pbin=$prof/brel-bin
    mkdir -p "$pbin"
    for p in client server; do
      printf '#!/bin/sh\nexec strace -c -f -o %q %q "$@"\n' "$prof/brel-$p.strace" \
        "$root/v$main_level-loss0/bin/$p" >"$pbin/$p"
      chmod +x "$pbin/$p"
    done
    in_namespace brel-session "$pbin" "$input" "$prof/brel"
  fi
  epeer=$prof/enet_peer
  printf '#!/bin/sh\nexec strace -c -f -o %q.$1.strace %q "$@"\n' "$prof/enet" "$peer" >"$epeer"
  chmod +x "$epeer"
  in_namespace enet-session "$epeer" settled 0 "$input" "$prof/enet"
fi

# Calls per message from one strace -c summary: the total, then the four
# most frequent.
per_message() {
  local top
  top=$(awk '$1 ~ /^-+$/ {dash++; next} dash == 1 && NF >= 5 {print $4, $NF}' "$1" |
    sort -k1,1nr | head -n 4 |
    awk -v n="$lines" '{printf "%s%s %.2f", (NR > 1 ? ", " : ""), $2, $1 / n}')
  awk -v n="$lines" -v top="$top" '$NF == "total" {printf "%.2f calls/message (%s)", $4 / n, top}' "$1"
}

{
  echo "### BREL beside ENet: $lines lines of 22 bytes, $loss % loss each way"
  echo
  echo "$rounds round(s), $(date -u '+%Y-%m-%d %H:%M') UTC, every run on CPUs $cpus (taskset),"
  echo "load before and after in the script's output. BREL: debug 0, BREL_TIME_UNIT ms;"
  echo "${settings}level 2 with a 1 ms time-out."
  echo "Time in seconds: median [min, max] over the rounds. Settled ENet is timed"
  echo "from its first line (after its connection and warm-up), shipped ENet from"
  echo "its connect; BREL's time runs, like settled ENet's, from its client's"
  echo "connection to the last line delivered, and its whole run (start, handshake,"
  echo "every line, the close) stands beside it. Ratios: this configuration's time"
  echo "over settled ENet's in the same round (below 1: faster than settled"
  echo "ENet). Copies: sent beyond one per message (BREL's client"
  echo "trace). Datagrams: those that reached the loopback towards the server and"
  echo "from it (nftables, before any drop), median over the rounds."
  echo
  echo "| loss | configuration | time (s) | whole run (s) | messages/s (median) | exactly once, in order | ÷ ENet settled (median [min, max]) | copies per message (median) | datagrams to / from the server |"
  echo "|---|---|---|---|---|---|---|---|---|"
  awk -F, -v lines="$lines" '
    function median(a, m,   i, j, x) {
      for (i = 1; i <= m; i++) for (j = i + 1; j <= m; j++) if (a[j] < a[i]) { x = a[i]; a[i] = a[j]; a[j] = x }
      return (m % 2) ? a[(m + 1) / 2] : (a[m / 2] + a[m / 2 + 1]) / 2
    }
    NR == 1 {next}
    {
      key = $2 "|" $3; i = ++n[key]; t[key, i] = ($13 != "" ? $13 : $5); w[key, i] = $5
      if ($13 != "") whole[key] = 1
      if ($7 == 1 && $6 == lines) ok[key]++
      if ($3 == "enet-settled" && $4 == "done") ref[$1, $2] = $5
      run[key, i] = $1; cp[key, i] = $8; to[key, i] = $9; from[key, i] = $10
      if (!(key in order)) { order[key] = ++keys; name[keys] = key }
      if ($4 != "done") bad[key] = bad[key] " " $4 "@" $5 "s(" $6 ")"
    }
    END {
      for (k = 1; k <= keys; k++) {
        key = name[k]; split(key, p, "|"); m = n[key]
        delete v; delete q; delete c; delete a; delete b; delete u; nq = 0
        for (i = 1; i <= m; i++) {
          v[i] = t[key, i]; u[i] = w[key, i]; c[i] = cp[key, i] / lines; a[i] = to[key, i]; b[i] = from[key, i]
          # A round whose settled ENet run failed has no ratio.
          if ((run[key, i], p[1]) in ref) q[++nq] = t[key, i] / ref[run[key, i], p[1]]
        }
        med = median(v, m)
        wh = (key in whole) ? sprintf("%.3f [%.3f, %.3f]", median(u, m), u[1], u[m]) : "-"
        ratio = nq ? sprintf("%.3g [%.3g, %.3g]%s", median(q, nq), q[1], q[nq], nq < m ? sprintf(" (%d of %d rounds)", nq, m) : "") : "-"
        copies = (cp[key, 1] == "") ? "-" : sprintf("%.4f", median(c, m))
        grams = (to[key, 1] == "") ? "-" : sprintf("%d / %d", median(a, m), median(b, m))
        printf "| %s %% | %s | %.3f [%.3f, %.3f] | %s | %.0f | %d of %d%s | %s | %s | %s |\n",
          p[1], p[2], med, v[1], v[m], wh, (med > 0 ? lines / med : 0), ok[key] + 0, m,
          bad[key] ? " (" substr(bad[key], 2) ")" : "", ratio, copies, grams
      }
    }' "$csv"
  if [[ -n $main_level ]]; then
    echo
    echo "Level $main_level against settled ENet and the floor, round by round (floor:"
    echo "bench/udp_pingpong's median round trip of 37 + 15 bytes, and bench/udp_floor's"
    echo "burst of $lines datagrams of 37 bytes, one 15-byte acknowledgement each, 64 in flight,"
    echo "bare and under the sessions' nftables rules; level $main_level's rate is its lines over"
    echo "its time from the first line):"
    echo
    echo "| round | loss | ENet settled (s) | level $main_level (s) | level $main_level, whole run (s) | level $main_level ÷ ENet settled | level $main_level copies (% of the lines), timer expiries | round trip, CPUs $cpus / CPU $first_cpu (µs) | burst, bare / with the rules (messages/s) | level $main_level ÷ burst rate, bare / with the rules |"
    echo "|---|---|---|---|---|---|---|---|---|---|"
    awk -F, -v lines="$lines" -v lvl="brel-$main_level" '
      function median(a, m,   i, j, x) {
        for (i = 1; i <= m; i++) for (j = i + 1; j <= m; j++) if (a[j] < a[i]) { x = a[i]; a[i] = a[j]; a[j] = x }
        return (m % 2) ? a[(m + 1) / 2] : (a[m / 2] + a[m / 2 + 1]) / 2
      }
      FNR == 1 {next}
      FILENAME ~ /floor.csv$/ { pp[$1] = $2; p1[$1] = $3; br[$1] = $5; bc[$1] = $6; next }
      $3 == "enet-settled" { e[$1, $2] = $5; eok[$1, $2] = ($4 == "done") }
      $3 == lvl {
        b[$1, $2] = ($13 != "" ? $13 : $5); wb[$1, $2] = $5; c[$1, $2] = $8
        x[$1, $2] = match($12, /expiries=[0-9]+/) ? substr($12, RSTART + 9, RLENGTH - 9) : "-"
        if (!(($2) in seen)) { seen[$2]; ls[++nl] = $2 } ; rounds[$1] }
      END {
        for (j = 1; j <= nl; j++) {
          l = ls[j]; m = 0; nq = 0; delete q; delete f; delete g
          for (r = 1; (r, l) in b; r++) {
            m++; rate = lines / b[r, l]
            # A round whose settled ENet run failed has no ratio.
            ratio = eok[r, l] ? sprintf("%.3g", q[++nq] = b[r, l] / e[r, l]) : "- (ENet failed)"
            fl = (l == 0) ? sprintf("%.3f / %.3f", rate / br[r], (bc[r] > 0 ? rate / bc[r] : 0)) : "-"
            if (l == 0) { f[m] = rate / br[r]; g[m] = (bc[r] > 0 ? rate / bc[r] : 0) }
            printf "| %d | %s %% | %.3f | %.3f | %.3f | %s | %d (%.2f %%), %s | %.1f / %.1f | %.0f / %.0f | %s |\n",
              r, l, e[r, l], b[r, l], wb[r, l], ratio, c[r, l], 100 * c[r, l] / lines, x[r, l], pp[r], p1[r], br[r], bc[r], fl
          }
          printf "| median | %s %% | | | | %s | | | | %s |\n", l, nq ? sprintf("%.3g", median(q, nq)) : "-",
            (l == 0) ? sprintf("%.3f / %.3f", median(f, m), median(g, m)) : "-"
        }
      }' "$floor_csv" "$csv"
  fi
  echo
  echo "Packing, median over the rounds: datagrams the client side sent towards the"
  echo "server (ENet: its host's own count while timed; BREL: nftables, the handshake"
  echo "and the close included) and messages per datagram:"
  echo
  awk -F, -v lines="$lines" -v lvl="brel-${main_level:-none}" '
    function median(a, m,   i, j, x) {
      for (i = 1; i <= m; i++) for (j = i + 1; j <= m; j++) if (a[j] < a[i]) { x = a[i]; a[i] = a[j]; a[j] = x }
      return (m % 2) ? a[(m + 1) / 2] : (a[m / 2] + a[m / 2 + 1]) / 2
    }
    NR == 1 {next}
    $3 == "enet-settled" && $4 == "done" && $11 != "" { e[$2, ++ne[$2]] = $11; if (!(($2) in seen)) { seen[$2]; ls[++nl] = $2 } }
    $3 == lvl && $9 != "" { b[$2, ++nb[$2]] = $9 }
    END {
      for (j = 1; j <= nl; j++) {
        l = ls[j]; delete x; delete y
        for (i = 1; i <= ne[l]; i++) x[i] = e[l, i]
        for (i = 1; i <= nb[l]; i++) y[i] = b[l, i]
        me = median(x, ne[l])
        printf "- %s %% loss: ENet settled %d datagrams, %.1f messages each", l, me, lines / me
        if (nb[l]) { mb = median(y, nb[l]); printf "; BREL level %s %d datagrams, %.2f messages each", substr(lvl, 6), mb, lines / mb }
        printf "\n"
      }
    }' "$csv"
  if ((profile)); then
    echo
    echo "At 0 % loss, per message ($lines messages, strace -c -f):"
    echo
    if [[ -n $main_level ]]; then
      echo "- BREL level $main_level client: $(per_message "$prof/brel-client.strace")"
      echo "- BREL level $main_level server: $(per_message "$prof/brel-server.strace")"
      echo "  (copies in the profiled run: $(sed -n 's/^copies=//p' "$prof/brel/stats"))"
      awk -v n="$lines" -F= '/^(client|server)_lines=/ {printf "- BREL level '"$main_level"' trace lines per message, timed run of round 1: %s %.2f\n", $1, $2 / n}' \
        "$root/runs/r1-loss0-brel-$main_level/stats"
    fi
    echo "- ENet client: $(per_message "$prof/enet.client.strace")"
    echo "- ENet server: $(per_message "$prof/enet.server.strace")"
  fi
} >"$out"
cat "$out"
echo "runs in $csv, the floor in $floor_csv; done in $((EPOCHSECONDS - start)) s"
# BREL must deliver every line once and in order in every run; what ENet
# does is reported above, not judged.
failed=$(awk -F, -v lines="$lines" 'NR > 1 && $3 ~ /^brel-/ && !($4 == "done" && $6 == lines && $7 == 1)' "$csv" | wc -l)
((failed == 0)) || { echo "versus_enet.sh: $failed BREL run(s) did not deliver every line once and in order" >&2; exit 1; }
