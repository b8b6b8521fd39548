#!/usr/bin/env bash
# The stats files of the sessions are sourced: their keys are the variables.
# shellcheck disable=SC1090,SC1091,SC2154
# What one message costs at level 2 with BREL_TIMEOUT 1 and no loss: wall
# seconds per message against the protocol's floor (one `timeout` sleep per
# message), CPU per message and peak resident memory of both programs.
#
#   scripts/cost.sh [--build-root DIR] [--lines N] [--debug 0|1] [--only s|ms]
#   scripts/cost.sh --calls [--build-root DIR] [--lines N] [--rounds R]
#                   [--cpus LIST]
#
# Builds its own configurations under DIR (default build/cost), then runs
# server and client in a fresh network namespace (unshare -n, or -rn as a user).
# First the shipped unit (BREL_TIMEOUT 1 s, N lines, default 20); then the
# ms unit: time-outs of 1 and 10 ms, debug 0 and 1, loss 0 (5000 and 1000
# messages), each against its floor (one time-out per message) and against
# the round trip of a bare UDP ping-pong between two processes on the
# loopback (bench/udp_pingpong.cpp). --only picks one of the two. Needs
# bash 5, cmake, g++, libbenchmark-dev (the bench directory's
# configuration), iproute2 (ip) and util-linux (unshare).
#
# --calls: what the print path costs. Levels 2, 4 and 6 at debug 0 and 1
# (BREL_TIME_UNIT ms, no loss; levels 2 and 4 pause 1 ms, level 6 keeps the
# project's window and time-out), built under DIR/calls-vL-dD; each runs one
# session of N lines (default 2000) of 22 bytes under strace -c -f, client
# and server, and prints the system calls per message of each program: all,
# write, futex, and the most frequent; then level 6 at debug 0 and 1 without
# strace, R rounds (default 3) of 10,000 lines: the time of the client's whole
# run or, if later, of the server's last line (scripts/versus_enet.sh's
# session, which checks every line delivered once and in order). --cpus
# pins every session (default: this shell's CPUs). Needs strace besides.
#   scripts/cost.sh calls-run BIN_DIR INPUT OUT_DIR [strace]
# runs one such session in a fresh namespace (its stats in OUT_DIR/stats;
# with strace, OUT_DIR/{client,server}.strace), for a comparison of two trees
# in alternation.
#
# Internal entry used by scripts/loss_sweep.sh too, inside a namespace whose
# loopback is up:
#   scripts/cost.sh session BIN_DIR LINES OUT_DIR
# runs one server/client session and writes OUT_DIR/{server.log,client.log,
# stats}; stats holds key=value lines.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
self=$repo/scripts/cost.sh
# shellcheck source-path=SCRIPTDIR source=lib/brel_run.sh
source "$repo/scripts/lib/brel_run.sh"

