#!/usr/bin/env bash
# BREL beside ENet on the same job: LINES lines of 22 bytes (21 characters
# and the newline), client to server on the loopback, LOSS % of the
# datagrams lost each way, every line checked delivered exactly once and in
# order. Each session runs alone in a network namespace of its own; the
# configurations take turns within each round, and rounds follow one
# another in one invocation.
#
#   scripts/versus_enet.sh [--quick] [--rounds N] [--lines N] [--loss PCT]
#                          [--build-root DIR] [--out FILE]
#
# BREL: its own client and server, built under DIR (default
# build/versus-enet) with debug 0 and a 1 ms time-out (BREL_TIME_UNIT ms),
# at level 6 and level 5 with BREL_WINDOW 16 and at level 2, at LOSS % and
# at 0 %, the loss made by its own emulator (BREL_LOSS_RATE). A level the
# tree cannot build is reported and left out. The time is the client's
# whole run (start, connect, every line, close) or, if later, the moment the
# server printed the last line.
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
# Then, at 0 % loss, where the time of one message goes: system calls of
# each program (strace -c -f, one session of LINES lines per program) and
# trace lines per message, for BREL at its highest level built and for
# settled ENet.
#
# Full: 3 rounds of 10,000 lines at 20 %; the table on standard output and
# in FILE (default DIR/results.md), each run in DIR/runs.csv. --quick: one
# round of 300 lines (a check that the harness works). Fails when a BREL run
# did not deliver every line once and in order; ENet's runs are reported. Needs root (unshare
# -n, nft), bash 5, cmake, g++, perl, libenet-dev, libbenchmark-dev (the
# bench directory's configuration), nftables, strace, iproute2.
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
  local t0 t1 t2='' crc=0
  t0=$EPOCHREALTIME
  timeout "$deadline" "$bin/client" <"$input" >"$out/client.log" || crc=$?
  t1=$EPOCHREALTIME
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
    awk -v a="$t0" -v b="$t1" -v c="${t2:-0}" \
      'BEGIN {e = (c > b ? c : b) - a; printf "elapsed_s=%.6f\n", e}'
    check_delivery "$out/delivered" "$input"
    echo "gave_up=$(grep -c '^fermeture abandonnee' "$out/client.log" || true)"
    echo "client_lines=$(wc -l <"$out/client.log")"
    echo "server_lines=$(wc -l <"$out/server.log")"
    echo "client_drops=$(grep -c '^\[BREL-CORE\] Perte du paquet$' "$out/client.log" || true)"
    echo "server_drops=$(grep -c '^\[BREL-CORE\] Perte du paquet$' "$out/server.log" || true)"
  } >"$out/stats"
}

enet_session() {
  local peer=$1 mode=$2 loss=$3 input=$4 out=$5 lines
  lines=$(wc -l <"$input")
  mkdir -p "$out"
  # Every UDP datagram that reaches the loopback's input is counted, then
  # LOSS % of them dropped.
  nft -f - <<EOF
table inet versus_loss {
  chain input {
    type filter hook input priority 0;
    iifname "lo" meta l4proto udp counter
    iifname "lo" meta l4proto udp numgen random mod 100 < $loss counter drop
  }
}
EOF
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
  # The server leaves on the client's disconnect, or 10 s after its last
  # datagram.
  wait "$spid" || true
  spid=''
  local counts
  counts=$(nft list table inet versus_loss | sed -n 's/.*counter packets \([0-9]*\).*/\1/p' | paste -sd' ')
  {
    tr ' ' '\n' <"$out/client.out"
    check_delivery "$out/delivered" "$input"
    echo "client_status=$crc"
    echo "datagrams=${counts%% *}"
    echo "dropped=${counts##* }"
  } >"$out/stats"
}

case ${1:-} in
  brel-session) shift; brel_session "$@"; exit ;;
  enet-session) shift; enet_session "$@"; exit ;;
esac

rounds=3
lines=10000
loss=20
root=$repo/build/versus-enet
out=''
usage="usage: $0 [--quick] [--rounds N] [--lines N] [--loss PCT] [--build-root DIR] [--out FILE]"
while (($#)); do
  case $1 in
    --quick) rounds=1; lines=300; shift ;;
    --rounds) rounds=$2; shift 2 ;;
    --lines) lines=$2; shift 2 ;;
    --loss) loss=$2; shift 2 ;;
    --build-root) root=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    *) echo "$usage" >&2; exit 2 ;;
  esac
done
[[ $rounds =~ ^[1-9][0-9]*$ && $lines =~ ^[1-9][0-9]{0,4}$ && $loss =~ ^[0-9]{1,2}$ ]] ||
  { echo "$usage (at most 99999 lines, loss below 100)" >&2; exit 2; }
