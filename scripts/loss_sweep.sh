#!/usr/bin/env bash
# Data transmissions per message against the loss rate, at level 2, debug 0,
# with a time-out of 2 ms (BREL_TIME_UNIT ms): one build per rate (the rate
# is fixed at build time), one server/client session per rate, all sessions
# at once, each in a network namespace of its own.
#
#   scripts/loss_sweep.sh [--quick] [--messages N] [--timeout MS]
#                         [--window W] [--build-root DIR] [--out DIR]
#
# Full: rates 0, 10, ..., 70 %, 5000 messages each, into docs/. --quick:
# rates 0 and 40 %, 300 messages each, into a temporary directory (a check
# that the sweep still works). Builds go under build/loss-sweep/. Needs root
# (unshare -n), cmake, g++, perl, gnuplot (gnuplot-nox).
#
# From the client's trace, per message: "Packet envoye" starts it, every
# "Pas de pdu recu, envoi d'un doublon" is one more transmission, "le bon Ack
# a été reçu" ends it. Messages are independent trials, so the 95 % interval
# of the mean is 1.96 sample standard deviations over the square root of the
# count. The losses are the two traces' "[BREL-CORE] Perte du paquet" lines.
# Every data transmission is lost at the client or reaches the server, which
# acknowledges each one it receives; each message ends on one acknowledgement
# that got through. So transmissions = messages + data lost + acks lost +
# retransmissions no loss explains (a wait that ended before its
# acknowledgement came back: that acknowledgement then arrives during the
# next message's wait, where the client prints "mauvais pdu reçu").
#
# Then levels 5 and 6 at the same rates, message count and time-out (as
# their retransmission time-out), with BREL_WINDOW W (--window, default 8):
# scripts/loss_sweep_window.sh, which writes loss_sweep_window.csv and
# loss_sweep_window.png beside the level-2 files.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# shellcheck source-path=SCRIPTDIR source=lib/brel_run.sh
source "$repo/scripts/lib/brel_run.sh"
rates=(0 10 20 30 40 50 60 70)
messages=5000
timeout=2
out=$repo/docs
root=$repo/build/loss-sweep
window=8
usage="usage: $0 [--quick] [--messages N] [--timeout MS] [--window W] [--build-root DIR] [--out DIR]"
while (($#)); do
  case $1 in
    --quick) rates=(0 40); messages=300; out=''; shift ;;
    --messages) messages=$2; shift 2 ;;
    --timeout) timeout=$2; shift 2 ;;
    --window) window=$2; shift 2 ;;
    --build-root) root=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    *) echo "$usage" >&2; exit 2 ;;
  esac
done
[[ $messages =~ ^[1-9][0-9]*$ && $timeout =~ ^[1-9][0-9]*$ ]] || { echo "$usage" >&2; exit 2; }
[[ -n $out ]] || out=$(mktemp -d)
mkdir -p "$out" "$root"
root=$(realpath "$root")
start=$EPOCHSECONDS

build() {
  local dir=$1 rate=$2
  if ! cmake -S "$repo" -B "$dir" -DBREL_VERSION=2 -DBREL_DEBUG=0 \
    -DBREL_TIMEOUT="$timeout" -DBREL_LOSS_RATE="$rate" -DBREL_TIME_UNIT=ms \
    -DBREL_BUILD_TESTS=OFF -DBREL_BUILD_BENCH=OFF >"$dir.cmake.log" 2>&1 ||
    ! cmake --build "$dir" -j2 --target client server >"$dir.build.log" 2>&1; then
    cat "$dir.cmake.log" "$dir.build.log" >&2 2>/dev/null
    return 1
  fi
}

echo "building ${#rates[@]} configurations (level 2, debug 0, time-out $timeout ms)"
pids=()
for r in "${rates[@]}"; do
  build "$root/t$timeout-loss$r" "$r" &
  pids+=($!)
done
failed=0
for i in "${!pids[@]}"; do
  wait "${pids[$i]}" || { echo "loss ${rates[$i]} %: build failed" >&2; failed=1; }
done
((failed == 0)) || exit 1
echo "built in $((EPOCHSECONDS - start)) s"

echo "running ${#rates[@]} sessions of $messages messages at once"
run_start=$EPOCHSECONDS
pids=()
for r in "${rates[@]}"; do
  dir=$root/t$timeout-loss$r
  rm -rf "$dir/run"
  brel_in_netns bash "$repo/scripts/cost.sh" session "$dir/bin" "$messages" "$dir/run" &
  pids+=($!)