# CPU time of every thread of a process so far, in nanoseconds (the
# scheduler's own account: finer than the 10 ms ticks of /proc/PID/stat).
cpu_ns() {
  local total=0 run _
  for f in /proc/"$1"/task/*/schedstat; do
    read -r run _ <"$f" || continue
    total=$((total + run))
  done
  echo "$total"
}

# Peak resident set of a process, in KiB.
hwm_kb() { awk '/^VmHWM:/ {print $2}' /proc/"$1"/status; }

# Waits for the notice "done" of a brel_copy_and_notify on descriptor $1
# until the epoch second $2.
wait_notice() { brel_read_notice "$1" $(($2 - EPOCHSECONDS)) "done"; }

# One session: server, then client with LINES lines on its input. The
# server's readiness and the client's progress are read from their output as
# it comes, so nothing polls.
session() {
  local bin=$1 lines=$2 out=$3
  mkdir -p "$out"
  : >"$out/server.log"
  : >"$out/client.log"
  local fifo
  fifo=$(mktemp -d)
  mkfifo "$fifo/server.out" "$fifo/server.note" "$fifo/client.in" \
    "$fifo/client.out" "$fifo/client.note"
  local scopy='' ccopy=''
  # The two programs' process ids stay global so that the exit trap can end
  # them (by id) if the session fails half-way.
  spid='' cpid=''
  # shellcheck disable=SC2064
  trap "[[ -n \${cpid:-} ]] && kill \$cpid 2>/dev/null; [[ -n \${spid:-} ]] && kill \$spid 2>/dev/null; rm -rf '$fifo'" EXIT
  # Generous bound: 50 passes per message, then something is wrong.
  local deadline=$((EPOCHSECONDS + 60 + lines * 50))

  brel_copy_and_notify "$out/server.log" "" "$brel_bound_line" 1 \
    <"$fifo/server.out" >"$fifo/server.note" &
  scopy=$!
  "$bin/server" >"$fifo/server.out" &
  spid=$!
  local snote
  exec {snote}<"$fifo/server.note"
  if ! wait_notice "$snote" "$deadline" || ! kill -0 "$spid" 2>/dev/null; then
    echo "cost.sh: the server did not get ready" >&2
    return 1
  fi
  local s_cpu0
  s_cpu0=$(cpu_ns "$spid")

  brel_copy_and_notify "$out/client.log" "" "$brel_sent_prefix" \
    "$lines" "$out/sent_times" <"$fifo/client.out" >"$fifo/client.note" &
  ccopy=$!
  local cnote cin t0 t1
  t0=$EPOCHREALTIME
  "$bin/client" <"$fifo/client.in" >"$fifo/client.out" &
  cpid=$!
  exec {cin}>"$fifo/client.in"
  exec {cnote}<"$fifo/client.note"
  for ((i = 1; i <= lines; i++)); do printf 'message %d\n' "$i" >&"$cin"; done
  if ! wait_notice "$cnote" "$deadline"; then
    echo "cost.sh: the client did not send its $lines lines in time" >&2
    return 1
  fi
  t1=$EPOCHREALTIME

  # Both processes are idle now: the client waits for its next line, the
  # server for the next datagram.
  local c_cpu c_hwm s_cpu s_hwm
  c_cpu=$(cpu_ns "$cpid")
  c_hwm=$(hwm_kb "$cpid")
  s_cpu=$(cpu_ns "$spid")
  s_hwm=$(hwm_kb "$spid")
  # Two more seconds with nothing to do: blocked waits must cost nothing.
  sleep 2
  local c_idle s_idle
  c_idle=$(($(cpu_ns "$cpid") - c_cpu))
  s_idle=$(($(cpu_ns "$spid") - s_cpu))

  # End of input: the client closes its socket and exits; the server runs
  # until it is stopped.
  exec {cin}>&-
  local crc=0
  wait "$cpid" || crc=$?
  cpid=''
  kill -TERM "$spid"
  wait "$spid" 2>/dev/null || true
  spid=''
  wait "$ccopy" "$scopy" || true
  exec {cnote}<&- {snote}<&-

  local delivered
  delivered=$(grep -c "^$(brel_regex "$brel_delivered_prefix")message [0-9]*$" "$out/server.log" || true)
  {
    echo "lines=$lines"
    echo "wall_s=$(awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.6f", b - a}')"
    echo "client_cpu_ns=$c_cpu"
    echo "server_cpu_ns=$s_cpu"
    echo "server_startup_cpu_ns=$s_cpu0"
    echo "client_idle_cpu_ns=$c_idle"
    echo "server_idle_cpu_ns=$s_idle"
    echo "client_hwm_kb=$c_hwm"
    echo "server_hwm_kb=$s_hwm"
    echo "client_rc=$crc"
    echo "delivered=$delivered"
    # The median time from one message's end to the next: the steady cost,
    # without the machine's occasional stalls that the mean carries.
    echo "median_gap_s=$(awk 'NR > 1 {printf "%.6f\n", $1 - prev} {prev = $1}' "$out/sent_times" |
      sort -g | awk '{v[NR] = $1} END {if (NR == 0) print 0; else if (NR % 2) print v[(NR + 1) / 2]; else printf "%.6f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2}')"
    echo "first_sends=$(grep -c -x -F -- "$brel_data_sent" "$out/client.log" || true)"
    echo "resends=$(grep -c -x -F -- "$brel_copy_note" "$out/client.log" || true)"
    echo "client_drops=$(grep -c -x -F -- "$brel_loss_line" "$out/client.log" || true)"
    echo "server_drops=$(grep -c -x -F -- "$brel_loss_line" "$out/server.log" || true)"
  } >"$out/stats"
  if ((crc != 0)) || ((delivered != lines)); then
    echo "cost.sh: client status $crc, $delivered of $lines lines delivered" >&2
    return 1
  fi
}

# Configures and builds client and server of one configuration in $1:
# level 2, time-out $2, loss $3 %, debug $4, unit $5 (s unless given).
build_config() {
  local dir=$1 timeout=$2 loss=$3 debug=$4 unit=${5:-s}
  mkdir -p "$(dirname "$dir")"
  cmake -S "$repo" -B "$dir" -DBREL_VERSION=2 -DBREL_TIMEOUT="$timeout" \
    -DBREL_LOSS_RATE="$loss" -DBREL_DEBUG="$debug" -DBREL_TIME_UNIT="$unit" \
    -DBREL_BUILD_TESTS=OFF -DBREL_BUILD_BENCH=OFF >"$dir.cmake.log" 2>&1 ||
    { cat "$dir.cmake.log" >&2; return 1; }
  cmake --build "$dir" -j4 --target client server >"$dir.build.log" 2>&1 ||
    { cat "$dir.build.log" >&2; return 1; }
}

# Runs one session of $2 lines with the programs of tree $1 in a fresh
# namespace; its stats land in $1/cost-run/stats.
run_session() {
  rm -rf "$1/cost-run"
  brel_in_netns bash "$self" session "$1/bin" "$2" "$1/cost-run"
}

# Configures and builds client and server of level $2, debug $3 in $1 (ms,
# no loss; levels below 5 pause 1 ms, levels 5 and 6 keep the project's
# window and time-out).
build_calls() {
  local dir=$1 level=$2 debug=$3 args=()
  if ((level < 5)); then args+=(-DBREL_TIMEOUT=1); else args+=(-UBREL_TIMEOUT -UBREL_WINDOW); fi
  mkdir -p "$(dirname "$dir")"
  cmake -S "$repo" -B "$dir" -DBREL_VERSION="$level" "${args[@]}" \
    -DBREL_LOSS_RATE=0 -DBREL_DEBUG="$debug" -DBREL_TIME_UNIT=ms \
    -DBREL_BUILD_TESTS=OFF -DBREL_BUILD_BENCH=OFF >"$dir.cmake.log" 2>&1 ||
    { cat "$dir.cmake.log" >&2; return 1; }
  cmake --build "$dir" -j2 --target client server >"$dir.build.log" 2>&1 ||
    { cat "$dir.build.log" >&2; return 1; }
}

# One session of the lines in $2 with the programs in $1, in a fresh
# namespace, through scripts/versus_enet.sh's session; with $4 = strace,
# each program runs under strace -c -f, its summary in $3/<program>.strace.
calls_run() {
  local bin=$1 input=$2 out=$3 how=${4:-}
  rm -rf "$out"
  mkdir -p "$out"
  if [[ $how == strace ]]; then
    local wrapped=$out/bin
    mkdir -p "$wrapped"
    for p in client server; do
      printf '#!/bin/sh\nexec strace -c -f -o %q %q "$@"\n' "$out/$p.strace" \
        "$(realpath "$bin/$p")" >"$wrapped/$p"
      chmod +x "$wrapped/$p"
    done
    bin=$wrapped
  fi
  brel_in_netns "${pin[@]}" bash "$repo/scripts/versus_enet.sh" brel-session \
    "$bin" "$input" "$out/session"
  cp "$out/session/stats" "$out/stats"
  if ! grep -qx 'result=done' "$out/stats" ||
    ! grep -qx "delivered=$(wc -l <"$input")" "$out/stats" ||
    ! grep -qx 'in_order=1' "$out/stats"; then
    echo "cost.sh: $bin: not every line delivered once, in order ($out/stats)" >&2
    return 1
  fi
}

# System calls per message from one strace -c summary ($1) of $2 messages:
# all, write, futex, then the three most frequent.
calls_per_message() {
  local top
  top=$(awk '$1 ~ /^-+$/ {dash++; next} dash == 1 && NF >= 5 {print $4, $NF}' "$1" |
    sort -k1,1nr | head -n 3 | awk -v n="$2" '{printf " %s %.2f", $2, $1 / n}')
  awk -v n="$2" -v top="$top" '
    $1 ~ /^-+$/ {dash++; next}
    dash == 1 && NF >= 5 {calls[$NF] = $4}
    $NF == "total" {total = $4}
    END {printf "%.2f | %.2f | %.2f |%s |\n", total / n, calls["write"] / n, calls["futex"] / n, top}' "$1"
}

pin=()
if [[ ${1:-} == calls-run ]]; then
  shift
  [[ -z ${BREL_COST_CPUS:-} ]] || pin=(taskset -c "$BREL_COST_CPUS")
  calls_run "$@"
  exit
fi

if [[ ${1:-} == session ]]; then
  shift
  session "$@"
  exit
fi
if [[ ${1:-} == build ]]; then
  shift
  build_config "$@"
  exit
fi

root=$repo/build/cost
lines=''
debug=1
only=''
calls=0
rounds=3
cpus=''
usage="usage: $0 [--build-root DIR] [--lines N] [--debug 0|1] [--only s|ms] | --calls [--build-root DIR] [--lines N] [--rounds R] [--cpus LIST]"
while (($#)); do
  case $1 in
    --build-root) root=$2; shift 2 ;;
    --lines) lines=$2; shift 2 ;;
    --debug) debug=$2; shift 2 ;;
    --only) only=$2; shift 2 ;;
    --calls) calls=1; shift ;;
    --rounds) rounds=$2; shift 2 ;;
    --cpus) cpus=$2; shift 2 ;;
    *) echo "$usage" >&2; exit 2 ;;
  esac
done
[[ -z $only || $only == s || $only == ms ]] || { echo "$usage" >&2; exit 2; }
root=$(realpath -m "$root")
mkdir -p "$root"

# --- --calls: system calls per message at levels 2, 4 and 6, and level 6's
# time for 10,000 lines ----------------------------------------------------
if ((calls)); then
  [[ $rounds =~ ^[1-9][0-9]*$ && ${lines:-1} =~ ^[1-9][0-9]*$ && $cpus =~ ^([0-9]+([-,][0-9]+)*)?$ ]] ||
    { echo "$usage" >&2; exit 2; }
  command -v strace >/dev/null || { echo "cost.sh: strace is missing" >&2; exit 1; }
  lines=${lines:-2000}
  [[ -n $cpus ]] || cpus=$(taskset -pc $$ | sed 's/.*: //')
  pin=(taskset -c "$cpus")
  echo "building levels 2, 4 and 6 at debug 0 and 1 (ms, no loss) under $root"
  pids=()
  for level in 2 4 6; do
    for d in 0 1; do
      build_calls "$root/calls-v$level-d$d" "$level" "$d" &
      pids+=($!)
    done
  done
  for p in "${pids[@]}"; do wait "$p"; done
  input=$root/calls-input.txt
  for ((i = 1; i <= lines; i++)); do printf 'message %05d abcdefg\n' "$i"; done >"$input"
  long=$root/calls-input-10000.txt
  for ((i = 1; i <= 10000; i++)); do printf 'message %05d abcdefg\n' "$i"; done >"$long"
  echo
  echo "System calls per message, $lines messages of 22 bytes, no loss (strace -c -f, start-up included):"
  echo
  echo "| level | debug | program | all | write | futex | most frequent |"
  echo "|---|---|---|---|---|---|---|"
  for level in 2 4 6; do
    for d in 0 1; do
      dir=$root/calls-v$level-d$d
      calls_run "$dir/bin" "$input" "$dir/strace-run" strace
      for p in client server; do
        echo "| $level | $d | $p | $(calls_per_message "$dir/strace-run/$p.strace" "$lines")"
      done
    done
  done
  echo
  echo "Level 6, 10,000 lines, no loss, $rounds round(s) on CPUs $cpus (seconds; messages/s):"
  for d in 0 1; do
    times=()
    for ((r = 1; r <= rounds; r++)); do
      dir=$root/calls-v6-d$d
      calls_run "$dir/bin" "$long" "$dir/timed-$r"
      times+=("$(sed -n 's/^elapsed_s=//p' "$dir/timed-$r/stats")")
    done
    printf '%s\n' "${times[@]}" | sort -g | awk -v d="$d" '{v[NR] = $1}
      END {m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
           printf "debug %d: median %.3f s (%.0f messages/s), min %.3f, max %.3f\n", d, m, 10000 / m, v[1], v[NR]}'
  done
  echo "logs: $root/calls-v*-d*/{strace-run,timed-*}"
  exit 0
fi
lines=${lines:-20}

# --- The shipped unit: level 2, BREL_TIMEOUT 1 (one second), loss 0 -------
if [[ $only != ms ]]; then
  build=$root/s-t1-d$debug
  timeout=1
  echo "building level 2, BREL_TIMEOUT $timeout s, loss 0, debug $debug in $build"
  build_config "$build" "$timeout" 0 "$debug"
  run_session "$build" "$lines"
  out=$build/cost-run
  # shellcheck disable=SC1091
  source "$out/stats"
  awk -v n="$lines" -v t="$timeout" -v wall="$wall_s" -v ccpu="$client_cpu_ns" \
    -v scpu="$server_cpu_ns" -v chwm="$client_hwm_kb" -v shwm="$server_hwm_kb" \
    -v resends="$resends" -v sstart="$server_startup_cpu_ns" \
    -v cidle="$client_idle_cpu_ns" -v sidle="$server_idle_cpu_ns" '
    function verdict(ok) { return ok ? "met" : "MISSED" }
    BEGIN {
      per = wall / n; over = (per / t - 1) * 100
      cc = ccpu / n / 1e6; sc = scpu / n / 1e6
      cm = chwm / 1024; sm = shwm / 1024
      printf "%d messages in %.3f s, %d retransmissions\n", n, wall, resends
      printf "wall per message   %.4f s  floor %d s  %+.2f %% above  (target < 1 %%: %s)\n", per, t, over, verdict(over < 1)
      printf "CPU per message    client %.3f ms  server %.3f ms  (target < 2 ms: %s)\n", cc, sc, verdict(cc < 2 && sc < 2)
      printf "                   (start-up included; server start-up alone %.3f ms)\n", sstart / 1e6
      printf "CPU while idle 2 s client %.3f ms  server %.3f ms\n", cidle / 1e6, sidle / 1e6
      printf "peak resident      client %.2f MiB  server %.2f MiB  (target < 10 MiB: %s)\n", cm, sm, verdict(cm < 10 && sm < 10)
    }'
  echo "logs: $out"
fi

# --- The ms unit: time-outs of 1 and 10 ms, debug 0 and 1, loss 0, beside a
# bare UDP ping-pong between two processes ---------------------------------
if [[ $only != s ]]; then
  echo
  echo "building level 2, BREL_TIME_UNIT ms, loss 0: time-outs 1 and 10 ms, debug 0 and 1; the ping-pong"
  pids=()
  for t in 1 10; do
    for d in 0 1; do
      build_config "$root/ms-t$t-d$d" "$t" 0 "$d" ms &
      pids+=($!)
    done
  done
  (
    cmake -S "$repo" -B "$root/pingpong" -DBREL_BUILD_TESTS=OFF \
      -DBREL_BUILD_BENCH=ON >"$root/pingpong.cmake.log" 2>&1 &&
      cmake --build "$root/pingpong" -j4 --target udp_pingpong \
        >"$root/pingpong.build.log" 2>&1
  ) || { cat "$root/pingpong.cmake.log" "$root/pingpong.build.log" >&2; exit 1; }
  for p in "${pids[@]}"; do wait "$p"; done

  # Round trip of the bare exchange, then the same exchange with the
  # sender's pause: the physical limit of one message at each time-out.
  pingpong() {
    brel_in_netns "$root/pingpong/bin/udp_pingpong" "$1" 24 "$2" \
      >"$root/pingpong-$2.out"
    head -1 "$root/pingpong-$2.out"
  }
  pingpong 20000 0
  pingpong 5000 1000
  pingpong 1000 10000
  value() { awk -F= -v k="$2" '$1 == k {print $2}' "$root/pingpong-$1.out"; }
  rtt_us=$(value 0 median_us)

  # Each session in turn, so that they do not share the CPUs: about 10 s each.
  for t in 1 10; do
    for d in 0 1; do
      n=$((t == 1 ? 5000 : 1000))
      run_session "$root/ms-t$t-d$d" "$n"
    done
  done
  printf '\n%-8s %-5s %8s %9s %8s %9s %8s %6s %8s %9s %8s %12s %11s\n' time-out debug messages "ms/msg" "msgs/s" "/floor" "above" "/RTT" "/paced" "median" "above" "CPU cl/srv" "goal"
  for t in 1 10; do
    for d in 0 1; do
      (
        # shellcheck disable=SC1091
        source "$root/ms-t$t-d$d/cost-run/stats"
        awk -v t="$t" -v d="$d" -v n="$lines" -v wall="$wall_s" -v rtt="$rtt_us" \
          -v paced="$(value $((t * 1000)) mean_us)" -v gap="$median_gap_s" \
          -v ccpu="$client_cpu_ns" -v scpu="$server_cpu_ns" -v resends="$resends" '
          BEGIN {
            per = wall / n * 1000; over = (per / t - 1) * 100
            goal = t == 10 ? (over < 2 ? "< 2 %: met" : "< 2 %: MISSED") : "-"
            med = gap * 1000
            printf "%5d ms %5d %8d %9.4f %8.1f %9.4f %+7.2f%% %6.0f %8.4f %9.4f %+7.2f%% %5.3f/%5.3f %11s\n",
              t, d, n, per, 1000 / per, per / t, over, per * 1000 / rtt,
              per * 1000 / paced, med, (med / t - 1) * 100, ccpu / n / 1e6, scpu / n / 1e6, goal
            if (resends) printf "         (%d retransmissions: waits that ended before their acknowledgement)\n", resends
          }'
      )
    done
  done
  echo "ms/msg: wall time per message (the mean); /floor: against one time-out per message;"
  echo "/RTT: against the ping-pong's median round trip ($rtt_us us); /paced: against the mean round of"
  echo "the ping-pong that pauses one time-out before its receive ($(value 1000 mean_us) and $(value 10000 mean_us) us);"
  echo "median: the median time from one message's end to the next, in ms, and how far above the floor;"
  echo "CPU in ms per message, start-up included; the goal is judged on the mean."
  echo "logs: $root/ms-t*-d*/cost-run"
fi
