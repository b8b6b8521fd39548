#!/usr/bin/env bash
# The Debian package as a lab machine gets it. Builds brel_VERSION_ARCH.deb
# in a tree of its own, checks it with lintian (no error, no warning),
# installs it with apt-get, then checks the installed files from an empty
# folder with the default PATH and the source tree hidden (a mount namespace
# with a tmpfs over it) in a network namespace of its own:
#  - every file of the package is installed, and each program has its page;
#  - brel-server and brel-client deliver three lines exactly once, in order,
#    while dumpcap captures them; tshark lists BREL with no -X (the dissector
#    comes from Wireshark's global plugin folder) and decodes the capture;
#    brel-chart draws the chart of the two traces;
#  - man -w finds every page, MANWIDTH=80 man --warnings renders each without
#    a warning, and the examples of each page run as they are printed;
#  - a user program builds against the library with pkg-config and with
#    find_package, and each build delivers its message;
# and finally purges the package and checks that every path it had added is
# gone. Any failure stops the run with a line starting "FAIL:". As root:
#
#   tests/package/installed_test.sh        (.ci/run runs it)
#
# BREL_PACKAGE_BUILD_DIR names the package's build tree (default
# build-package at the top of the tree). With --isolated the whole run
# happens in a copy-on-write view of / (an overlay in a mount namespace of
# its own, its changes in memory, made that namespace's root), so that the
# machine's own system is left as it was: for a machine shared with other work; CI installs for real.
set -euo pipefail

