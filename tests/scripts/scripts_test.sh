#!/usr/bin/env bash
# What scripts/demo.sh, scripts/soak.sh and scripts/scenario.sh must never
# do to a user's files and to each other, and what they must report, checked
# on real runs of the programs; and what the trace watcher they share
# (scripts/lib/brel_run.sh) makes of a program's output.
#
#   scripts_test.sh CASE REPO WORK PROGRAMS
#
# REPO is the repository's top, WORK a directory the case may empty and fill,
# PROGRAMS a directory holding a client and a server (for the soak cases,
# programs built with debug 0). Exit 0: the case holds; 77: it cannot run
# here (no network namespace), reported as skipped; anything else: it fails,
# with the reason on standard error.
set -euo pipefail

case_name=$1 repo=$2 work=$3 programs=$4
demo=$repo/scripts/demo.sh
soak=$repo/scripts/soak.sh
rm -rf "$work"
mkdir -p "$work"

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# Succeeds when file $1 holds a line with the fixed text $2.
holds() { grep -a -q -F -- "$2" "$1"; }

# A directory of links to every program on PATH but $1; prints it.
path_without() {
  local farm=$work/path dir file name
  local -a dirs
  mkdir -p "$farm"
  IFS=: read -r -a dirs <<<"$PATH"
  for dir in "${dirs[@]}"; do
    for file in "$dir"/*; do
      name=${file##*/}
      [[ $name == "$1" || -e $farm/$name || ! -x $file ]] || ln -s "$file" "$farm/$name"
    done
  done
  echo "$farm"
}

# Succeeds where a network namespace can be made (as root, or in a user
# namespace), as the scenario command makes one.
can_make_namespace() { unshare -n true 2>/dev/null || unshare -rn true 2>/dev/null; }

# The scenario command on the programs of PROGRAMS.
scenario() {
  BREL_SCENARIO_PROGRAMS=$programs bash "$repo/scripts/scenario.sh" "$@"
}

# A demonstration whose logs go to WORK/build/demo.
run_demo() {
  BREL_BUILD_DIR=$work/build bash "$demo" "$@"
}

