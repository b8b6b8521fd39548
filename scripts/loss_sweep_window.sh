#!/usr/bin/env bash
# The loss sweep's window levels: data transmissions per message and
# messages per second against the loss rate at level 5 (Go-Back-N) and
# level 6 (Selective Repeat), debug 0, BREL_WINDOW W, a retransmission
# time-out of MS ms (at level 6 the first value, the time-out then follows
# the measured round trip). scripts/loss_sweep.sh runs it after level 2
# with its own rates, message count, time-out, window and directories.
#
#   scripts/loss_sweep_window.sh --rates "0 10 ..." --messages N
#       [--timeout MS] [--window W] [--cpus LIST] --build-root DIR --out DIR
#
# Without --window or --timeout, the project's default. --cpus LIST runs
# every session under taskset -c LIST (the builds where the script was
# started).
#
# One build per level and rate (at most four building at once), then one
# session per level and rate, one after another (each sends as fast as its
# window lets it, so sessions at once would share the CPUs and the
# messages per second with them), each in a network namespace of its own
# (scripts/versus_enet.sh's session: every line checked delivered exactly
# once and in order). A tree without these levels is reported and skipped.
#
# From the client's trace: message k is sent once ("Packet envoye") plus
# once per "Packet renvoye (seq k)". Go-Back-N resends a whole window at a
# time, so neighbouring messages' counts are not independent: the 95 %
# interval of the mean comes from 20 batch means of consecutive messages
# (t with 19 degrees of freedom, 2.093). Theory, for independent loss p on
# data and acknowledgements (p the emulator's exact drop probability):
#   Selective Repeat: each copy and its own acknowledgement get through
#     with (1-p)^2, so 1/(1-p)^2 transmissions per message;
#   Go-Back-N: an acknowledgement lost is covered by the next cumulative
#     one, and each copy of the oldest message that is lost costs the W in
#     flight again: 1 + W p/(1-p) = (1 - p + W p)/(1 - p).
# Writes OUT/loss_sweep_window.csv and OUT/loss_sweep_window.png.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# shellcheck source-path=SCRIPTDIR source=lib/brel_run.sh
source "$repo/scripts/lib/brel_run.sh"
rates=() messages='' timeout='' window='' cpus='' root='' out=''
usage="usage: $0 --rates \"R...\" --messages N [--timeout MS] [--window W] [--cpus LIST] --build-root DIR --out DIR"
while (($#)); do
  case $1 in
    --rates) read -r -a rates <<<"$2"; shift 2 ;;
    --messages) messages=$2; shift 2 ;;
    --timeout) timeout=$2; shift 2 ;;
    --window) window=$2; shift 2 ;;
    --cpus) cpus=$2; shift 2 ;;
    --build-root) root=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    *) echo "$usage" >&2; exit 2 ;;
  esac
