#!/bin/sh
# Tosses a generated inbound through the real binary and reports messages per second and peak memory.
#
#   bench/toss_bench.sh [build dir] [message counts...]
#
# For each count (default 25000 and 50000) it makes a node with 50 *.msg areas, each linked to the uplink that
# sends the mail and to two downlinks, fills the inbound with packets from the uplink, and runs one TOSS under
# /usr/bin/time -v. Every message is imported once and forwarded to the two downlinks; the outbound pass packs
# the forwarded packets with zip. Doubling the count should roughly double the time; after each count but the
# first a line gives the ratio of its time to the time of the count before.
set -eu

BUILD=$(cd "${1:-build}" && pwd)
[ $# -gt 0 ] && shift
COUNTS=${*:-25000 50000}
AREAS=50
for tool in zip unzip /usr/bin/time; do
  command -v "$tool" >/dev/null || {
    apt-get update >/dev/null && apt-get install -y --no-install-recommends zip unzip time >/dev/null
    break
  }
done

WORK=$(mktemp -d "${TMPDIR:-/tmp}/tw-bench-XXXXXX")
trap 'rm -rf "$WORK"' EXIT

make_node() {
  node=$1
  mkdir -p "$node/in" "$node/out" "$node/msg/bad"
  {
    echo "LOGFILE tarnwick.log"
    echo "LOGLEVEL 2"
    echo "INBOUND in"
    echo "OUTBOUND out"
    echo "STATSFILE tarnwick.sts"
    echo "DUPEFILE tarnwick.dup 4096"
    echo "DUPEMODE BAD"
    echo "CHECKSEENBY"
    echo 'PACKER ZIP "zip -j -q %a %f" "unzip -j -o -q %a" PK$03$04'
    echo "AKA 2:280/1"
    echo "NODE 2:280/2 ZIP upl1nk"
    echo "NODE 2:280/3 ZIP down3"
    echo "NODE 2:280/4 ZIP down4"
    echo "AREA BAD 2:280/1 MSG msg/bad"
    i=1
    while [ $i -le $AREAS ]; do
      tag=$(printf 'BENCH.%03d' $i)
      echo "AREA $tag 2:280/1 MSG msg/$tag"
      echo "EXPORT %2:280/2 2:280/3 2:280/4"
      mkdir -p "$node/msg/$tag"
      i=$((i + 1))
    done
  } >"$node/tarnwick.cfg"
}

printf '%10s %10s %12s %14s\n' messages seconds messages/s "peak RSS (KB)"
prev_n=
prev_secs=
for n in $COUNTS; do
  node="$WORK/node-$n"
  make_node "$node"
  "$BUILD/tw_make_inbound" bench "$node/in" "$n" "$AREAS"
  (cd "$node" && /usr/bin/time -v "$BUILD/tarnwick" TOSS SETTINGS tarnwick.cfg >console.txt 2>time.txt)
  secs=$(sed -n 's/.*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' "$node/time.txt" |
    awk -F: '{ s = 0; for (i = 1; i <= NF; i++) s = s * 60 + $i; print s }')
  rss=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$node/time.txt")
  imported=$(sed -n 's/.*Imported messages: *\([0-9]*\).*/\1/p' "$node/console.txt")
  written=$(sed -n 's/.*Written messages: *\([0-9]*\).*/\1/p' "$node/console.txt")
  printf '%10s %10s %12.0f %14s   (imported %s, forwarded %s)\n' "$n" "$secs" \
    "$(echo "$n $secs" | awk '{ print $1 / $2 }')" "$rss" "${imported:-?}" "${written:-?}"
  rm -rf "$node"
  # Time per message must not grow with the run: n times the messages should take about n times as long.
  if [ -n "$prev_n" ]; then
    echo "$prev_n $prev_secs $n $secs" |
      awk '{ printf "%10s   %s -> %s messages (x%.2f): time x%.2f\n", "", $1, $3, $3 / $1, $4 / $2 }'
  fi
  prev_n=$n
  prev_secs=$secs
done
