#!/bin/sh
# Tosses generated inbounds through a tarnwick binary at several scales and reports, for each case, wall, user
# and system time, system calls per message and peak memory.
#
#   bench/toss_scale.sh <build dir> [-t <tarnwick binary>] [case:messages ...]
#
# The nodes are written by tw_make_scale_node from the build dir (seeded, so every binary tosses the same mail);
# the binary tossed is the build dir's tarnwick unless -t names another, such as an older build. Cases:
#   jam, msg          50 areas of that format, each message from the uplink to three downlinks
#   jam+zip, msg+zip  the same with the downlinks' mail packed by zip
#   hub               5,000 JAM areas, 500 nodes, 3 to 50 links an area
#   miss<N>           N areas configured, all mail for an unknown area from an unconfigured node
# Without cases it runs all of the issue's list (the 200,000 and 500,000 runs take minutes each).
# Environment: PKTSIZE (kilobytes) sets MAXPKTSIZE, so that packets close while the toss goes on and can be
# packed at once (unset: no limit, packets close at the toss's checkpoints and at its end); BUNDLESIZE
# (kilobytes) sets MAXBUNDLESIZE (unset: every packing starts a new bundle); SEED (default 1); RUNS (timed runs per case, the median is reported; default 1); STRACE=0 skips
# the second run under strace -c -f that counts the system calls; KEEP=1 keeps the work directory.
set -eu

usage() {
  echo "usage: $0 <build dir> [-t <tarnwick binary>] [case:messages ...]" >&2
  exit 2
}
[ $# -ge 1 ] || usage
BUILD=$(cd "$1" && pwd)
shift
TW=$BUILD/tarnwick
if [ "${1:-}" = "-t" ]; then
  [ $# -ge 2 ] || usage
  TW=$(cd "$(dirname "$2")" && pwd)/$(basename "$2")
  shift 2
fi
GEN=$BUILD/tw_make_scale_node
CASES=${*:-"jam:10000 jam:50000 jam:200000 msg:10000 msg:50000 msg:200000 jam+zip:10000 jam+zip:50000 jam+zip:200000
  msg+zip:10000 msg+zip:50000 msg+zip:200000 hub:500000 miss20000:20000 miss10:20000"}
SEED=${SEED:-1}
RUNS=${RUNS:-1}
STRACE=${STRACE:-1}
for tool in "$TW" "$GEN"; do
  [ -x "$tool" ] || { echo "$tool is missing; build it first (tw_make_scale_node needs -DTW_TESTS=ON)" >&2; exit 1; }
done
for tool in /usr/bin/time zip unzip; do
  command -v "$tool" >/dev/null || { echo "$tool is missing (Debian packages time, zip, unzip)" >&2; exit 1; }
done
if [ "$STRACE" != 0 ] && ! command -v strace >/dev/null; then
  echo "strace is missing (Debian package strace), or set STRACE=0" >&2
  exit 1
fi

WORK=$(mktemp -d "${TMPDIR:-/tmp}/tw-scale-XXXXXX")
[ "${KEEP:-0}" = 1 ] || trap 'rm -rf "$WORK"' EXIT

# Runs one toss of a fresh copy of the node; prints "wall user sys rss_kb" or FAILED.
timed_toss() {
  rm -rf "$WORK/run" && cp -a "$WORK/node" "$WORK/run"
  # The copy's pages would otherwise be written by the toss's first flush; a mailer's inbound is long on the disk.
  [ "${SYNC:-1}" = 0 ] || sync
  if (cd "$WORK/run" && /usr/bin/time -f "%e %U %S %M" -o time.txt "$TW" TOSS SETTINGS tarnwick.cfg >console.txt 2>&1); then
    cat "$WORK/run/time.txt"
  else
    echo FAILED
  fi
}

printf '%-10s %8s %8s %8s %8s %8s %9s %9s %9s %9s\n' case messages wall_s user_s sys_s us/msg calls/msg \
  peak_MB written imported
for c in $CASES; do
  kind=${c%%:*}
  n=${c#*:}
  rm -rf "$WORK/node"
  "$GEN" "$WORK/node" "$kind" "$n" "$SEED"
  for setting in "MAXPKTSIZE ${PKTSIZE:-}" "MAXBUNDLESIZE ${BUNDLESIZE:-}"; do
    [ -n "${setting#* }" ] || continue
    { echo "$setting"; cat "$WORK/node/tarnwick.cfg"; } >"$WORK/node/cfg.new"
    mv "$WORK/node/cfg.new" "$WORK/node/tarnwick.cfg"
  done
  results=
  i=0
  while [ $i -lt "$RUNS" ]; do
    results="$results$(timed_toss)
"
    i=$((i + 1))
  done
  if echo "$results" | grep -q FAILED; then
    printf '%-10s %8s   FAILED (see %s)\n' "$kind" "$n" "$WORK/run/tarnwick.log"
    KEEP=1
    trap - EXIT
    continue
  fi
  median=$(echo "$results" | grep . | sort -n | awk '{ line[NR] = $0 } END { print line[int((NR + 1) / 2)] }')
  written=$(sed -n 's/.*Written messages: *\([0-9]*\).*/\1/p' "$WORK/run/console.txt")
  imported=$(sed -n 's/.*Imported messages: *\([0-9]*\).*/\1/p' "$WORK/run/console.txt")
  calls=-
  if [ "$STRACE" != 0 ]; then
    rm -rf "$WORK/run" && cp -a "$WORK/node" "$WORK/run"
    (cd "$WORK/run" && strace -c -f -o strace.txt "$TW" TOSS SETTINGS tarnwick.cfg >/dev/null 2>&1) || true
    calls=$(awk '$NF == "total" { print $4 }' "$WORK/run/strace.txt")
    calls=$(echo "$calls $n" | awk '{ printf "%.1f", $1 / $2 }')
    cp "$WORK/run/strace.txt" "$WORK/strace-$kind-$n.txt"
  fi
  echo "$median $n $calls" | awk -v k="$kind" -v w="${written:-?}" -v im="${imported:-?}" \
    '{ printf "%-10s %8d %8.2f %8.2f %8.2f %8.1f %9s %9.1f %9s %9s\n", k, $5, $1, $2, $3, $1 * 1e6 / $5, $6, $4 / 1024, w, im }'
  rm -rf "$WORK/run"
done
[ "$STRACE" = 0 ] || echo "system call counts by call: $WORK/strace-<case>-<messages>.txt (KEEP=1 keeps them)"