default_path=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
pages=(brel-client.1 brel-server.1 brel-chart.1 brel.7)

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# --- the checks of the installed package (run by the part below) ----------
# Runs as "installed_test.sh --installed WORK DIR..." in a fresh mount and
# network namespace with nothing but PATH, HOME and TMPDIR in its
# environment; each DIR (the source and build trees) is hidden first.
installed_checks() {
  local work=$1 dir
  shift
  for dir in "$@"; do
    mount -t tmpfs -o ro,size=4k none "$dir" || fail "cannot hide $dir"
    [[ -z $(ls -A "$dir") ]] || fail "$dir is still visible"
  done
  ip link set lo up
  cd "$work"
  export HOME=$work/home TMPDIR=$work
  mkdir -p "$HOME"

  echo "== the installed files"
  dpkg -L brel >"$work/listed"
  local path
  while IFS= read -r path; do
    [[ -e $path ]] || fail "dpkg lists $path, which is not there"
  done <"$work/listed"
  local expected=(/usr/bin/brel-client /usr/bin/brel-server /usr/bin/brel-chart
    /usr/bin/brel-stamp /usr/share/doc/brel/docs/lab.md
    /usr/share/doc/brel/docs/lab-answers.md /usr/include/brel/brel.hpp /usr/include/brel/api/brel_core.hpp
    /usr/share/doc/brel/copyright /usr/share/doc/brel/changelog.gz
    /usr/share/doc/brel/README.md /usr/share/brel/tools/brel_chart.py)
  for path in "${expected[@]}"; do
    grep -qxF "$path" "$work/listed" || fail "the package does not install $path"
  done
  for pattern in '/libbrel\.a$' '/pkgconfig/brel\.pc$' '/cmake/brel/brelConfig\.cmake$' \
    '/wireshark/plugins/brel\.lua$' '/doc/brel/docs/exchange\.png$'; do
    grep -q "$pattern" "$work/listed" || fail "the package has no file matching $pattern"
  done
  grep -qx 'License: Expat' /usr/share/doc/brel/copyright &&
    grep -q 'Permission is hereby granted, free of charge' /usr/share/doc/brel/copyright ||
    fail "/usr/share/doc/brel/copyright does not grant the MIT (Expat) licence"
  [[ $(command -v brel-client) == /usr/bin/brel-client ]] ||
    fail "brel-client is not found on the default PATH"
  echo "   $(wc -l <"$work/listed") paths, every one present"

  echo "== three lines through brel-server and brel-client, captured"
  mkfifo "$work/dumpcap.err"
  dumpcap -q -i lo -f 'udp port 13487 or udp port 13488' -w "$work/run.pcapng" \
    2>"$work/dumpcap.err" &
  local dumpcap_pid=$! started=0 line
  exec 3<"$work/dumpcap.err"
  while IFS= read -r -t 20 line <&3; do
    case $line in File:*) started=1; break ;; esac
  done
  [[ $started == 1 ]] || fail "dumpcap did not start on lo"
  cat <&3 >/dev/null &
  brel-server >"$work/server.log" &
  local server_pid=$!
  sleep 0.3
  printf 'un\ndeux\ntrois\n' | timeout 120 brel-client >"$work/client.log" ||
    fail "brel-client exited with status $?"
  sleep 1
  kill "$server_pid"
  wait "$server_pid" 2>/dev/null || true
  kill -INT "$dumpcap_pid"
  wait "$dumpcap_pid" || fail "dumpcap exited with status $?"
  exec 3<&-
  local received
  received=$(grep -a '^\[VORNE\] Message Recu : ' "$work/server.log" |
    sed 's/^\[VORNE\] Message Recu : //' | tr '\n' ' ')
  [[ $received == 'un deux trois ' ]] ||
    fail "the server printed '$received', not each of 'un deux trois' once in order"
  echo "   delivered once each, in order: $received"

  echo "== tshark, with no -X"
  tshark -G protocols 2>/dev/null | awk -F'\t' '$2 == "BREL" && $3 == "brel"' |
    grep -q . || fail "tshark -G protocols does not list BREL"
  local lua_dir
  lua_dir=$(tshark -G folders 2>/dev/null | sed -n 's/^Global Lua Plugins:[[:space:]]*//p')
  grep -qxF "$lua_dir/brel.lua" "$work/listed" ||
    fail "the dissector is not in tshark's global Lua folder $lua_dir"
  tshark -n -r "$work/run.pcapng" -T fields -e brel.text \
    -Y 'brel && brel.syn == 0 && brel.ack == 0' 2>/dev/null |
    uniq >"$work/decoded" || fail "tshark could not read the capture"
  printf 'un\\n\ndeux\\n\ntrois\\n\n' | cmp -s - "$work/decoded" ||
    fail "the decoded data texts are: $(tr '\n' ' ' <"$work/decoded")"
  tshark -n -r "$work/run.pcapng" 2>/dev/null | grep -q 'BREL.*ACK 0' ||
    fail "no decoded acknowledgement in the capture"
  echo "   BREL listed from $lua_dir; the capture decodes: $(tr '\n' ' ' <"$work/decoded")"

  echo "== brel-chart from the two traces"
  brel-chart "$work/client.log" "$work/server.log" -o "$work/chart/run" ||
    fail "brel-chart exited with status $?"
  local ext
  for ext in msc svg png; do
    [[ -s $work/chart/run.$ext ]] || fail "brel-chart wrote no run.$ext"
  done
  brel-chart --events "$work/client.log" "$work/server.log" >"$work/events"
  grep -q '^client -> server: DATA seq 0 "un"' "$work/events" ||
    fail "the chart has no arc for the first message"
  [[ -z $(find /usr/share/brel -name __pycache__) ]] ||
    fail "running brel-chart left byte-code in /usr/share/brel"

  echo "== the pages"
  local programs=() page name section
  mapfile -t programs < <(grep '^/usr/bin/' "$work/listed")
  for path in "${programs[@]}"; do
    name=${path##*/}
    [[ " ${pages[*]} " == *" $name.1 "* ]] || pages+=("$name.1")
  done
  for page in "${pages[@]}"; do
    name=${page%.*} section=${page##*.}
    man -w "$section" "$name" >/dev/null 2>&1 || fail "man -w finds no page $page"
    for locale in C C.UTF-8; do
      if ! LC_ALL=$locale MANWIDTH=80 man --warnings "$section" "$name" \
        >"$work/page.txt" 2>"$work/page.err"; then
        fail "man $section $name failed: $(cat "$work/page.err")"
      fi
      [[ ! -s $work/page.err ]] ||
        fail "man --warnings $section $name ($locale): $(cat "$work/page.err")"
      [[ $(wc -l <"$work/page.txt") -ge 20 ]] || fail "man $section $name renders almost nothing"
    done
  done
  local option
  LC_ALL=C MANWIDTH=80 man 1 brel-chart >"$work/chart_page.txt" 2>/dev/null
  for option in $(brel-chart --help | grep -o -- '--[a-z][a-z-]*' | sort -u); do
    grep -q -- "$option" "$work/chart_page.txt" ||
      fail "brel-chart --help has $option, which brel-chart(1) does not describe"
  done
  if [[ -x /usr/bin/brel-scenario ]]; then
    LC_ALL=C MANWIDTH=80 man 1 brel-scenario >"$work/scenario_page.txt" 2>/dev/null
    brel-scenario --list >"$work/cases" || fail "brel-scenario --list exited with status $?"
    [[ -s $work/cases ]] || fail "brel-scenario --list names no case"
    for name in $(awk '{ print $1 }' "$work/cases"); do
      grep -Eq -- "^       $name( |\$)" "$work/scenario_page.txt" ||
        fail "brel-scenario has the case $name, which brel-scenario(1) does not describe"
    done
    for name in $(brel-scenario --builds | sed 's/^level \([0-9]*\).*/\1/' | sort -u); do
      grep -q -x -- "       level $name" "$work/scenario_page.txt" ||
        fail "brel-scenario runs level $name, which brel-scenario(1) does not describe"
    done
  fi
  echo "   ${pages[*]}: found, rendered without warnings; every option, case and level described"

  echo "== the examples of each page, as printed"
  for page in "${pages[@]}"; do
    run_examples "$page"
  done

  echo "== every relative link of the installed documents"
  check_links /usr/share/doc/brel

  echo "== the lab, as a student follows it, from an empty folder"
  follow_lab /usr/share/doc/brel/docs/lab.md

  echo "== a user program, with pkg-config and with find_package"
  local user=$work/user_program
  g++ -std=c++20 -Wall -o "$work/user_pkgconfig" "$user/main.cpp" \
    $(pkg-config --cflags --libs brel) || fail "the user program does not build with pkg-config"
  cmake -S "$user" -B "$work/user_build" >"$work/user_cmake.log" 2>&1 &&
    cmake --build "$work/user_build" >>"$work/user_cmake.log" 2>&1 ||
    fail "the user program does not build with find_package: $(tail -n 20 "$work/user_cmake.log")"
  user_sends "$work/user_pkgconfig" via-pkg-config
  user_sends "$work/user_build/user" via-find-package
  echo "   both builds delivered their message once"
}

# run_examples PAGE: the page's EXAMPLES as man prints them (the lines
# indented past the text), each block of consecutive lines a shell script
# run with sh -e in a network namespace of its own, one folder per page.
run_examples() {
  local page=$1 name=${1%.*} section=${1##*.}
  local dir=$work/examples/$page
  mkdir -p "$dir"
  LC_ALL=C.UTF-8 MANWIDTH=80 man "$section" "$name" 2>/dev/null | awk -v dir="$dir" '
    /^[A-Z]/ { inside = ($0 == "EXAMPLES"); next }
    !inside { next }
    /^           / { if (!open) { n++; open = 1 }
                     print substr($0, 12) > (dir "/block" n ".sh"); next }
    { open = 0 }
    END { print n + 0 > (dir "/count") }'
  local count
  count=$(cat "$dir/count")
  [[ $count -ge 1 ]] || fail "$page has no example"
  local i
  for ((i = 1; i <= count; i++)); do
    if ! (cd "$dir" && timeout 180 unshare -n sh -c \
      'ip link set lo up && exec sh -e "$1"' sh "block$i.sh") >"$dir/block$i.out" 2>&1; then
      echo "--- $page, example $i:" >&2
      cat "$dir/block$i.sh" >&2
      echo "--- its output:" >&2
      tail -n 30 "$dir/block$i.out" >&2
      fail "example $i of $page does not run as printed"
    fi
  done
  echo "   $page: $count example(s) ran"
}

# check_links DIR: every relative link or picture of every Markdown file
# under DIR, [text](target) or ![text](target), names a file or folder that
# is installed (a fragment after # is not checked).
check_links() {
  local doc=$1 file target count=0
  while IFS= read -r file; do
    while IFS= read -r target; do
      target=${target%%#*}
      case $target in '' | *://* | mailto:*) continue ;; esac
      [[ -e $(dirname "$file")/$target ]] ||
        fail "$file links $target, which the package does not install"
      count=$((count + 1))
    done < <(grep -o '](\([^)]*\))' "$file" | sed 's/^](//; s/)$//')
  done < <(find "$doc" -name '*.md' | sort)
  [[ $count -ge 10 ]] || fail "only $count relative links found under $doc"
  echo "   $count relative links, each to an installed file"
}

# follow_lab LAB: every ```sh block of the installed lab, in order, run with
# bash in one empty folder as a student types them, as a user without
# privilege (nobody). A command that fails stops it (a grep that finds
# nothing is an answer, not a failure), and so does a command or file the
# shell cannot find; then every file the lab names in `...`
# (brel-scenario/NAME/client.log, chart.html, random2.png, ...) must be
# there.
follow_lab() {
  local lab=$1 dir=$work/lab blocks=$work/lab_blocks
  mkdir -p "$dir" "$blocks"
  chmod o+x "$work"
  chown nobody:nogroup "$dir"
  awk -v dir="$blocks" '
    /^```sh$/ { n++; inside = 1; next }
    /^```/ { inside = 0; next }
    inside { print > (dir "/block" n ".sh") }
    END { print n + 0 > (dir "/count") }' "$lab"
  local count i
  count=$(cat "$blocks/count")
  [[ $count -ge 10 ]] || fail "the lab has only $count command block(s)"
  chmod -R o+rX "$blocks"
  for ((i = 1; i <= count; i++)); do
    # The trap sees each failed command of the block, then the block's own
    # status (its last command's), which has been judged already.
    if ! (cd "$dir" && timeout 300 setpriv --reuid=nobody --regid=nogroup --clear-groups \
      env -u TMPDIR HOME="$dir" bash -c '
      trap '\''status=$?
        if [[ $BASH_COMMAND != ". \"\$1\"" && ! ( $status == 1 && $BASH_COMMAND == grep\ * ) ]]; then
          echo "lab: status $status from: $BASH_COMMAND" >&2; exit 1
        fi'\'' ERR
      . "$1"
      exit 0' bash "$blocks/block$i.sh") >"$blocks/block$i.out" 2>"$blocks/block$i.err" ||
      grep -q 'not found\|No such file or directory' "$blocks/block$i.err"; then
      echo "--- the lab's command block $i:" >&2
      cat "$blocks/block$i.sh" >&2
      echo "--- its output:" >&2
      tail -n 30 "$blocks/block$i.out" "$blocks/block$i.err" >&2
      fail "command block $i of the lab does not run as written"
    fi
  done
  local named=0 name
  while IFS= read -r name; do
    if [[ $name == */* ]]; then
      compgen -G "$dir/$name" >/dev/null || fail "the lab names $name, which its commands did not make"
    else
      [[ -n $(find "$dir" -name "$name" -print -quit) ]] ||
        fail "the lab names $name, which its commands did not make"
    fi
    named=$((named + 1))
  done < <(grep -o '`[^`]*`' "$lab" | tr -d '`' | grep -E '^[A-Za-z0-9_.*/-]+\.(log|png|svg|html)$' | sort -u)
  echo "   $count command blocks ran as written by nobody; the $named files the lab names are there"
}

# user_sends PROGRAM TEXT: PROGRAM sends TEXT to a fresh brel-server (one
# server serves one session), in a namespace of its own; the server must
# print it exactly once.
user_sends() {
  local program=$1 text=$2 log=$work/user_server_$2.log
  unshare -n sh -c 'ip link set lo up
    brel-server > "$1" & server=$!
    sleep 0.3
    timeout 60 "$2" "$3" > /dev/null; status=$?
    sleep 1; kill $server
    exit $status' sh "$log" "$program" "$text" ||
    fail "$program exited with status $?"
  [[ $(grep -a -c "Message Recu : $text" "$log") == 1 ]] ||
    fail "the server did not print '$text' exactly once"
}

if [[ ${1:-} == --installed ]]; then
  work=$2
  shift 2
  installed_checks "$work" "$@"
  exit 0
fi

if [[ ${1:-} == --isolated ]]; then
  if [[ -z ${BREL_PACKAGE_VIEW:-} ]]; then
    exec unshare -m --propagation private env BREL_PACKAGE_VIEW=1 bash "$0" "$@"
  fi
  script=$(readlink -f "$0")
  view=$(mktemp -d /tmp/brel-package-view.XXXXXX)
  mount -t tmpfs -o size=4g tmpfs "$view"
  mkdir "$view/upper" "$view/work" "$view/root"
  mount -t overlay overlay \
    -o "lowerdir=/,upperdir=$view/upper,workdir=$view/work" "$view/root"
  mount -t proc proc "$view/root/proc"
  mount --rbind /dev "$view/root/dev"
  mount --rbind /sys "$view/root/sys"
  mount -t tmpfs tmpfs "$view/root/tmp"
  [[ -f $view/root$script ]] ||
    fail "$script is on a mount of its own, which the view of / does not show"
  # The view becomes the root of a mount namespace of its own (pivot_root,
  # not chroot): a process whose root is not its namespace's may make no
  # user namespace, and the lab's hand run makes one (unshare -rn) as a
  # student would.
  status=0
  unshare -m --propagation private sh -c 'cd "$1" && mkdir -p .old-root &&
    pivot_root . .old-root && cd / && umount -l /.old-root && rmdir /.old-root &&
    exec env BREL_PACKAGE_BUILD_DIR="$2" bash "$3"' \
    sh "$view/root" "${BREL_PACKAGE_BUILD_DIR:-}" "$script" || status=$?
  umount -l "$view"
  rmdir "$view"
  exit $status
fi

# --- build, lint, install, check, purge -------------------------------------
[[ $EUID == 0 ]] || fail "run as root: the test installs and purges the package"
repo=$(cd "$(dirname "$0")/../.." && pwd)
build=${BREL_PACKAGE_BUILD_DIR:-}
build=${build:-$repo/build-package}
if dpkg -s brel >/dev/null 2>&1; then
  fail "a package brel is already installed; apt-get purge -y brel first"
fi
for tool in cpack lintian apt-get dumpcap tshark man pkg-config g++ unshare; do
  command -v "$tool" >/dev/null || fail "$tool is missing"
done

echo "== building the package in $build"
cmake -S "$repo" -B "$build" -DCMAKE_INSTALL_PREFIX=/usr \
  -DBREL_BUILD_TESTS=OFF -DBREL_BUILD_BENCH=OFF >"$build.log" 2>&1 &&
  cmake --build "$build" -j"$(nproc)" >>"$build.log" 2>&1 ||
  { tail -n 40 "$build.log" >&2; fail "the package tree does not build"; }
# BREL_PACKAGE_STEP=build: only the tree (.ci/run builds it early, at low
# priority; the whole run later finds it up to date).
if [[ ${BREL_PACKAGE_STEP:-} == build ]]; then
  echo "   built"
  exit 0
fi
rm -f "$build"/brel_*.deb
(cd "$build" && cpack -G DEB >>"$build.log" 2>&1) ||
  { tail -n 40 "$build.log" >&2; fail "cpack -G DEB failed"; }
debs=("$build"/brel_*_*.deb)
[[ ${#debs[@]} == 1 && -f ${debs[0]} ]] || fail "cpack made no single brel_VERSION_ARCH.deb"
deb=${debs[0]}
echo "   $(basename "$deb"): $(dpkg-deb -c "$deb" | grep -vc '^d') files"

echo "== lintian"
if ! lintian -I --fail-on error,warning "$deb" >"$build/lintian.txt" 2>&1; then
  cat "$build/lintian.txt" >&2
  fail "lintian reports an error or a warning"
fi
grep -v '^running with root' "$build/lintian.txt" | sed 's/^/   /' || true
echo "   no error, no warning"

work=$(mktemp -d /tmp/brel-package.XXXXXX)
installed=0
cleanup() {
  if [[ $installed == 1 ]]; then
    DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq brel >/dev/null 2>&1 || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
cp "$deb" "$0" "$work/"
cp -r "$repo/tests/package/user_program" "$work/"

# What the package brings that was not there before: all of it must go again.
dpkg-deb --fsys-tarfile "$deb" | tar -t | sed 's|^\./|/|; s|/$||' | grep -v '^$' |
  grep -vx / >"$work/contents"
while IFS= read -r path; do
  [[ -e $path || -L $path ]] || echo "$path"
done <"$work/contents" >"$work/new_paths"
[[ -s $work/new_paths ]] || fail "the package adds no path to this machine"

echo "== apt-get install -y ./$(basename "$deb")"
installed=1
(cd "$work" && env -i PATH=$default_path DEBIAN_FRONTEND=noninteractive \
  apt-get install -y -qq -o DPkg::Lock::Timeout=300 "./$(basename "$deb")" \
  >"$work/install.log" 2>&1) || { tail -n 20 "$work/install.log" >&2; fail "apt-get install failed"; }
[[ $(dpkg-query -W -f '${Status}' brel) == "install ok installed" ]] ||
  fail "brel is not installed after apt-get install"

hidden=("$repo")
[[ $build == "$repo"/* ]] || hidden+=("$build")
unshare -m -n env -i PATH=$default_path \
  bash "$work/$(basename "$0")" --installed "$work" "${hidden[@]}"

echo "== apt-get purge -y brel"
env -i PATH=$default_path DEBIAN_FRONTEND=noninteractive \
  apt-get purge -y -qq -o DPkg::Lock::Timeout=300 brel >"$work/purge.log" 2>&1 ||
  { tail -n 20 "$work/purge.log" >&2; fail "apt-get purge failed"; }
installed=0
! dpkg -s brel >/dev/null 2>&1 || fail "brel is still known to dpkg after the purge"
left=()
while IFS= read -r path; do
  [[ -e $path || -L $path ]] && left+=("$path")
done <"$work/new_paths"
[[ ${#left[@]} == 0 ]] || fail "the purge left ${left[*]}"
echo "   $(wc -l <"$work/new_paths") paths added by the package, all removed"
echo "PASS: the package builds, installs, works and purges cleanly"
