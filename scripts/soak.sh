#!/usr/bin/env bash
# A long run of the real server and client on generated input, in a network
# namespace of its own: every piece the client sends must be printed by the
# server exactly once and in order, and neither process may grow.
#
#   scripts/soak.sh [--level 2|4|5|6] [--loss P] [--messages N] [--timeout MS]
#                   [--bin DIR] [--out DIR] [--exact-only]
#
# --out DIR: where the input, the traces and the samples go (default
# build/soak/run-...). DIR must be new, empty, or a directory an earlier run
# made (it holds the marker .brel-soak-run); the script refuses any other
# and deletes nothing but the files its own runs write.
#
# Defaults: level 4, loss 20 %, 100,000 messages, a 1 ms time-out, debug 0,
# BREL_TIME_UNIT ms (at levels 5 and 6 the time-out is the retransmission
# time-out), built in build/soak/. --bin runs programs built
# elsewhere (their level and loss are then theirs; --level and --loss only
# label the run). --exact-only checks the pieces and only reports memory and
# threads (ctest's short run: a sanitizer's allocator grows on its own).
#
# The input: numbered lines whose lengths cycle through empty lines, short
# lines and lines of 998, 999, 1000, 1001 and 2500 bytes. The client reads
# with fgets into 1000 bytes, so a line is sent as pieces of at most 999
# characters (plus its NUL); a message is one piece. Every non-empty line is
# made of tokens "<line>.<offset> ", so a piece shows where it came from.
#
# Each process is sampled once a second from /proc (resident set, threads,
# CPU time). The run fails on a missing, repeated or reordered piece, on a
# resident set that grows by more than 512 KiB after the first tenth of the
# run, or on a thread count that rises after it. Exit 77: no network
# namespace could be made (ctest counts the test as skipped). Needs unshare
# (-n as root, -rn as a user), bash 5, perl, cmake and g++ (unless --bin).
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
self=$repo/scripts/soak.sh
# shellcheck source-path=SCRIPTDIR source=lib/brel_run.sh
source "$repo/scripts/lib/brel_run.sh"

# Line lengths of the input, in a cycle; 0 is an empty line.
LENGTHS="0 12 998 40 999 0 100 1000 17 1001 250 2500 30 0 500 64 900 15 997 20"
GROWTH_LIMIT_KB=512

# Writes the input ($2) for exactly $1 pieces: whole lines of the cycle while
# they fit, then short lines up to the count.
generate_input() {
  perl -e '
    my ($pieces, $lengths) = @ARGV;
    my @len = split " ", $lengths;
    my ($n, $line) = (0, 0);
    while ($n < $pieces) {
      my $want = $len[$line % @len];
      $line++;
      my $text = "";
      if ($want > 0) {
        $text .= "$line." . length($text) . " " while length($text) < $want;
        $text = substr($text, 0, $want);
      }
      # Pieces fgets makes of this line: 999 characters at a time, the
      # newline in the last.
      my $count = int(length($text) / 999) + 1;
      if ($n + $count > $pieces) { $text = "$line.0"; $count = 1; }
      print $text, "\n";
      $n += $count;
    }' "$1" "$LENGTHS" >"$2"
}

