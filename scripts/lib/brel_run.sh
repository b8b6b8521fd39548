# shellcheck shell=bash disable=SC2034
# Shared by the scripts that run the two programs (scenario.sh, demo.sh,
# soak.sh, cost.sh, versus_enet.sh): entering a network namespace of their
# own, the program lines they wait for, and the waits themselves. Sourced,
# never run; it sets no shell option of its caller.

# The lines the scripts wait for or count, by their names in the engine's
# message table (exported as tools/brelchart/brel_messages.py), each its
# text up to its first value: the server took its port (brel_bound_line),
# printed a message (brel_delivered_prefix), a line was sent
# (brel_sent_prefix), the client may send (brel_connected_line); a data PDU
# left (brel_data_sent), a stop-and-wait copy (brel_copy_note), the awaited
# acknowledgement (brel_good_ack), a stale one (brel_bad_pdu), a window's
# copy (brel_window_copy), a datagram the link dropped (brel_loss_line),
# the reception thread's receive begun and ended (brel_recv_begin,
# brel_recv_end).
brel_repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
eval "$(python3 "$brel_repo/tools/brelchart/brel_messages.py" prefixes \
  brel_bound_line=APP_BIND_OK brel_delivered_prefix=APP_RECEIVED_TEXT \
  brel_sent_prefix=APP_SEND_RESULT brel_connected_line=APP_CONNECT_OK \
  brel_data_sent=DATA_SENT brel_copy_note=SW_RESENT_NOTE \
  brel_good_ack=SW_GOOD_ACK brel_bad_pdu=BAD_PDU \
  brel_window_copy=WINDOW_RESENT brel_loss_line=LINK_LOSS \
  brel_recv_begin=CORE_RECV_BEGIN brel_recv_end=CORE_RECV_END)"

# Sets the array brel_netns to the command that makes a network namespace:
# unshare -n where that works (root), unshare -rn where a user namespace
# can map the caller to root, nothing where neither can be made here.
brel_find_netns() {
  brel_netns=()
  command -v unshare >/dev/null && command -v ip >/dev/null || return 0
  if unshare -n true 2>/dev/null; then
    brel_netns=(unshare -n)
  elif unshare -rn true 2>/dev/null; then
    brel_netns=(unshare -rn)
  fi
}

# brel_in_netns COMMAND...: runs COMMAND in a network namespace of its own,
# its loopback up, so that the fixed UDP ports of other runs on this machine
# are not its; status 77 where no namespace can be made.
brel_in_netns() {
  local -a brel_netns
  brel_find_netns
  if ((${#brel_netns[@]} == 0)); then
    echo "no network namespace can be made here (unshare -n or -rn)" >&2
    return 77
  fi
  "${brel_netns[@]}" bash -c 'ip link set lo up && exec "$@"' brel "$@"
}

# brel_wait_lines LOG PID SECONDS PATTERN [COUNT]: waits until the file LOG
# holds COUNT (default 1) lines matching the basic regular expression
# PATTERN; fails when the process PID (the one writing LOG) ends first or
# after SECONDS. tail follows the file without polling and ends with PID.
brel_wait_lines() {
  local log=$1 pid=$2 seconds=$3 pattern=$4 want=${5:-1} found
  found=$(timeout "$seconds" grep -a -m "$want" -- "$pattern" \
    <(tail -n +1 -f --pid="$pid" -- "$log") | wc -l) || true
  [[ $found -ge $want ]]
}

# brel_wait_bound LOG PID [SECONDS]: waits (10 s by default) for the server
# whose trace is LOG to bind its port; fails when it ends first.
brel_wait_bound() {
  brel_wait_lines "$1" "$2" "${3:-10}" "^$(brel_regex "$brel_bound_line")"
}

# A fixed text as a basic regular expression matching itself.
brel_regex() { sed 's/[][\.*^$/]/\\&/g' <<<"$1"; }

# brel_copy_and_notify LOG READY PATTERN WANT [TIMES]: copies standard input
# (a program's output) to LOG as it comes, and prints on standard output
# "ready" once a line has held the text READY (never when READY is empty)
# and "done EPOCH" once WANT lines have held the text PATTERN (EPOCH: when
# the last came, in seconds). With a file TIMES, the time of each line
# holding PATTERN is written to it. It works on whatever one read returns,
# not line by line: the programs it watches write their lines in bursts,
# and a copy and a write per line made this watcher cost the CPUs it shares
# with them more than either program (a notice still comes within
# microseconds of the read that completes its line).
brel_copy_and_notify() {
  perl -MTime::HiRes=time -e '
    my ($log, $ready, $pattern, $want, $times) = @ARGV;
    open(my $out, ">", $log) or die "$log: $!\n";
    binmode STDIN;
    binmode $out;
    my $stamps;
    if (defined $times) { open($stamps, ">", $times) or die "$times: $!\n" }
    $| = 1;
    my ($up, $seen, $rest) = ($ready eq "", 0, "");
    # The lines of $_[0], each whole, that hold READY and PATTERN.
    my $look = sub {
      my ($lines) = @_;
      if (!$up && index($lines, $ready) >= 0) { print "ready\n"; $up = 1 }
      my $n = () = $lines =~ /^[^\n]*?\Q$pattern\E/mg;
      return if $n == 0;
      my $now = time;
      if ($stamps) { printf $stamps "%.6f\n", $now for 1 .. $n }
      printf "done %.6f\n", $now if $seen < $want && ($seen += $n) >= $want;
    };
    while (sysread(STDIN, my $chunk, 65536)) {
      defined syswrite($out, $chunk) or die "$log: $!\n";
      my $end = rindex($chunk, "\n");
      if ($end < 0) { $rest .= $chunk; next }
      $look->($rest . substr($chunk, 0, $end + 1));
      $rest = substr($chunk, $end + 1);
    }
    $look->($rest) if length $rest;
  ' "$@"
}

# brel_read_notice FD SECONDS WORD: reads the next notice of a
# brel_copy_and_notify from descriptor FD within SECONDS; true when it is
# WORD. Sets brel_notice to the notice's whole line.
brel_read_notice() {
  brel_notice=
  (($2 > 0)) && IFS= read -r -t "$2" -u "$1" brel_notice &&
    [[ $brel_notice == "$3" || $brel_notice == "$3 "* ]]
}

# brel_take_lock FILE: one run at a time. Takes the lock FILE for as long as
# this shell runs, on a descriptor of its own (brel_lock_fd: a caller closes
# it for the programs it starts, so that a program left behind by a killed
# run does not keep the lock), and writes this shell's pid into FILE. Fails
# when another run holds it, with brel_lock_holder set to the pid that run
# wrote ("unknown" if it has not yet).
brel_take_lock() {
  local fd holder=
  exec {fd}<>"$1"
  if ! flock -n "$fd"; then
    for _ in 1 2 3 4 5; do
      holder=$(<"$1")
      [[ -n $holder ]] && break
      sleep 0.1
    done
    exec {fd}<&-
    brel_lock_holder=${holder:-unknown}
    return 1
  fi
  printf '%s\n' "$$" >"$1"
  brel_lock_fd=$fd
}
