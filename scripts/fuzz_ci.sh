#!/usr/bin/env bash
# Builds the fuzz targets with clang, checks that the committed seeds are what
# the encoder makes, replays every seed, then fuzzes each target for a bounded
# time. Any crash, leak, sanitizer report or hang makes the script fail.
#   scripts/fuzz_ci.sh                 60 s per target, tree build-fuzz/
#   FUZZ_SECONDS=10 FUZZ_BUILD=dir scripts/fuzz_ci.sh
#   FUZZ_STEP=build scripts/fuzz_ci.sh  only the build (.ci/run builds it
#                                       early, at low priority)
#   FUZZ_STEP=run scripts/fuzz_ci.sh    only the checks, on that build
# The targets are fuzzed one after another, each in a network namespace of
# its own.
# The targets bind the fixed UDP ports, so everything that runs them does so
# in a network namespace of its own.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${FUZZ_SECONDS:-60}
build=${FUZZ_BUILD:-build-fuzz}
targets=(datagram_intake core_reception)

step=${FUZZ_STEP:-all}

if [[ "${1:-}" != --inside ]]; then
  if [[ $step != run ]]; then
    CC=clang CXX=clang++ cmake -S . -B "$build" -DBREL_FUZZ=ON \
      -DBREL_BUILD_TESTS=OFF -DBREL_BUILD_BENCH=OFF >/dev/null
    # Only what is run below: the tree's other programs are plain clang
    # builds, which the Release clang++ tree of .ci/run builds.
    cmake --build "$build" -j"$(nproc)" --target "${targets[@]}" brel_fuzz_seeds
  fi
  [[ $step != build ]] || exit 0

  seeds=$(mktemp -d)
  "$build/bin/brel_fuzz_seeds" "$seeds"
  if ! diff -rq "$seeds" fuzz/corpus >&2; then
    echo "fuzz/corpus differs from what brel_fuzz_seeds writes" >&2
    rm -rf "$seeds"
    exit 1
  fi
  rm -rf "$seeds"

  # Each target in a network namespace of its own (both bind the fixed
  # ports): root gets a plain one, anyone else one inside a user namespace.
  ns=(unshare -n)
  [[ $(id -u) -eq 0 ]] || ns=(unshare -rn)
  artifacts="$build/fuzz-artifacts"
  mkdir -p "$artifacts"
  for t in "${targets[@]}"; do
    echo "== $t: replaying fuzz/corpus/$t, then fuzzing for $seconds s"
    "${ns[@]}" env FUZZ_SECONDS="$seconds" FUZZ_BUILD="$build" \
      bash "$0" --inside "$t"
    grep -E '^(#[0-9]+[[:space:]]+DONE|stat::number_of_executed_units)' "$build/fuzz-$t.log" |
      tail -2 | sed "s/^/   $t: /"
  done
  echo "== fuzzing passed"
  exit 0
fi

# --inside T: in the namespace, T's seeds replayed, then T fuzzed; its log
# in $build/fuzz-T.log.
ip link set lo up
t=$2
artifacts="$build/fuzz-artifacts"
bin="$build/bin/$t"
log="$build/fuzz-$t.log"
: >"$log"
"$bin" -runs=0 -timeout=10 -artifact_prefix="$artifacts/$t-seed-" \
  "fuzz/corpus/$t" >>"$log" 2>&1 ||
  { tail -40 "$log"; echo "== $t: a seed fails" >&2; exit 1; }

work=$(mktemp -d)
status=0
"$bin" -max_total_time="$seconds" -timeout=10 -use_value_profile=1 \
  -print_final_stats=1 \
  -artifact_prefix="$artifacts/$t-" "$work" "fuzz/corpus/$t" \
  >>"$log" 2>&1 || status=$?
rm -rf "$work"
if [[ $status -ne 0 ]]; then
  tail -60 "$log"
  echo "== $t: failed (status $status), input in $artifacts/" >&2
  exit 1
fi
