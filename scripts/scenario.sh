#!/usr/bin/env bash
# The textbook cases of reliable transfer, one command each, and cases of
# one's own. A case runs the server and the client of the scenario builds
# (a 400 ms wait, no random loss) in a network namespace of its own, each
# with the BREL_LINK script that stages the case, keeps both traces (plain
# and stamped with the arrival time of each line), prints what happened and
# what to look for (kept in summary.txt), and draws the chart against time
# with a page to step through the run.
# The scripts are fixed and the generator seeded, so a case gives the same
# exchange, and the same chart, run after run.
#
# Usage: scripts/scenario.sh --list | --builds
#        scripts/scenario.sh --case NAME [OPTION...] [--] [LINE...]
#        scripts/scenario.sh --level N [OPTION...] [--] [LINE...]
#   --list          the named cases (scenario_cases.txt), one a line
#   --builds        the levels and windows a case can have
#   --case NAME     a named case; the options below change its values
#   --level N       a case of one's own at level N (1 to 6)
#   --window W      levels 5 and 6: the window (default 4)
#   --seq-space S   levels 5 and 6: numbers modulo S (default all)
#   --client-link SCRIPT, --server-link SCRIPT
#                   each side's BREL_LINK script (default: loss 0)
#   --name NAME     the case's name, in its heading and default folder
#                   (default: the named case's, or custom)
#   LINE...         the lines the client sends (default: the case's, or
#                   message 1, message 2, message 3)
#   --out DIR       where the traces and summary.txt go (default
#                   build/scenario/NAME); one run at a time per folder
#   --chart PREFIX  the chart's files (default DIR/chart): .svg and .png
#                   against time, and .html, a page to step through the run
#   --no-chart      draw nothing
# A run deletes only the files an earlier run wrote (listed in
# DIR/.brel-scenario.files); it stops before deleting anything when it would
# overwrite a file it did not write.
# The programs are taken from $BREL_SCENARIO_PROGRAMS (default build/bin, as
# `cmake --build build` makes them), as its file scenario_builds names them
# for each level, window and number space (cmake/scenario.cmake).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
BREL_SCENARIO_PROGRAMS=${BREL_SCENARIO_PROGRAMS:-$root/build/bin}
out_root=${BREL_SCENARIO_OUT_ROOT:-$root/build/scenario}
args=("$@")

# shellcheck source-path=SCRIPTDIR source=lib/brel_run.sh
source "$root/scripts/lib/brel_run.sh"

# The trace lines the summary counts, in one place: each by its name in the
# engine's message table (src/messages/messages.def, exported as
# tools/brelchart/brel_messages.py), as a basic regular expression that grep
# matches against whole traces (~: inside a line too).
declare -A trace
eval "trace=($(python3 "$root/tools/brelchart/brel_messages.py" regexes \
  'window resent=WINDOW_RESENT' \
  'window time-out=WINDOW_GBN_EXPIRED WINDOW_SR_EXPIRED' \
  'ack taken=WINDOW_ACK_CUMULATIVE WINDOW_ACK_SELECTIVE' \
  'ack repeated=WINDOW_ACK_REPEAT' \
  'window full=WINDOW_FULL' \
  'data new=DATA_RECEIVED' \
  'data kept=~WINDOW_DATA_KEPT' \
  'data thrown=~WINDOW_DATA_DISCARDED' \
  'data repeat=DATA_REPEAT' \
  'data outside=WINDOW_DATA_OUTSIDE' \
  'copy=SW_RESENT_NOTE' \
  'put aside=BAD_PDU' \
  'lost=~LINK_LOSS' \
  'syn copy=SYN_RESENT' \
  'synack resent=RESENDER_RESENT' \
  'synack answered=SYN_ACK_GOOD' \
  'link delayed=~LINK_DELAY' \
  'link duplicated=~LINK_DUPLICATE' \
  'link corrupted=~LINK_CORRUPT' \
  'reception waits=CORE_RECV_BEGIN' \
  'reception got=CORE_RECV_END' \
  'app waits=RECV_GET' \
  'app got=RECV_GOT'))"
# What the link did, in its own words, for the summary's listing.
trace[link action]='Paquet [a-z]* \(de [0-9]* ms \)\{0,1\}(lien scripte)'
delivered_line="^$(brel_regex "$brel_delivered_prefix")"

# ---------------------------------------------------------------------------
# The cases, from scenario_cases.txt (its head says what each field means),
# and the builds that run them, from the table CMake writes beside them.
# ---------------------------------------------------------------------------