done
[[ ${#rates[@]} -gt 0 && $messages =~ ^[1-9][0-9]{0,4}$ && $timeout =~ ^([1-9][0-9]*)?$ &&
  $window =~ ^([1-9][0-9]*)?$ && $cpus =~ ^([0-9]+([-,][0-9]+)*)?$ && -n $root && -n $out ]] ||
  { echo "$usage" >&2; exit 2; }
for r in "${rates[@]}"; do [[ $r =~ ^[0-9]{1,2}$ ]] || { echo "$usage" >&2; exit 2; }; done
mkdir -p "$out" "$root"
root=$(realpath "$root")
start=$EPOCHSECONDS
pin=()
[[ -z $cpus ]] || pin=(taskset -c "$cpus")
# A value not given is the project's: removed from a tree's cache, where an
# earlier run may have left another.
settings=()
if [[ -n $window ]]; then settings+=(-DBREL_WINDOW="$window"); else settings+=(-UBREL_WINDOW); fi
if [[ -n $timeout ]]; then settings+=(-DBREL_TIMEOUT="$timeout"); else settings+=(-UBREL_TIMEOUT); fi
label=w${window:-default}-t${timeout:-default}

# Builds client and server of level $2 at loss $3 % in $1; 3 when the tree
# does not offer the level.
build() {
  local dir=$1 level=$2 rate=$3
  if ! cmake -S "$repo" -B "$dir" -DBREL_VERSION="$level" "${settings[@]}" \
    -DBREL_DEBUG=0 -DBREL_LOSS_RATE="$rate" \
    -DBREL_TIME_UNIT=ms -DBREL_BUILD_TESTS=OFF -DBREL_BUILD_BENCH=OFF \
    >"$dir.cmake.log" 2>&1; then
    grep -q BREL_VERSION "$dir.cmake.log" && return 3
    cat "$dir.cmake.log" >&2
    return 1
  fi
  cmake --build "$dir" -j2 --target client server >"$dir.build.log" 2>&1 ||
    { cat "$dir.build.log" >&2; return 1; }
}

levels=()
for level in 5 6; do
  rc=0
  build "$root/$label-v$level-loss${rates[0]}" "$level" "${rates[0]}" || rc=$?
  if ((rc == 3)); then echo "level $level: not offered by this tree, left out"; continue; fi
  ((rc == 0)) || exit 1
  levels+=("$level")
done
((${#levels[@]})) || { echo "no window level to sweep"; exit 0; }
# The values the trees were built with (an empty window is the level's
# own: the compile flags say which; the window levels share one only when
# it is given).
flags=$root/$label-v${levels[0]}-loss${rates[0]}/CMakeFiles/brel.dir/flags.make
window=$(grep -o 'BREL_WINDOW=[0-9]*' "$flags" | head -n 1 | cut -d= -f2)
timeout=$(grep -o 'BREL_TIMEOUT=[0-9]*' "$flags" | head -n 1 | cut -d= -f2)
echo "building the window levels (${levels[*]}), W $window, time-out $timeout ms"
jobs=()
failed=0
for level in "${levels[@]}"; do
  for r in "${rates[@]:1}"; do
    build "$root/$label-v$level-loss$r" "$level" "$r" &
    jobs+=($!)
    if ((${#jobs[@]} == 4)); then
      for j in "${jobs[@]}"; do wait "$j" || failed=1; done
      jobs=()
    fi
  done
done
for j in "${jobs[@]}"; do wait "$j" || failed=1; done
((failed == 0)) || { echo "a window build failed" >&2; exit 1; }
echo "built in $((EPOCHSECONDS - start)) s"

input=$root/window-input.txt
for ((i = 1; i <= messages; i++)); do printf 'message %05d abcdefg\n' "$i"; done >"$input"

csv=$out/loss_sweep_window.csv
echo "level,loss_rate_percent,window,messages,data_transmissions,per_message,batch_sd,ci95_low,ci95_high,theory_per_message,deviation_percent,theory_in_interval,client_drops,server_drops,session_seconds,messages_per_second,delivered_in_order" >"$csv"
for level in "${levels[@]}"; do
  for r in "${rates[@]}"; do
    dir=$root/$label-v$level-loss$r
    rm -rf "$dir/run"
    brel_in_netns "${pin[@]}" bash "$repo/scripts/versus_enet.sh" brel-session "$dir/bin" "$input" "$dir/run"
    # shellcheck disable=SC1091,SC2154
    (source "$dir/run/stats"
      ((in_order == 1)) || { echo "level $level, loss $r %: $delivered of $messages delivered, in order $in_order" >&2; exit 1; }
      awk -v level="$level" -v r="$r" -v w="$window" -v want="$messages" \
        -v cdrop="$client_drops" -v sdrop="$server_drops" -v secs="$elapsed_s" \
        -v sent="$brel_data_sent" -v copy="$brel_window_copy" '
        $0 == sent { first++; next }
        # A copy: the prefix, the number, a closing parenthesis.
        index($0, copy) == 1 && substr($0, length(copy) + 1) ~ /^[0-9]+\)$/ {
          k = substr($0, length(copy) + 1); k = substr(k, 1, length(k) - 1); again[k]++; resent++ }
        END {
          if (first != want) { printf "level %d, loss %d %%: %d first sends of %d\n", level, r, first, want > "/dev/stderr"; exit 1 }
          t = int(r / 100 * 2147483647 + 0.5); p = (t + 1) / 2147483648
          theory = (level == 5) ? (1 - p + w * p) / (1 - p) : 1 / (1 - p)^2
          # Message k carries number k (the handshake starts at 0).
          batches = 20; size = int(want / batches)
          for (b = 0; b < batches; b++) {
            s = 0
            for (k = b * size; k < (b + 1) * size; k++) s += 1 + again[k]
            m[b] = s / size; sum += m[b]
          }
          mean = (first + resent) / want; bm = sum / batches
          for (b = 0; b < batches; b++) ss += (m[b] - bm)^2
          sd = sqrt(ss / (batches - 1)); half = 2.093 * sd / sqrt(batches)
          lo = mean - half; hi = mean + half
          printf "%d,%d,%d,%d,%d,%.4f,%.4f,%.4f,%.4f,%.4f,%+.2f,%s,%d,%d,%.3f,%.0f,yes\n",
            level, r, w, want, first + resent, mean, sd, lo, hi, theory, (mean / theory - 1) * 100,
            (lo - 1e-6 <= theory && theory <= hi + 1e-6) ? "yes" : "no", cdrop, sdrop, secs, want / secs
        }' "$dir/run/client.log" >>"$csv")
  done
done
gnuplot -e "csv='$csv'; level2='$out/loss_sweep.csv'; png='$out/loss_sweep_window.png'; w=$window" \
  "$repo/scripts/loss_sweep_window.gp"
[[ -s $out/loss_sweep_window.png ]] || { echo "no window plot written" >&2; exit 1; }
awk -F, 'NR == 1 { next }
  { printf "level %d %3d %% %6d msgs %7d tx  %7.4f [%7.4f, %7.4f]  theory %7.4f  %+6.2f %%  in: %-3s  %7.3f s  %6d msg/s\n",
      $1, $2, $4, $5, $6, $8, $9, $10, $11, $12, $15, $16 }' "$csv"
echo "window levels: $((EPOCHSECONDS - start)) s"
echo "written: $csv $out/loss_sweep_window.png"
