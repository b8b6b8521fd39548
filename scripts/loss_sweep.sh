#!/usr/bin/env bash
# Data transmissions per message against the loss rate, at level 2 with
# BREL_TIMEOUT 1: one build per rate (the rate is fixed at build time), one
# server/client session per rate, all sessions at once, each in a network
# namespace of its own. Counts, from the client's trace, first sends
# ("Packet envoye") plus retransmissions ("Pas de pdu recu, envoi d'un
# doublon") and writes a CSV and a gnuplot PNG beside the value 1/(1-p)^2 for
# independent loss p on data and acknowledgement.
#
#   scripts/loss_sweep.sh [--quick] [--build-root DIR] [--out DIR]
#
# Full: rates 0, 10, ..., 60 %, 30 lines each, into docs/ (about 4 minutes
# after the builds). --quick: rates 0 and 40 %, 3 lines each, into a
# temporary directory (a check that the sweep still works). Needs root
# (unshare -n), cmake, g++, perl, gnuplot (gnuplot-nox).
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
rates=(0 10 20 30 40 50 60)
lines=30
out=$repo/docs
root=$repo/build-sweep
while (($#)); do
  case $1 in
    --quick) rates=(0 40); lines=3; out=''; shift ;;
    --build-root) root=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    *) echo "usage: $0 [--quick] [--build-root DIR] [--out DIR]" >&2; exit 2 ;;
  esac
done
[[ -n $out ]] || out=$(mktemp -d)
mkdir -p "$out" "$root"
root=$(realpath "$root")

for r in "${rates[@]}"; do
  echo "building loss $r %"
  bash "$repo/scripts/cost.sh" build "$root/loss$r" 1 "$r" 1
done

echo "running ${#rates[@]} sessions of $lines lines at once"
start=$EPOCHSECONDS
pids=()
for r in "${rates[@]}"; do
  rm -rf "$root/loss$r/run"
  unshare -n bash -c 'ip link set lo up && exec bash "$1" session "$2" "$3" "$4"' \
    _ "$repo/scripts/cost.sh" "$root/loss$r/bin" "$lines" "$root/loss$r/run" &
  pids+=($!)
done
failed=0
for i in "${!pids[@]}"; do
  wait "${pids[$i]}" || { echo "loss ${rates[$i]} %: session failed" >&2; failed=1; }
done
((failed == 0)) || exit 1
echo "sessions done in $((EPOCHSECONDS - start)) s"

csv=$out/loss_sweep.csv
echo "loss_rate_percent,messages,data_transmissions,per_message,theory_per_message,data_lost,acks_lost,wall_seconds" >"$csv"
for r in "${rates[@]}"; do
  (
    # shellcheck disable=SC1091
    source "$root/loss$r/run/stats"
    sends=$((first_sends + resends))
    # Every send is either dropped at the client, or reaches the server and is
    # acknowledged once; each message ends on one acknowledgement that gets
    # through. Anything else means the trace count is wrong.
    if ((first_sends != lines || sends != lines + client_drops + server_drops)); then
      echo "loss $r %: $first_sends first sends, $sends sends, $client_drops + $server_drops drops for $lines lines" >&2
      exit 1
    fi
    # p is the emulator's exact drop probability: (round(r/100 * (2^31-1)) + 1) / 2^31.
    awk -v r="$r" -v n="$lines" -v s="$sends" -v dl="$client_drops" \
      -v al="$server_drops" -v w="$wall_s" 'BEGIN {
        t = r / 100 * 2147483647; t = int(t + 0.5)
        p = (t + 1) / 2147483648
        printf "%d,%d,%d,%.4f,%.4f,%d,%d,%.1f\n", r, n, s, s / n, 1 / (1 - p)^2, dl, al, w
      }'
  ) >>"$csv"
done
gnuplot -e "csv='$csv'; png='$out/loss_sweep.png'" "$repo/scripts/loss_sweep.gp"
[[ -s $out/loss_sweep.png ]] || { echo "no plot written" >&2; exit 1; }

tr , '\t' <"$csv"
echo "written: $csv $out/loss_sweep.png"