cases_file=$root/scripts/scenario_cases.txt
builds_file=$BREL_SCENARIO_PROGRAMS/scenario_builds

# Prints the names of the cases, in the file's order.
case_names() { sed -n 's/^case: //p' "$cases_file"; }

# Sets the values of case $1: level, window, space, client_link,
# server_link, lines, what, look. Fails for a name the file does not have.
load_case() {
  local field value found=0 in=0
  level=2 window=4 space=0 client_link="loss 0" server_link="loss 0"
  lines=() what='' look=''
  while IFS= read -r line || [[ -n $line ]]; do
    [[ $line == \#* ]] && continue
    if [[ -z $line ]]; then
      in=0
      continue
    fi
    field=${line%%: *} value=${line#*: }
    if [[ $field == case ]]; then
      in=0
      [[ $value != "$1" ]] || in=1 found=1
    fi
    ((in)) || continue
    case $field in
    level) level=$value ;;
    window) window=$value ;;
    "seq space") space=$value ;;
    "client link") client_link=$value ;;
    "server link") server_link=$value ;;
    line) lines+=("$value") ;;
    what) what=$value ;;
    look) look=$value ;;
    esac
  done <"$cases_file"
  ((found))
}

# The builds (lines of LEVEL WINDOW SEQ_SPACE WAIT_MS CLIENT SERVER).
builds() {
  if [[ ! -f $builds_file ]]; then
    echo "no $builds_file: build the programs with" \
      "cmake -S . -B build && cmake --build build" >&2
    exit 1
  fi
  grep -v '^#' "$builds_file"
}

# What a case of one's own can ask for, one build a line.
describe_builds() {
  local l w s rest
  while read -r l w s rest; do
    if [[ $l -lt 5 ]]; then
      echo "level $l"
    elif [[ $s == 4294967296 ]]; then
      echo "level $l, window $w"
    else
      echo "level $l, window $w, numbers modulo $s"
    fi
  done < <(builds)
}

# Sets client_program, server_program and wait_ms for level, window and
# space (0: all numbers); fails when no build has them.
find_build() {
  local l w s ms c v want_space=$space
  [[ $want_space != 0 ]] || want_space=4294967296
  while read -r l w s ms c v; do
    [[ $l == "$level" ]] || continue
    if [[ $level -ge 5 ]]; then
      [[ $w == "$window" && $s == "$want_space" ]] || continue
    fi
    client_program=$BREL_SCENARIO_PROGRAMS/$c
    server_program=$BREL_SCENARIO_PROGRAMS/$v
    wait_ms=$ms
    return 0
  done < <(builds)
  return 1
}

# "1 copy", "2 copies": N, the singular, the plural (default: with an s).
n() {
  if [[ $1 -eq 1 ]]; then echo "1 $2"; else echo "$1 ${3:-$2s}"; fi
}

usage() {
  sed -n '11,34p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
}

case_name='' own_name='' out='' chart='' draw=1
given=()  # field=value pairs given on the command line
given_lines=()
while [[ $# -gt 0 ]]; do
  case $1 in
  --list)
    for c in $(case_names); do
      load_case "$c"
      wait_ms='?'
      find_build 2>/dev/null || true
      printf '%-20s level %s  %s\n' "$c" "$level" "${what//\{wait\}/$wait_ms}"
    done
    exit 0
    ;;
  --builds) describe_builds; exit 0 ;;
  --case | --name | --out | --chart | --level | --window | --seq-space | \
    --client-link | --server-link)
    [[ $# -ge 2 ]] || usage
    case $1 in
    --case) case_name=$2 ;;
    --name) own_name=$2 ;;
    --out) out=$2 ;;
    --chart) chart=$2 ;;
    *) given+=("${1#--}=$2") ;;
    esac
    shift 2
    ;;
  --no-chart) draw=0; shift ;;
  --) shift; given_lines+=("$@"); break ;;
  -*) usage ;;
  *) given_lines+=("$1"); shift ;;
  esac
done

# A named case's values, then what the command line changes; a case of
# one's own starts from the defaults.
own=0
if [[ -n $case_name ]]; then
  if ! load_case "$case_name"; then
    echo "no case '$case_name'; scripts/scenario.sh --list names them" >&2
    exit 2
  fi
else
  load_case "" || true
  own=1
