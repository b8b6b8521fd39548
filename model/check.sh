#!/bin/sh
# Runs one SPIN search of a model of this directory (brel.pml unless MODEL
# names another, e.g. window.pml) in its own directory.
#
#   check.sh WORKDIR EXPECT MODE [SPIN_DEFINE...]
#
# EXPECT: "pass" (pan must find no error and finish within its depth bound),
#   "invalid-end-state" or "non-progress-cycle" (pan must report that error
#   and write a trail, and the replay must fail no assertion; a cycle's
#   replay must show where the cycle starts), or the text of the assertion
#   that must be violated (pan must report an error, write a trail, and the
#   replay of that trail must end on exactly that assertion).
# MODE: "safety" (assertions and end states) or "liveness" (non-progress
#   cycles under weak fairness; needs MAXLOSS among the defines).
# SPIN, CC, PAN_MEMLIM (megabytes) and MODEL may be set in the environment.
set -eu

here=$(cd "$(dirname "$0")" && pwd)
workdir=$1
expect=$2
mode=$3
shift 3
spin=${SPIN:-spin}
cc=${CC:-gcc}
memlim=${PAN_MEMLIM:-1024}
model=${MODEL:-brel.pml}

case $mode in
  safety) ccflags="-DSAFETY" panflags="" ;;
  liveness) ccflags="-DNP" panflags="-l -f" ;;
  *) echo "unknown mode $mode" >&2; exit 2 ;;
esac

rm -rf "$workdir"
mkdir -p "$workdir"
cd "$workdir"
cp "$here/$model" .
"$spin" "$@" -a "$model"
"$cc" -O2 -w $ccflags -DMEMLIM="$memlim" -o pan pan.c
start=$(date +%s)
# pan's status is not its verdict: the report is read below.
./pan -m10000 $panflags >pan.out 2>&1 || true
end=$(date +%s)
cat pan.out
echo "search time: $((end - start)) s"

if grep -q "max search depth too small" pan.out; then
  echo "FAIL: the depth bound cut the search" >&2
  exit 1
fi
if grep -q "reached -DMEMLIM bound" pan.out; then
  echo "FAIL: the memory bound cut the search" >&2
  exit 1
fi
errors=$(sed -n 's/.*errors: \([0-9][0-9]*\).*/\1/p' pan.out)
if [ -z "$errors" ]; then
  echo "FAIL: no verdict from pan" >&2
  exit 1
fi

if [ "$expect" = pass ]; then
  if [ "$errors" -ne 0 ]; then
    "$spin" "$@" -t "$model" | tail -n 30 || true
    echo "FAIL: pan found $errors error(s)" >&2
    exit 1
  fi
  echo "PASS: no error"
  exit 0
fi

if [ "$errors" -eq 0 ]; then
  echo "FAIL: pan found no error, '$expect' was expected to be violated" >&2
  exit 1
fi
if [ ! -s "$model.trail" ]; then
  echo "FAIL: pan reported an error but wrote no trail" >&2
  exit 1
fi
"$spin" "$@" -t -p "$model" >replay.out 2>&1 || true
tail -n 20 replay.out

case $expect in
  invalid-end-state | non-progress-cycle)
    case $expect in
      invalid-end-state) what="invalid end state" ;;
      *) what="non-progress cycle" ;;
    esac
    if ! grep -q "^pan:1: $what" pan.out; then
      echo "FAIL: pan's error is not the expected $what" >&2
      exit 1
    fi
    if grep -q "assertion violated" replay.out; then
      echo "FAIL: the trail ends on an assertion, not in the expected $what" >&2
      exit 1
    fi
    if [ "$expect" = non-progress-cycle ] &&
      ! grep -q "START OF CYCLE" replay.out; then
      echo "FAIL: the replay shows no cycle" >&2
      exit 1
    fi
    echo "PASS: trail found, $what"
    exit 0
    ;;
esac
if ! grep -qF "text of failed assertion: assert(($expect))" replay.out; then
  echo "FAIL: the trail does not end on assertion ($expect)" >&2
  exit 1
fi
echo "PASS: trail found, ends on assertion ($expect)"
