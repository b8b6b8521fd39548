#!/bin/bash
# A real run of server and client captured on the loopback interface of a
# network namespace of its own, then decoded by the BREL dissector: every
# datagram decodes, every line sent shows as the text of a data PDU, every
# data PDU is acknowledged by its own sequence number, and the handshake is
# there. Exit status 77 (skipped) where no namespace or capture is possible.
#
# Usage: live_capture_test.sh <bin dir> <dumpcap> <tshark> <brel.lua>
set -u

if [ -z "${BREL_IN_NETNS:-}" ]; then
  if ! unshare -n true 2>/dev/null; then
    echo "skipped: no network namespace can be made here"
    exit 77
  fi
  BREL_IN_NETNS=1 exec unshare -n bash "$0" "$@"
fi

bin=$1 dumpcap=$2 tshark=$3 dissector=$4
lines=("bonjour" "salut la compagnie" "au revoir")

work=$(mktemp -d /tmp/brel-capture-XXXXXX)
server_pid="" dumpcap_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null
  [ -n "$dumpcap_pid" ] && kill "$dumpcap_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
# No personal profile, plugin or "Decode As" entry takes part.
export HOME=$work WIRESHARK_CONFIG_DIR=$work

ip link set lo up || { echo "skipped: lo cannot be brought up"; exit 77; }

# dumpcap names its file once the interface is open with its filter set:
# from then on no datagram is missed.
mkfifo "$work/dumpcap.err"
"$dumpcap" -q -i lo -f "udp port 13487 or udp port 13488" \
  -w "$work/run.pcapng" 2>"$work/dumpcap.err" &
dumpcap_pid=$!
exec 3<"$work/dumpcap.err"
started=0
while IFS= read -r -t 20 line <&3; do
  echo "dumpcap: $line"
  case $line in File:*) started=1; break ;; esac
done
if [ $started = 0 ]; then
  echo "skipped: capture on lo not permitted"
  exit 77
fi
cat <&3 >"$work/dumpcap.log" &

"$bin/server" >"$work/server.out" &
server_pid=$!
printf '%s\n' "${lines[@]}" | timeout 60 "$bin/client" >"$work/client.out"
client_status=$?
kill "$server_pid"
wait "$server_pid" 2>/dev/null
server_pid=""
kill -INT "$dumpcap_pid"
wait "$dumpcap_pid"
dumpcap_pid=""
if [ $client_status != 0 ]; then
  echo "FAIL: client exited with status $client_status"
  tail -n 30 "$work/client.out"
  exit 1
fi

"$tshark" -n -X lua_script:"$dissector" -r "$work/run.pcapng" -T fields \
  -E separator=/t -e frame.number -e udp.srcport -e udp.dstport -e brel.seq \
  -e brel.text -e _ws.col.Info -e brel.short \
  2>/dev/null >"$work/decoded.tsv" || { echo "FAIL: tshark failed"; exit 1; }
cat "$work/decoded.tsv"

printf '%s\n' "${lines[@]}" >"$work/lines.txt"
awk -F'\t' '
  FNR == NR { sent[++nsent] = $0; next }
  function fail(why) { print "FAIL: " why; failed = 1 }
  {
    frames++
    if ($7 != "" || $4 == "") fail("frame " $1 " not decoded: " $6)
    to_server = $2 == 13488 && $3 == 13487
    to_client = $2 == 13487 && $3 == 13488
    if (!to_server && !to_client) fail("frame " $1 " between other ports")
    if ($6 == "SYN" && to_server) syn++
    if ($6 == "SYN-ACK" && to_client) synack++
    if ($6 ~ /^ACK / && to_server) handshake_ack++
    if ($6 ~ /^DATA / && to_server) {
      pending[$4] = $1
      # A resent copy repeats the text of the one before it.
      if ($5 != last_text) { texts[++ntexts] = $5; last_text = $5 }
    }
    if ($6 ~ /^ACK / && to_client) {
      n = substr($6, 5)
      if (n in pending) delete pending[n]
    }
  }
  END {
    if (frames == 0) fail("nothing captured")
    if (!syn || !synack || !handshake_ack) fail("handshake incomplete")
    if (ntexts != nsent) fail(ntexts " distinct data texts for " nsent " lines")
    for (i = 1; i <= nsent; i++) {
      if (texts[i] != sent[i] "\\n") fail("data " i " reads \"" texts[i] "\"")
    }
    for (seq in pending) fail("data seq " seq " of frame " pending[seq] " never acknowledged")
    if (!failed) print "OK: " frames " frames, " nsent " lines, handshake and acknowledgements decoded"
    exit failed
  }' "$work/lines.txt" "$work/decoded.tsv"