# Compares the pieces the server printed ($2) with those the client was given
# ($1); prints the verdict, exits 1 on any difference.
check_pieces() {
  perl -e '
    use strict; use warnings;
    my ($input, $log, $marker) = @ARGV;
    open(my $in, "<", $input) or die "$input: $!\n";
    my @want;
    while (my $l = <$in>) {
      push @want, substr($l, 0, 999, "") while length($l) > 999;
      push @want, $l;
    }
    close $in;
    # A piece ends with its newline, or is 999 characters without one; then
    # whatever the two threads printed next follows on the same line.
    open(my $out, "<", $log) or die "$log: $!\n";
    my @got;
    while (my $l = <$out>) {
      my $at = index($l, $marker);
      next if $at < 0;
      my $text = substr($l, $at + length $marker);
      $text = substr($text, 0, 999) if length($text) > 999 && index(substr($text, 0, 999), "\n") < 0;
      push @got, $text;
    }
    close $out;
    sub show { my $t = shift; $t =~ s/\n/\\n/; length($t) > 40 ? substr($t, 0, 36) . "...(" . length($t) . ")" : $t }
    my %sent = map { $_ => 1 } @want;
    my ($k, $in_order, $errors) = (0, 0, 0);
    for my $g (0 .. $#got) {
      if ($k < @want && $got[$g] eq $want[$k]) { $k++; $in_order++; next }
      $errors++;
      # Where the printed piece stands among those still to come, if at all.
      my $j = $k; $j++ while $j < @want && $want[$j] ne $got[$g];
      if ($errors <= 5) {
        my $what = !$sent{$got[$g]} ? "a piece never sent"
                 : $j < @want ? "piece " . ($j + 1) . ", early: pieces " . ($k + 1) . " to $j missing"
                 : "a repeated or late piece";
        printf "printed piece %d is %s: \"%s\", expected piece %d \"%s\"\n",
          $g + 1, $what, show($got[$g]), $k + 1, $k < @want ? show($want[$k]) : "(none)";
      }
      $k = $j + 1 if $j < @want;
    }
    printf "pieces: %d sent, %d printed, %d in order%s\n", scalar @want, scalar @got,
      $in_order, $errors ? ", $errors out of place" : "";
    exit(($errors == 0 && @got == @want && $in_order == @want) ? 0 : 1);
  ' "$1" "$2" "$brel_delivered_prefix"
}