for tool in cmake nft strace perl unshare ip; do
  command -v "$tool" >/dev/null || { echo "versus_enet.sh: $tool is missing" >&2; exit 1; }
done
mkdir -p "$root"
root=$(realpath "$root")
[[ -n $out ]] || out=$root/results.md
start=$EPOCHSECONDS

# Configures and builds client and server of one BREL configuration in $1:
# level $2, loss $3 %, time-out $4 ms (1 unless given). Returns 3 when the
# tree does not offer that level.
build_brel() {
  local dir=$1 level=$2 rate=$3 rto=${4:-1} window=()
  ((level >= 5)) && window=(-DBREL_WINDOW=16)
  if ! cmake -S "$repo" -B "$dir" -DBREL_VERSION="$level" "${window[@]}" \
    -DBREL_DEBUG=0 -DBREL_TIMEOUT="$rto" -DBREL_TIME_UNIT=ms \
    -DBREL_LOSS_RATE="$rate" -DBREL_BUILD_TESTS=OFF -DBREL_BUILD_BENCH=OFF \
    >"$dir.cmake.log" 2>&1; then
    grep -q 'BREL_VERSION' "$dir.cmake.log" && return 3
    cat "$dir.cmake.log" >&2
    return 1
  fi
  cmake --build "$dir" -j3 --target client server >"$dir.build.log" 2>&1 ||
    { cat "$dir.build.log" >&2; return 1; }
}

build_enet() {
  local dir=$1
  cmake -S "$repo" -B "$dir" -DBREL_BUILD_TESTS=OFF -DBREL_BUILD_BENCH=ON \
    >"$dir.cmake.log" 2>&1 || { cat "$dir.cmake.log" >&2; return 1; }
  cmake --build "$dir" -j3 --target enet_peer >"$dir.build.log" 2>&1 ||
    { echo "versus_enet.sh: enet_peer not built (is libenet-dev installed?)" >&2
      cat "$dir.build.log" >&2; return 1; }
}

echo "building (BREL levels 6, 5, 2 at $loss % and 0 %; the ENet peer)"
build_enet "$root/enet" &
enet_build=$!
levels=()
for level in 6 5 2; do
  rc=0
  build_brel "$root/v$level-loss$loss" "$level" "$loss" || rc=$?
  if ((rc == 3)); then
    echo "level $level: not offered by this tree, left out"
    continue
  fi
  ((rc == 0)) || exit 1
  if ((loss != 0)); then build_brel "$root/v$level-loss0" "$level" 0; fi
  levels+=("$level")
done
wait "$enet_build"
peer=$root/enet/bin/enet_peer
echo "built in $((EPOCHSECONDS - start)) s"

input=$root/input.txt
for ((i = 1; i <= lines; i++)); do printf 'message %05d abcdefg\n' "$i"; done >"$input"

# One session in a fresh namespace; its stats land in $1/stats.
in_namespace() {
  brel_in_netns bash "$self" "$@"
}

csv=$root/runs.csv
echo "round,loss,config,result,elapsed_s,delivered,in_order,detail" >"$csv"
# Appends the run whose stats are in $4 to the table: round $1, loss $2,
# configuration $3.
record() {
  local stats=$4 result elapsed delivered in_order detail
  result=$(sed -n 's/^result=//p' "$stats")
  elapsed=$(sed -n 's/^elapsed_s=//p' "$stats")
  delivered=$(sed -n 's/^delivered=//p' "$stats")
  in_order=$(sed -n 's/^in_order=//p' "$stats")
  detail=$(grep -E '^(rtt_start_ms|rtt_end_ms|datagrams|dropped|gave_up|client_drops|server_drops)=' "$stats" | paste -sd' ')
  echo "$1,$2,$3,$result,$elapsed,$delivered,$in_order,$detail" >>"$csv"
  printf '  %-13s %-9s %10s s  %5s of %s delivered, in order %s  %s\n' \
    "$3" "$result" "$elapsed" "$delivered" "$lines" "$in_order" "$detail"
}

echo "load before: $(uptime)"
for ((r = 1; r <= rounds; r++)); do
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