fi
name=${own_name:-${case_name:-custom}}
[[ $name =~ ^[A-Za-z0-9][A-Za-z0-9._-]*$ && $name != *..* ]] || {
  echo "--name '$name': letters, digits, '.', '_' and '-' only" >&2
  exit 2
}
for pair in "${given[@]}"; do
  value=${pair#*=}
  case ${pair%%=*} in
  level) level=$value ;;
  window) window=$value ;;
  seq-space) space=$value ;;
  client-link) client_link=$value ;;
  server-link) server_link=$value ;;
  esac
done
((${#given_lines[@]} == 0)) || lines=("${given_lines[@]}")
((${#lines[@]} > 0)) || lines=("message 1" "message 2" "message 3")
if ((own)) && ! grep -q '^level=' <<<"$(printf '%s\n' "${given[@]}")"; then
  usage
fi
for value in "$level" "$window" "$space"; do
  [[ $value =~ ^[0-9]+$ ]] || { echo "not a number: '$value'" >&2; exit 2; }
done
if ! find_build; then
  asked="level $level"
  [[ $level -lt 5 ]] || asked+=", window $window"
  [[ $level -lt 5 || $space == 0 ]] || asked+=", numbers modulo $space"
  echo "no build runs $asked; the builds are:" >&2
  describe_builds | sed 's/^/  /' >&2
  exit 2
fi
what=${what//\{wait\}/$wait_ms} look=${look//\{wait\}/$wait_ms}
if ((own)); then
  what="A case of one's own at level $level"
  [[ $level -lt 5 ]] || what+=", window $window"
  [[ $level -lt 5 || $space == 0 ]] || what+=", numbers modulo $space"
  what+=": $(n ${#lines[@]} line), each side with its link script."
  look="what each side's link script does to the exchange, and how the level recovers (or fails to)."
fi
for program in "$server_program" "$client_program"; do
  if [[ ! -x $program ]]; then
    echo "no program $program: build it with" \
      "cmake -S . -B build && cmake --build build" >&2
    exit 1
  fi
done
# Absolute from here on: a folder named "-x" is a name to every command below.
out=$(realpath -m -- "${out:-$out_root/$name}")
chart=$(realpath -m -- "${chart:-$out/chart}")

# Every file a run writes. Only those an earlier run wrote are deleted
# (they are listed in the folder's $files_list); a file of the user's that
# this run would overwrite stops it before anything is deleted.
run_files() {
  local side
  for side in client server; do
    printf '%s\n' "$out/$side.log" "$out/$side.stamped.log" "$out/$side.err"
  done
  printf '%s\n' "$out/summary.txt" "$out/chart.err"
  [[ $draw -eq 0 ]] || printf '%s\n' "$chart".{msc,svg,png,html}
}
files_list=.brel-scenario.files

# One run per output folder at a time: the lock is held until the run ends
# and names its holder; the programs are not handed it, so a program left
# behind by a killed run does not keep it.
take_folder() {
  mkdir -p -- "$out" || exit 1
  if ! brel_take_lock "$out/.brel-scenario.lock"; then
    echo "another scenario run (pid $brel_lock_holder) is writing into" \
      "$out; wait for it to end and run this one again, or give another" \
      "--out" >&2
    exit 1
  fi
  lock_fd=$brel_lock_fd
  local -a earlier=() now=()
  local -A listed=()
  [[ ! -f $out/$files_list ]] || mapfile -t earlier <"$out/$files_list"
  mapfile -t now < <(run_files)
  local file
  # A table, not a pipe into grep -q: grep ends at the first match, and
  # under pipefail the writer's broken pipe would fail the test at random.
  for file in "${earlier[@]}"; do listed[$file]=1; done
  for file in "${now[@]}"; do
    if [[ -e $file || -L $file ]] && [[ -z ${listed[$file]:-} ]]; then
      echo "$file was not written by an earlier run of this command;" \
        "nothing was deleted: move it away or give another --out or --chart" >&2
      exit 1
    fi
  done
  for file in "${earlier[@]}"; do
    rm -f -- "$file"
  done
  printf '%s\n' "${now[@]}" >"$out/$files_list"
  BREL_SCENARIO_LOCK_FD=$lock_fd
  export BREL_SCENARIO_LOCK_FD
}

# A namespace of its own: the fixed ports of other runs on this machine are
# not this case's. As root unshare -n is enough; otherwise a user namespace
# maps the caller to root inside. The folder is taken first, and its lock
# goes through into the namespace.
if [[ -z ${BREL_SCENARIO_NETNS:-} ]]; then
  take_folder
  brel_find_netns
  if ((${#brel_netns[@]} == 0)); then
    echo "no network namespace can be made here (unshare -n or -rn)" >&2
    exit 1
  fi
  exec "${brel_netns[@]}" env BREL_SCENARIO_NETNS=1 BREL_SCENARIO_PROGRAMS="$BREL_SCENARIO_PROGRAMS" \
    BREL_SCENARIO_OUT_ROOT="$out_root" "$0" "${args[@]}"
fi
ip link set lo up
lock_fd=${BREL_SCENARIO_LOCK_FD:-}

pipes=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do
    kill -TERM "$pid" 2>/dev/null || true
  done
  rm -rf "$pipes"
}
trap cleanup EXIT

# Becomes the command, without the folder's lock: for a background job,
# whose pid is then the command's own.
exec_without_lock() {
  if [[ -n $lock_fd ]]; then
    exec "$@" {lock_fd}>&-
  fi
  exec "$@"
}

# Runs a program with its link script, its stdout through the stamper.
# Sets program_pid and stamper_pid.
start() {
  local side=$1 link=$2 input=$3 program=$4
  mkfifo "$pipes/$side"
  # The stamper opens the FIFO itself: the program's open of it returns
  # once the stamper reads, so no early line is stamped late.
  exec_without_lock python3 "$root/tools/brel_stamp.py" --from "$pipes/$side" \
    "$out/$side.log" "$out/$side.stamped.log" &
  stamper_pid=$!
  BREL_LINK=$link exec_without_lock "$program" <"$input" >"$pipes/$side" \
    2>"$out/$side.err" &
  program_pid=$!
  pids+=("$program_pid" "$stamper_pid")
}

count() { grep -a -c -- "$1" "$2" 2>/dev/null || true; }

# Waits up to 10 s for the server to be idle: its reception thread back in
# its receive and its main thread waiting for a message.
server_idle() {
  local log=$out/server.log
  for _ in $(seq 100); do
    if [[ $(count "${trace[reception waits]}" "$log") -eq $(($(count "${trace[reception got]}" "$log") + 1)) &&
      $(count "${trace[app waits]}" "$log") -eq $(($(count "${trace[app got]}" "$log") + 1)) ]]; then
      return 0
    fi
    sleep 0.1
  done
  return 1
}

: >"$out/server.log"
start server "$server_link" /dev/null "$server_program"
server_pid=$program_pid server_stamper=$stamper_pid
if ! brel_wait_bound "$out/server.log" "$server_pid" 10; then
  echo "the server did not start:" >&2
  cat "$out/server.err" >&2
  exit 1
fi

printf '%s\n' "${lines[@]}" >"$pipes/input"
start client "$client_link" "$pipes/input" "$client_program"
status=0
wait "$program_pid" || status=$?
wait "$stamper_pid" || true
if [[ $status -ne 0 ]]; then
  echo "the client failed (status $status):" >&2
  cat "$out/client.err" >&2
  tail -n 3 "$out/client.log" >&2
  exit 1
fi
server_idle || echo "the server did not settle within 10 s" >&2
kill -TERM "$server_pid" 2>/dev/null || true
wait "$server_pid" 2>/dev/null || true
wait "$server_stamper" || true
pids=()

# ---------------------------------------------------------------------------
# What happened
# ---------------------------------------------------------------------------

# Printed, and kept in summary.txt beside the traces.
c=$out/client.log s=$out/server.log
# The number of lines of trace $2 matching the pattern trace[$1].
k() { count "${trace[$1]}" "$2"; }
summarise() {
  local title="level $level"
  [[ $level -lt 5 ]] || title+=", window $window"
  [[ $level -lt 5 || $space == 0 ]] || title+=", numbers modulo $space"
  echo "== $name ($title): $what"
  echo "   client BREL_LINK='$client_link'   server BREL_LINK='$server_link'"
  if [[ $level -ge 5 ]]; then
    echo "   client: $(n ${#lines[@]} "message") sent, $(n "$(k 'window resent' "$c")" copy copies) sent again after" \
      "$(n "$(k 'window time-out' "$c")" time-out), $(n "$(k lost "$c")" datagram) lost;" \
      "ACKs: $(k 'ack taken' "$c") taken, $(k 'ack repeated' "$c") repeated;" \
      "window full $(n "$(k 'window full' "$c")" time)"
    echo "   server: $(k 'data new' "$s") new DATA in order, $(k 'data kept' "$s") kept out of order," \
      "$(k 'data thrown' "$s") thrown away, $(n "$(k 'data repeat' "$s")" repeat)," \
      "$(k 'data outside' "$s") beyond the window, $(n "$(k lost "$s")" datagram) lost"
  else
    echo "   client: $(n ${#lines[@]} message) sent, $(n "$(k copy "$c")" copy copies) after a time-out," \
      "$(n "$(k 'put aside' "$c")" PDU) put aside, $(n "$(k lost "$c")" datagram) lost"
  fi
  if [[ $level -ge 4 ]]; then
    echo "   handshake: $(n "$(k 'syn copy' "$c")" "SYN copy" "SYN copies")," \
      "$(n "$(k 'synack resent' "$s")" "SYN-ACK copy" "SYN-ACK copies") by the resender," \
      "$(n "$(k 'synack answered' "$c")" SYN-ACK) answered"
  fi
  [[ $level -ge 5 ]] || echo "   server: $(k 'data new' "$s") new DATA, $(n "$(k 'data repeat' "$s")" repeat)," \
    "$(n "$(k lost "$s")" datagram) lost"
  local side f m
  for side in client server; do
    f=$out/$side.log
    if [[ $(($(k 'link delayed' "$f") + $(k 'link duplicated' "$f") + $(k 'link corrupted' "$f"))) -ne 0 ]]; then
      echo "   $side link: $(grep -a -o -- "${trace[link action]}" "$f" | sort | uniq -c | tr -s ' ' | paste -sd ',' -)"
    fi
  done
  echo "   delivered:"
  grep -a -- "$delivered_line" "$s" | sed "s/$delivered_line/     /; s/\x0//g" || true
  # Exactly once and in order, or what went wrong: the stale copies and the
  # corruption are meant to break it (below level 5) or to fail to.
  local delivered
  delivered=$(grep -a -- "$delivered_line" "$s" | sed "s/$delivered_line//; s/\x0//g" || true)
  if [[ $delivered == "$(printf '%s\n' "${lines[@]}")" ]]; then
    if [[ ${#lines[@]} -eq 1 ]]; then
      echo "   exactly once, in order: yes, the one message"
    else
      echo "   exactly once, in order: yes, all ${#lines[@]} messages"
    fi
  else
    local wrong=() times
    for m in "${lines[@]}"; do
      times=$(grep -c -x -F -- "$m" <<<"$delivered" || true)
      [[ $times -eq 1 ]] || wrong+=("'$m' delivered $(n "$times" time)")
    done
    while IFS= read -r m; do
      grep -q -x -F -- "$m" <<<"$(printf '%s\n' "${lines[@]}")" || wrong+=("'$m' never sent")
    done <<<"$delivered"
    [[ ${#wrong[@]} -gt 0 ]] || wrong=("out of order")
    echo "   exactly once, in order: no: $(IFS=,; echo "${wrong[*]}" | sed 's/,/, /g')"
  fi
  echo "   look for: $look"
  echo "   traces: $c, $s (and .stamped.log beside them)"
}
summarise | tee "$out/summary.txt"

if [[ $draw -eq 1 ]]; then
  mkdir -p -- "$(dirname -- "$chart")"
  # The stamped traces give the chart against time and the page; the plain
  # ones the causal chart, where the stamps cannot be read. The time-out
  # goes into the heading; at levels 5 and 6 the chart starts with the data
  # (the handshake is level 4's case).
  timeout_s=$(awk -v ms="$wait_ms" 'BEGIN { printf "%.3f", ms / 1000 }')
  chart_args=(--timeout "$timeout_s")
  [[ $level -lt 5 ]] || chart_args+=(--data-only)
  if python3 "$root/tools/brel_chart.py" "$out/client.stamped.log" \
    "$out/server.stamped.log" -o "$chart" "${chart_args[@]}" \
    >/dev/null 2>"$out/chart.err" ||
    python3 "$root/tools/brel_chart.py" "$c" "$s" -o "$chart" \
      --timeout "$timeout_s" >/dev/null 2>"$out/chart.err"; then
    if [[ -f $chart.png ]]; then
      echo "   chart: $chart.png (and .svg)"
    elif [[ -f $chart.svg ]]; then
      echo "   chart: $chart.svg"
    else
      echo "   chart: $chart.msc (install mscgen to draw it)"
    fi
    [[ ! -f $chart.html ]] || echo "   page: $chart.html (open it in a browser to step through the run)"
    rm -f -- "$out/chart.err"
  else
    echo "   no chart: $(cat "$out/chart.err")" >&2
  fi
fi