# Appends one sample of process $1 (role $2) to $3: seconds since $4,
# resident set and its peak in KiB, threads, CPU time of the live threads in
# ns (the scheduler's account, /proc/PID/task/*/schedstat: finer than the
# 10 ms ticks of /proc/PID/stat). Each file is read whole, at once: /proc
# makes its text anew for every read, so two partial reads may not agree.
sample() {
  local pid=$1 role=$2 file=$3 t0=$4 status rss hwm threads cpu=0 f run _
  status=$(cat /proc/"$pid"/status 2>/dev/null) || return 0
  [[ $status =~ VmRSS:[[:space:]]+([0-9]+) ]] || return 0
  rss=${BASH_REMATCH[1]}
  [[ $status =~ VmHWM:[[:space:]]+([0-9]+) ]] || return 0
  hwm=${BASH_REMATCH[1]}
  [[ $status =~ Threads:[[:space:]]+([0-9]+) ]] || return 0
  threads=${BASH_REMATCH[1]}
  for f in /proc/"$pid"/task/*/schedstat; do
    read -r run _ 2>/dev/null <"$f" || continue
    cpu=$((cpu + run))
  done
  printf '%s %s %s %s %s %s\n' \
    "$(awk -v a="$t0" -v b="$EPOCHREALTIME" 'BEGIN {printf "%.3f", b - a}')" \
    "$role" "$rss" "$hwm" "$threads" "$cpu" >>"$file"
}

# Reads one notice of brel_copy_and_notify from descriptor $1 until the
# epoch second $2; true if it is $3.
wait_for() { brel_read_notice "$1" $(($2 - EPOCHSECONDS)) "$3"; }

# The run itself, inside the namespace: BIN OUT MESSAGES TIMEOUT_MS.
session() {
  local bin=$1 out=$2 messages=$3 timeout=$4
  local tmp
  tmp=$(mktemp -d)
  mkfifo "$tmp/server.out" "$tmp/server.note" "$tmp/client.in" \
    "$tmp/client.out" "$tmp/client.note"
  spid='' cpid='' sampler=''
  # shellcheck disable=SC2064,SC2154
  trap "for p in \${sampler:-} \${cpid:-} \${spid:-}; do kill \$p 2>/dev/null; done; rm -rf '$tmp'" EXIT
  : >"$out/samples"
  # A bound far above any loss rate's pace: 100 time-outs per message.
  local deadline=$((EPOCHSECONDS + 60 + messages * timeout / 10))

  brel_copy_and_notify "$out/server.log" "$brel_bound_line" \
    "$brel_delivered_prefix" "$messages" <"$tmp/server.out" >"$tmp/server.note" &
  "$bin/server" >"$tmp/server.out" &
  spid=$!
  local snote cnote cin t0 t1
  exec {snote}<"$tmp/server.note"
  if ! wait_for "$snote" $((EPOCHSECONDS + 30)) ready; then
    echo "soak.sh: the server did not get ready" >&2
    return 1
  fi

  brel_copy_and_notify "$out/client.log" "" "$brel_sent_prefix" \
    "$messages" <"$tmp/client.out" >"$tmp/client.note" &
  t0=$EPOCHREALTIME
  "$bin/client" <"$tmp/client.in" >"$tmp/client.out" &
  cpid=$!
  exec {cin}>"$tmp/client.in"
  exec {cnote}<"$tmp/client.note"
  # The writer holds a copy of the pipe; this shell keeps its own open so the
  # client sees no end of input before its last piece is acknowledged.
  cat "$out/input" >&"$cin" &
  (
    while :; do
      sample "$cpid" client "$out/samples" "$t0"
      sample "$spid" server "$out/samples" "$t0"
      sleep 1
    done
  ) &
  sampler=$!

  local ok=1
  if ! wait_for "$cnote" "$deadline" "done"; then
    echo "soak.sh: the client did not send its $messages pieces in time" >&2
    ok=0
  fi
  t1=$EPOCHREALTIME
  if ((ok)) && ! wait_for "$snote" $((EPOCHSECONDS + 30)) "done"; then
    echo "soak.sh: the server did not print $messages pieces" >&2
    ok=0
  fi
  kill "$sampler"
  wait "$sampler" 2>/dev/null || true
  sampler=''
  # The last sample, with both processes idle: it holds the run's CPU time.
  sample "$cpid" client "$out/samples" "$t0"
  sample "$spid" server "$out/samples" "$t0"
  awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.3f\n", b - a}' >"$out/seconds"

  exec {cin}>&-
  local crc=0
  wait "$cpid" || crc=$?
  cpid=''
  kill -TERM "$spid"
  wait "$spid" 2>/dev/null || true
  spid=''
  exec {cnote}<&- {snote}<&-
  ((crc == 0)) || { echo "soak.sh: client exit status $crc" >&2; ok=0; }
  ((ok))
}

# One summary line per process and the resource verdict, from the samples.
summarise() {
  local out=$1 messages=$2 exact_only=$3
  awk -v n="$messages" -v secs="$(<"$out/seconds")" \
    -v limit="$GROWTH_LIMIT_KB" -v exact_only="$exact_only" '
    NF != 6 { next }
    { t[$2, ++count[$2]] = $1; rss[$2, count[$2]] = $3; hwm[$2] = $4
      thr[$2, count[$2]] = $5; cpu[$2] = $6 }
    END {
      bad = 0
      split("server client", roles, " ")
      for (r = 1; r <= 2; r++) {
        role = roles[r]; m = count[role]
        if (m == 0) { printf "%s: no sample\n", role; bad = 1; continue }
        peak = 0; tmin = thr[role, 1]; tmax = tmin; base = 0
        for (i = 1; i <= m; i++) {
          if (rss[role, i] > peak) peak = rss[role, i]
          if (thr[role, i] < tmin) tmin = thr[role, i]
          if (thr[role, i] > tmax) tmax = thr[role, i]
          if (!base && t[role, i] >= secs / 10) base = i
        }
        if (!base) base = m
        grow = 0; rise = 0
        for (i = base + 1; i <= m; i++) {
          if (rss[role, i] - rss[role, base] > grow) grow = rss[role, i] - rss[role, base]
          if (thr[role, i] > thr[role, base]) rise = 1
        }
        if (hwm[role] > peak) peak = hwm[role]
        printf "%s: %d messages in %.1f s, CPU %.4f ms per message, RSS first/last/peak %d/%d/%d KiB (+%d after the first tenth), threads min/max %d/%d, %d samples\n",
          role, n, secs, cpu[role] / 1e6 / n, rss[role, 1], rss[role, m], peak, grow, tmin, tmax, m
        if (grow > limit) {
          printf "%s: resident set grew by %d KiB after the first tenth (limit %d)\n", role, grow, limit
          if (!exact_only) bad = 1
        }
        if (rise) {
          printf "%s: thread count rose after the first tenth\n", role
          if (!exact_only) bad = 1
        }
      }
      exit bad
    }' "$out/samples"
}

# The files a run writes into its directory, and the marker that says the
# directory is one soak.sh made.
RUN_FILES="input server.log client.log samples seconds"
MARKER=.brel-soak-run

# Makes the run directory $1 ready: a new or empty directory is taken (and
# marked); one that soak.sh made loses only the files of its last run; any
# other is refused, so nothing of the user's is ever deleted.
prepare_out() {
  local dir=$1 file entries
  if [[ -e $dir || -L $dir ]]; then
    if [[ ! -d $dir ]]; then
      echo "soak.sh: --out $dir: exists and is not a directory; give a new or empty directory" >&2
      return 1
    fi
    entries=$(ls -A -- "$dir") || {
      echo "soak.sh: --out $dir: cannot list this directory; nothing was deleted" >&2
      return 1
    }
    if [[ ! -f $dir/$MARKER && -n $entries ]]; then
      echo "soak.sh: --out $dir: this directory is not empty and was not made by soak.sh" \
        "(it has no $MARKER); nothing was deleted: give a new or empty directory" >&2
      return 1
    fi
    for file in $RUN_FILES; do
      rm -f -- "$dir/$file"
    done
  fi
  mkdir -p -- "$dir" && : >"$dir/$MARKER"
}

build_config() {
  local dir=$1 level=$2 loss=$3 timeout=$4
  mkdir -p "$(dirname "$dir")"
  cmake -S "$repo" -B "$dir" -DBREL_VERSION="$level" -DBREL_LOSS_RATE="$loss" \
    -DBREL_TIMEOUT="$timeout" -DBREL_DEBUG=0 -DBREL_TIME_UNIT=ms \
    -DBREL_BUILD_TESTS=OFF -DBREL_BUILD_BENCH=OFF >"$dir.cmake.log" 2>&1 ||
    { cat "$dir.cmake.log" >&2; return 1; }
  cmake --build "$dir" -j4 --target client server >"$dir.build.log" 2>&1 ||
    { cat "$dir.build.log" >&2; return 1; }
}

if [[ ${1:-} == session ]]; then
  shift
  session "$@"
  exit
fi

level=4 loss=20 messages=100000 timeout=1 bin='' out='' exact_only=0
usage="usage: $0 [--level 2|4|5|6] [--loss P] [--messages N] [--timeout MS] [--bin DIR] [--out DIR] [--exact-only]"
while (($#)); do
  case $1 in
    --level) level=$2; shift 2 ;;
    --loss) loss=$2; shift 2 ;;
    --messages) messages=$2; shift 2 ;;
    --timeout) timeout=$2; shift 2 ;;
    --bin) bin=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    --exact-only) exact_only=1; shift ;;
    *) echo "$usage" >&2; exit 2 ;;
  esac
done
[[ $level =~ ^[2456]$ && $loss =~ ^[0-9]+$ && $messages =~ ^[1-9][0-9]*$ &&
  $timeout =~ ^[1-9][0-9]*$ ]] || { echo "$usage" >&2; exit 2; }

name=level$level-loss$loss-t$timeout
[[ -n $out ]] || out=$repo/build/soak/run-$name-$messages
prepare_out "$out" || exit 2

brel_find_netns
if ((${#brel_netns[@]} == 0)); then
  echo "soak.sh: no network namespace can be made here: skipped"
  exit 77
fi

if [[ -z $bin ]]; then
  bin=$repo/build/soak/$name
  echo "building level $level, loss $loss %, time-out $timeout ms, debug 0 in $bin"
  build_config "$bin" "$level" "$loss" "$timeout"
  bin=$bin/bin
fi
out=$(realpath "$out")
bin=$(realpath "$bin")

generate_input "$messages" "$out/input"
echo "level $level, loss $loss %, time-out $timeout ms: $messages pieces from $(wc -l <"$out/input") lines ($(wc -c <"$out/input") bytes)"
status=0
brel_in_netns bash "$self" session "$bin" "$out" "$messages" "$timeout" || status=1
check_pieces "$out/input" "$out/server.log" || status=1
if [[ -s $out/samples && -s $out/seconds ]]; then
  summarise "$out" "$messages" "$exact_only" || status=1
fi
# A loss line may follow a 999-character piece on the same line: count them
# wherever they stand.
losses() { grep -o -F -- "$brel_loss_line" "$1" | wc -l; }
if [[ -f $out/client.log && -f $out/server.log ]]; then
  echo "retransmissions: $(grep -c -x -F -- "$brel_copy_note" "$out/client.log" || true)," \
    "datagrams lost: client $(losses "$out/client.log"), server $(losses "$out/server.log")"
fi
echo "logs: $out"
((status == 0)) && echo "soak: PASSED" || echo "soak: FAILED"
exit "$status"