case $case_name in
  demo_one_at_a_time)
    # Two demonstrations started together on one build directory: one runs,
    # the other stops at once naming the first one's pid, and the traces are
    # those of the one that ran.
    BREL_BUILD_DIR=$work/build bash "$demo" --programs "$programs" alpha \
      >"$work/a.out" 2>"$work/a.err" &
    a=$!
    BREL_BUILD_DIR=$work/build bash "$demo" --programs "$programs" beta \
      >"$work/b.out" 2>"$work/b.err" &
    b=$!
    sa=0 sb=0
    wait "$a" || sa=$?
    wait "$b" || sb=$?
    if ((sa == 0 && sb != 0)); then
      winner=a loser=b pid=$a line=alpha other=beta
    elif ((sb == 0 && sa != 0)); then
      winner=b loser=a pid=$b line=beta other=alpha
    else
      cat "$work"/[ab].err >&2
      fail "expected one demonstration to run and one to stop; statuses $sa and $sb"
    fi
    holds "$work/$loser.err" "another demonstration (pid $pid) is running" ||
      fail "the refusal does not name pid $pid: $(cat "$work/$loser.err")"
    if holds "$work/$loser.out" "== sending"; then
      fail "the refused demonstration started a run: $(cat "$work/$loser.out")"
    fi
    logs=$work/build/demo
    if [[ $(grep -a -c '^\[VORNE\] Message Recu : ' "$logs/server.log") != 1 ]] ||
      ! holds "$logs/server.log" "[VORNE] Message Recu : $line"; then
      fail "the server's trace is not the $winner run's alone"
    fi
    ! grep -a -q "$other" "$logs/server.log" "$logs/client.log" ||
      fail "the traces hold the refused run's line '$other'"
    holds "$work/$winner.out" "[VORNE] Message Recu : $line" ||
      fail "the demonstration that ran did not show its line"
    ;;

  demo_programs_relative)
    # --programs names a directory from where the command is typed; the
    # plain traces are the programs' output, and the stamped ones the same
    # lines with a time each.
    mkdir -p "$work/here"
    ln -s "$programs" "$work/here/progs"
    (cd "$work/here" && run_demo --programs progs "bonjour ici") \
      >"$work/out" 2>"$work/err" || fail "the demonstration failed: $(cat "$work/err")"
    holds "$work/out" "[VORNE] Message Recu : bonjour ici" ||
      fail "the server did not show the line: $(cat "$work/out")"
    logs=$work/build/demo
    for side in client server; do
      [[ -s $logs/$side.log ]] || fail "no $side.log"
      cut -f 2- "$logs/$side.stamped.log" >"$work/$side.unstamped"
      cmp "$logs/$side.log" "$work/$side.unstamped" ||
        fail "$side.stamped.log is not $side.log with a time on each line"
      awk -F '\t' '$1 !~ /^[0-9]+\.[0-9][0-9][0-9][0-9][0-9][0-9]$/ || $1 + 0 < last { bad = 1 }
        { last = $1 + 0 }
        END { exit bad }' "$logs/$side.stamped.log" ||
        fail "$side.stamped.log has a time that is missing or goes back"
    done
    # The name is the caller's: a directory only the repository has is missing.
    mkdir -p "$work/elsewhere"
    (cd "$work/elsewhere" && run_demo --programs scripts x) \
      >"$work/out2" 2>"$work/err2" && fail "ran programs from a directory the caller does not have"
    holds "$work/err2" "no program $work/elsewhere/scripts/server" ||
      fail "the refusal does not name the caller's directory: $(cat "$work/err2")"
    ;;

  demo_no_old_pictures)
    # Without mscgen no picture of an earlier run is left beside the new
    # chart, and the demonstration names only what this run wrote.
    logs=$work/build/demo
    mkdir -p "$logs"
    for ext in png svg html; do echo "picture of an earlier run" >"$logs/exchange.$ext"; done
    PATH=$(path_without mscgen) run_demo --programs "$programs" un \
      >"$work/out" 2>"$work/err" || fail "the demonstration failed: $(cat "$work/err")"
    for ext in png svg html; do
      if [[ -e $logs/exchange.$ext ]] && holds "$logs/exchange.$ext" "picture of an earlier run"; then
        fail "exchange.$ext of the earlier run is still there"
      fi
    done
    if [[ -e $logs/exchange.svg ]]; then
      holds "$work/out" "$logs/exchange.svg" || fail "the new exchange.svg is not named"
    else
      holds "$work/out" "the chart's source is in $logs/exchange.msc" ||
        fail "the demonstration does not say that only the source was written: $(cat "$work/out")"
      ! grep -q 'exchange\.\(svg\|png\)' "$work/out" || fail "names a picture it did not draw"
    fi
    ;;

  demo_server_fails)
    # A server that ends before binding its port is reported at once, and
    # the client is never started.
    mkdir -p "$work/fake"
    printf '#!/bin/sh\necho "[VORNE] Erreur a la creation du socket BREL!"\nexit 1\n' \
      >"$work/fake/server"
    printf '#!/bin/sh\ntouch "%s/client-ran"\n' "$work" >"$work/fake/client"
    chmod +x "$work/fake/server" "$work/fake/client"
    start=$SECONDS
    run_demo --programs "$work/fake" un >"$work/out" 2>"$work/err" &&
      fail "the demonstration succeeded with a server that failed"
    ((SECONDS - start < 5)) || fail "took $((SECONDS - start)) s to see the server end"
    holds "$work/err" "the server ended (status 1) before binding its port" ||
      fail "no report of the server's end: $(cat "$work/err")"
    holds "$work/err" "[VORNE] Erreur a la creation du socket BREL!" ||
      fail "the server's last lines are not shown"
    [[ ! -e $work/client-ran ]] || fail "the client was started"
    ;;

  demo_link_script)
    # The default lines run with one scripted loss on the client's side
    # only; lines of the user's run with no script; a BREL_LINK of the
    # user's goes to both programs as it is. Programs that only record what
    # they were given stand in for the real ones.
    mkdir -p "$work/fake"
    cat >"$work/fake/server" <<END