# Where one message's time goes at 0 % loss: system calls and trace lines.
# strace slows every call down by far more than a 1 ms time-out, so the
# window levels are profiled with a 5 s one, which no timer then
# reaches: the calls counted are those of the steady run without loss.
# (At level 2 the time-out is a pause before each wait; it stays 1 ms.)
profile_level=${levels[0]:-}
echo "profiling at 0 % loss: BREL level ${profile_level:-none}, settled ENet"
prof=$root/profile
rm -rf "$prof"
mkdir -p "$prof"
if [[ -n $profile_level ]]; then
  profile_rto=1
  ((profile_level >= 5)) && profile_rto=5000
  build_brel "$root/v$profile_level-profile" "$profile_level" 0 "$profile_rto"
  pbin=$prof/brel-bin
  mkdir -p "$pbin"
  for p in client server; do
    printf '#!/bin/sh\nexec strace -c -f -o %q %q "$@"\n' "$prof/brel-$p.strace" \
      "$root/v$profile_level-profile/bin/$p" >"$pbin/$p"
    chmod +x "$pbin/$p"
  done
  in_namespace brel-session "$pbin" "$input" "$prof/brel"
fi
epeer=$prof/enet_peer
printf '#!/bin/sh\nexec strace -c -f -o %q.$1.strace %q "$@"\n' "$prof/enet" "$peer" >"$epeer"
chmod +x "$epeer"
in_namespace enet-session "$epeer" settled 0 "$input" "$prof/enet"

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
  echo "$rounds round(s), $(date -u +%Y-%m-%d), load before and after in the"
  echo "script's output. Time in seconds: median [min, max] over the rounds;"
  echo "delivered: runs with every line exactly once and in order."
  echo
  echo "| loss | configuration | time (s) | messages/s (median) | delivered in order | ENet settled / this (median [min, max]) |"
  echo "|---|---|---|---|---|---|"
  awk -F, -v rounds="$rounds" -v lines="$lines" '
    NR == 1 {next}
    {
      key = $2 "|" $3; t[key, ++n[key]] = $5; if ($7 == 1 && $6 == lines) ok[key]++
      if ($3 == "enet-settled") ref[$1, $2] = $5
      run[key, n[key]] = $1
      if (!(key in order)) { order[key] = ++keys; name[keys] = key }
      if ($4 != "done") bad[key] = bad[key] " " $4 "@" $5 "s(" $6 ")"
    }
    function median(a, m,   i, j, x) {
      for (i = 1; i <= m; i++) for (j = i + 1; j <= m; j++) if (a[j] < a[i]) { x = a[i]; a[i] = a[j]; a[j] = x }
      return (m % 2) ? a[(m + 1) / 2] : (a[m / 2] + a[m / 2 + 1]) / 2
    }
    END {
      for (k = 1; k <= keys; k++) {
        key = name[k]; split(key, p, "|"); m = n[key]
        delete v; delete q
        for (i = 1; i <= m; i++) { v[i] = t[key, i]; q[i] = ref[run[key, i], p[1]] / t[key, i] }
        med = median(v, m); lo = v[1]; hi = v[m]
        qm = median(q, m); qlo = q[1]; qhi = q[m]
        printf "| %s %% | %s | %.3f [%.3f, %.3f] | %.0f | %d of %d%s | %.3g [%.3g, %.3g] |\n",
          p[1], p[2], med, lo, hi, lines / med, ok[key] + 0, m, bad[key] ? " (" substr(bad[key], 2) ")" : "", qm, qlo, qhi
      }
    }' "$csv"
  echo
  echo "At 0 % loss, per message ($lines messages, strace -c -f):"
  echo
  if [[ -n $profile_level ]]; then
    echo "- BREL level $profile_level client: $(per_message "$prof/brel-client.strace")"
    echo "- BREL level $profile_level server: $(per_message "$prof/brel-server.strace")"
    echo "  (time-out $profile_rto ms; timer expiries in the profiled run: $(grep -c '^expiration du temporisateur' "$prof/brel/client.log" || true))"
    awk -v n="$lines" -F= '/^(client|server)_lines=/ {printf "- BREL level '"$profile_level"' trace lines per message, timed run of round 1: %s %.2f\n", $1, $2 / n}' \
      "$root/runs/r1-loss0-brel-$profile_level/stats"
  fi
  echo "- ENet client: $(per_message "$prof/enet.client.strace")"
  echo "- ENet server: $(per_message "$prof/enet.server.strace")"
} >"$out"
cat "$out"
echo "runs in $csv; done in $((EPOCHSECONDS - start)) s"
# BREL must deliver every line once and in order in every run; what ENet
# does is reported above, not judged.
failed=$(awk -F, -v lines="$lines" 'NR > 1 && $3 ~ /^brel-/ && !($4 == "done" && $6 == lines && $7 == 1)' "$csv" | wc -l)
((failed == 0)) || { echo "versus_enet.sh: $failed BREL run(s) did not deliver every line once and in order" >&2; exit 1; }