done
for i in "${!pids[@]}"; do
  wait "${pids[$i]}" || { echo "loss ${rates[$i]} %: session failed" >&2; failed=1; }
done
((failed == 0)) || exit 1
echo "sessions done in $((EPOCHSECONDS - run_start)) s"

csv=$out/loss_sweep.csv
echo "loss_rate_percent,messages,data_transmissions,per_message,sample_sd,ci95_low,ci95_high,ci95_half_width_percent_of_theory,theory_per_message,deviation_percent,theory_in_interval,data_lost,acks_lost,data_loss_fraction,ack_loss_fraction,theory_at_drawn_losses,unexplained_retransmissions,stale_acks,per_message_without_unexplained,wall_seconds" >"$csv"
for r in "${rates[@]}"; do
  run=$root/t$timeout-loss$r/run
  # shellcheck disable=SC1091,SC2154
  wall=$(source "$run/stats" && echo "$wall_s")
  acks_lost=$(grep -c -x -F -- "$brel_loss_line" "$run/server.log" || true)
  awk -v r="$r" -v want="$messages" -v al="$acks_lost" -v wall="$wall" \
    -v sent="$brel_data_sent" -v copy="$brel_copy_note" -v good="$brel_good_ack" \
    -v stale_ack="$brel_bad_pdu" -v lost="$brel_loss_line" '
    $0 == sent { if (open) { print "message " n + 1 " started twice" > "/dev/stderr"; exit 1 }
                 open = 1; tx = 1; next }
    $0 == copy { tx++; next }
    $0 == good { n++; s += tx; ss += tx * tx; open = 0; next }
    $0 == stale_ack { stale++; next }
    $0 == lost { dl++ }
    END {
      if (n != want || open) { printf "loss %d %%: %d messages ended of %d\n", r, n, want > "/dev/stderr"; exit 1 }
      # The emulator drops a draw d <= round(r/100 * (2^31-1)), d uniform
      # on [0, 2^31-1]: p = (threshold + 1) / 2^31.
      t = int(r / 100 * 2147483647 + 0.5); p = (t + 1) / 2147483648
      theory = 1 / (1 - p)^2
      mean = s / n; sd = n > 1 ? sqrt((ss - n * mean * mean) / (n - 1)) : 0
      if (sd != sd || ss - n * mean * mean < 0) sd = 0
      half = 1.96 * sd / sqrt(n); lo = mean - half; hi = mean + half
      unexplained = s - n - dl - al
      pd = dl / s; pa = (s - dl) > 0 ? al / (s - dl) : 0
      printf "%d,%d,%d,%.4f,%.4f,%.4f,%.4f,%.2f,%.4f,%+.2f,%s,%d,%d,%.4f,%.4f,%.4f,%d,%d,%.4f,%.1f\n",
        r, n, s, mean, sd, lo, hi, half / theory * 100, theory, (mean / theory - 1) * 100,
        (lo - 1e-6 <= theory && theory <= hi + 1e-6) ? "yes" : "no", dl, al, pd, pa,
        1 / ((1 - pd) * (1 - pa)), unexplained, stale, (s - unexplained) / n, wall
    }' "$run/client.log" >>"$csv"
done
gnuplot -e "csv='$csv'; png='$out/loss_sweep.png'" "$repo/scripts/loss_sweep.gp"
[[ -s $out/loss_sweep.png ]] || { echo "no plot written" >&2; exit 1; }

# The table, then the verdict against the goals.
awk -F, 'NR == 1 { next }
  { printf "%3d %% %6d msgs %7d tx  %7.4f [%7.4f, %7.4f] (+-%.2f %%)  theory %7.4f  %+6.2f %%  in: %-3s  lost %d/%d  unexplained %d  %6.1f s\n",
      $1, $2, $3, $4, $6, $7, $8, $9, $10, $11, $12, $13, $17, $20
    if ($8 > 3) wide++
    if ($11 != "yes") out++
    if ($17 != 0) unexplained += $17 }
  END { printf "intervals wider than +-3 %% of the theory: %d; theory outside the interval: %d; unexplained retransmissions: %d\n",
          wide, out, unexplained }' "$csv"
bash "$repo/scripts/loss_sweep_window.sh" --rates "${rates[*]}" --messages "$messages" \
  --timeout "$timeout" --window "$window" --build-root "$root" --out "$out"
echo "whole sweep: $((EPOCHSECONDS - start)) s"
echo "written: $csv $out/loss_sweep.png"