#!/bin/sh
echo "\${BREL_LINK-unset}" >"$work/server.link"
echo "[VORNE] Bind du socket BREL: OK"
for i in 1 2 3; do echo "[VORNE] Message Recu : \$i"; done
echo "je vais recv"
exec sleep 60
END
    cat >"$work/fake/client" <<END
#!/bin/sh
echo "\${BREL_LINK-unset}" >"$work/client.link"
cat >/dev/null
END
    chmod +x "$work/fake/server" "$work/fake/client"
    while read -r env_link lines want_client want_server; do
      rm -f "$work/client.link" "$work/server.link"
      command=(run_demo --programs "$work/fake")
      [[ $lines == default ]] || command+=(un deux)
      if [[ $env_link == unset ]]; then
        (unset BREL_LINK; "${command[@]}") >"$work/out" 2>&1 || true
      else
        BREL_LINK=${env_link//_/ } "${command[@]}" >"$work/out" 2>&1 || true
      fi
      for pair in "client:$want_client" "server:$want_server"; do
        side=${pair%%:*} want=${pair#*:}
        want=${want//_/ }
        got=$(cat "$work/$side.link" 2>/dev/null || echo "not run")
        [[ $got == "$want" ]] ||
          fail "BREL_LINK $env_link, $lines lines: the $side got '$got', expected '$want': $(cat "$work/out")"
      done
    done <<'TABLE'
unset    default  drop_data#2  unset
unset    own      unset        unset
loss_40  default  loss_40      loss_40
loss_40  own      loss_40      loss_40
TABLE
    ;;

  watcher_counts_lines)
    # brel_copy_and_notify, fed in pieces that cut lines apart: the copy is
    # byte for byte, "ready" comes once, "done" once when the wanted count
    # of lines holding the pattern is reached (a line holding it twice
    # counts once; a last line without its end counts), one time per line.
    # shellcheck source-path=SCRIPTDIR source=../../scripts/lib/brel_run.sh
    source "$repo/scripts/lib/brel_run.sh"
    pat='[VORNE] Message Recu : '
    {
      printf 'start\n[VORNE] Bind du socket BREL: OK\n%sone\n[VORNE] Mess' "$pat"
      sleep 0.2
      printf 'age Recu : two\nx %sthree %sagain\n' "$pat" "$pat"
      sleep 0.2
      printf 'noise\n%sfour' "$pat"
    } | tee "$work/input" |
      brel_copy_and_notify "$work/log" "$brel_bound_line" "$pat" 4 "$work/times" \
        >"$work/notices"
    cmp -s "$work/input" "$work/log" || fail "the copy differs from what came"
    [[ $(sed -n '1p' "$work/notices") == ready ]] || fail "no ready first: $(cat "$work/notices")"
    [[ $(wc -l <"$work/notices") -eq 2 && $(sed -n '2p' "$work/notices") =~ ^done\ [0-9]+\.[0-9]{6}$ ]] ||
      fail "not one done after ready: $(cat "$work/notices")"
    [[ $(wc -l <"$work/times") -eq 4 ]] || fail "$(wc -l <"$work/times") times for 4 lines"
    printf '%s\n' "$pat" "$pat" | brel_copy_and_notify "$work/log2" "" "$pat" 3 >"$work/notices2"
    [[ ! -s $work/notices2 ]] || fail "a notice before the count was reached: $(cat "$work/notices2")"
    ;;

  soak_out_refused)
    # A directory of the user's is refused before anything runs, and kept.
    for dir in "$work/mine" "$work/mine/file"; do
      mkdir -p "$work/mine"
      echo "the user's notes" >"$work/mine/notes.txt"
      echo "the user's input" >"$work/mine/input"
      : >"$work/mine/file"
      status=0
      bash "$soak" --bin "$programs" --messages 10 --out "$dir" \
        >"$work/out" 2>"$work/err" || status=$?
      ((status == 2)) || fail "--out $dir: status $status, expected 2: $(cat "$work/out" "$work/err")"
      holds "$work/err" "soak.sh: --out $dir:" || fail "no message naming $dir: $(cat "$work/err")"
      holds "$work/err" "nothing was deleted" || [[ $dir == */file ]] ||
        fail "the message does not say that nothing was deleted"
      [[ $(cat "$work/mine/notes.txt") == "the user's notes" &&
        $(cat "$work/mine/input") == "the user's input" && -f $work/mine/file ]] ||
        fail "--out $dir: a file of the user's changed or went"
    done
    ;;

  soak_out_reused)
    # A new directory is taken; run again, it loses only the last run's
    # files, not one the user put in it.
    unshare -n true 2>/dev/null || { echo "no network namespace: skipped"; exit 77; }
    out=$work/run
    bash "$soak" --bin "$programs" --messages 20 --exact-only --out "$out" \
      >"$work/out1" 2>&1 || fail "first run: $(cat "$work/out1")"
    echo "kept" >"$out/notes.txt"
    echo "stale" >"$out/samples"
    bash "$soak" --bin "$programs" --messages 30 --exact-only --out "$out" \
      >"$work/out2" 2>&1 || fail "second run: $(cat "$work/out2")"
    [[ $(cat "$out/notes.txt") == kept ]] || fail "the user's file in the run's directory went"
    ! holds "$out/samples" stale || fail "the last run's samples were not replaced"
    holds "$work/out2" "pieces: 30 sent, 30 printed, 30 in order" ||
      fail "the second run did not check its own pieces: $(cat "$work/out2")"
    ;;

  scenario_client_gave_up)
    # A window-level client whose close gives up (the server's link drops
    # every data ACK) ends with a status of its own: the scenario command
    # calls the case failed and shows why. The programs wait 20 ms, so the
    # close gives up after about 2 s.
    can_make_namespace || { echo "no network namespace: skipped"; exit 77; }
    progs=$work/programs
    mkdir -p "$progs/scenario_v5" "$progs/scenario_v5_server"
    ln -s "$programs/e2e_v5_loss0/client" "$progs/scenario_v5/client"
    printf '#!/bin/sh\nBREL_LINK="drop ack#1-100000" exec "%s"\n' \
      "$programs/e2e_v5_loss0/server" >"$progs/scenario_v5_server/server"
    chmod +x "$progs/scenario_v5_server/server"
    echo "5 4 4294967296 20 scenario_v5/client scenario_v5_server/server" \
      >"$progs/scenario_builds"
    status=0
    programs=$progs scenario --case gbn-lost-ack --out "$work/out" --no-chart \
      >"$work/stdout" 2>"$work/stderr" || status=$?
    ((status == 1)) ||
      fail "status $status, expected 1: $(cat "$work/stdout" "$work/stderr")"
    holds "$work/stderr" "the client failed (status 3)" ||
      fail "the failure is not the client's status 3: $(cat "$work/stderr")"
    holds "$work/stderr" "the close gave up before every line sent was acknowledged" ||
      fail "the client's reason is not shown: $(cat "$work/stderr")"
    ! holds "$work/stdout" "exactly once, in order: yes" ||
      fail "the case is summed up as a success: $(cat "$work/stdout")"
    ;;

  scenario_one_at_a_time)
    # Two runs into one folder at once: one runs, the other stops before
    # writing anything and names the first one's pid; the traces are the
    # first one's alone.
    can_make_namespace || { echo "no network namespace: skipped"; exit 77; }
    for run in a b; do
      scenario --case lost-ack --out "$work/out" --no-chart \
        >"$work/$run.out" 2>"$work/$run.err" &
      eval "pid_$run=\$!"
    done
    sa=0 sb=0
    wait "$pid_a" || sa=$?
    wait "$pid_b" || sb=$?
    if ((sa == 0 && sb == 1)); then
      winner=a loser=b
    elif ((sb == 0 && sa == 1)); then
      winner=b loser=a
    else
      fail "expected one run and one refusal; statuses $sa and $sb: $(cat "$work"/[ab].err)"
    fi
    holds "$work/$loser.err" "another scenario run (pid " ||
      fail "the refusal does not say why: $(cat "$work/$loser.err")"
    holds "$work/$loser.err" "is writing into $work/out" ||
      fail "the refusal does not name the folder: $(cat "$work/$loser.err")"
    [[ ! -s $work/$loser.out ]] || fail "the refused run printed: $(cat "$work/$loser.out")"
    holds "$work/$winner.out" "exactly once, in order: yes, all 3 messages" ||
      fail "the run that ran was disturbed: $(cat "$work/$winner.out")"
    [[ $(grep -a -c '^\[VORNE\] Message Recu : ' "$work/out/server.log") == 3 ]] ||
      fail "the server's trace is not one run's"
    ;;

  scenario_out_folder)
    # Only what the command wrote goes: a file of the user's beside the
    # traces stays; one the run would overwrite (a chart.msc of the user's)
    # stops the run before anything is deleted. A folder named like an
    # option is a folder.
    can_make_namespace || { echo "no network namespace: skipped"; exit 77; }
    out=$work/out
    mkdir -p "$out"
    echo "my notes" >"$out/notes.txt"
    echo "my chart" >"$out/chart.msc"
    status=0
    scenario --case no-loss --out "$out" >"$work/out1" 2>"$work/err1" || status=$?
    ((status == 1)) || fail "a user's chart.msc: status $status, expected 1: $(cat "$work/err1")"
    holds "$work/err1" "$out/chart.msc was not written by an earlier run of this command" ||
      fail "the refusal does not name the file: $(cat "$work/err1")"
    [[ $(<"$out/chart.msc") == "my chart" && $(<"$out/notes.txt") == "my notes" ]] ||
      fail "a file of the user's changed or went"
    [[ ! -e $out/client.log ]] || fail "the refused run wrote a trace"
    rm "$out/chart.msc"
    for run in 1 2; do
      scenario --case no-loss --out "$out" >"$work/run$run" 2>&1 ||
        fail "run $run: $(cat "$work/run$run")"
      [[ $(<"$out/notes.txt") == "my notes" ]] || fail "run $run: the user's notes went"
      holds "$out/summary.txt" "exactly once, in order: yes, all 3 messages" ||
        fail "run $run: no summary beside the traces"
      echo "stale" >>"$out/server.log"
    done
    mkdir -p "$work/here"
    (cd "$work/here" && scenario --case no-loss --out -x --no-chart) \
      >"$work/dash" 2>&1 || fail "--out -x: $(cat "$work/dash")"
    [[ -s $work/here/-x/client.log ]] || fail "--out -x wrote no trace into the folder -x"
    ;;

  scenario_page)
    # brel-scenario(1), as the build configures it, describes every case
    # and every level the command runs, each level with its windows.
    page=$programs/../packaging/man/brel-scenario.1
    [[ -f $page ]] || fail "no page $page"
    LC_ALL=C MANWIDTH=80 man -l "$page" >"$work/page.txt" 2>/dev/null ||
      fail "man cannot render $page"
    scenario --list >"$work/cases" || fail "--list failed"
    scenario --builds >"$work/builds" || fail "--builds failed"
    [[ -s $work/cases && -s $work/builds ]] || fail "--list or --builds printed nothing"
    for name in $(awk '{ print $1 }' "$work/cases"); do
      grep -Eq -- "^       $name( |\$)" "$work/page.txt" ||
        fail "the case $name is not in the page"
    done
    while IFS=, read -r level window _; do
      level=${level#level }
      grep -q -x -- "       level $level" "$work/page.txt" ||
        fail "level $level is not in the page"
      [[ -z $window ]] || sed -n "/^       level $level\$/,/^\$/p" "$work/page.txt" |
        tr -s ' \n' ' ' | grep -Eq -- "window( [0-9]+,| [0-9]+ or)* ${window# window }\b" ||
        fail "level $level with${window} is not in the page"
    done <"$work/builds"
    ;;

  *)
    fail "unknown case $case_name"
    ;;
esac
echo "PASS: $case_name"
