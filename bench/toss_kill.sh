#!/bin/sh
# Kills tosses with kill -9 at random moments and checks what the next run makes of it: each round tosses a
# fresh copy of the same generated node, kills it, runs a completing toss and counts every copy of every
# message in the areas and in the packets for the links.
#
#   bench/toss_kill.sh <build dir> [kills] [messages]
#
# The node is tw_make_scale_node's "mixed" case (default 20,000 messages in zip bundles from the uplink, 25 JAM
# and 25 *.msg areas, a netmail area, three downlinks that get their mail packed with zip). The moment of each
# kill is uniform over the time an uninterrupted toss takes. Reported: kills that landed, messages lost (must be
# 0), messages doubled in the areas and in the links' packets (a message doubled in several places counts once
# in each), duplicates the repeat recognised and set aside in the BAD area, completing runs that failed, and
# runs left stuck (a completing run that did not end within a minute or left inbound files; must be 0).
# Environment: SEED (default 1) for the node and the moments; KEEP=1 keeps the work directory.
set -eu

[ $# -ge 1 ] || { echo "usage: $0 <build dir> [kills] [messages]" >&2; exit 2; }
BUILD=$(cd "$1" && pwd)
KILLS=${2:-100}
MESSAGES=${3:-20000}
SEED=${SEED:-1}
TW=$BUILD/tarnwick
for tool in "$TW" "$BUILD/tw_make_scale_node" "$BUILD/tw_count_copies"; do
  [ -x "$tool" ] || { echo "$tool is missing; build it first (with -DTW_TESTS=ON)" >&2; exit 1; }
done
for tool in zip unzip timeout; do
  command -v "$tool" >/dev/null || { echo "$tool is missing (Debian packages zip, unzip, coreutils)" >&2; exit 1; }
done

WORK=$(mktemp -d "${TMPDIR:-/tmp}/tw-kill-XXXXXX")
[ "${KEEP:-0}" = 1 ] || trap 'rm -rf "$WORK"' EXIT
"$BUILD/tw_make_scale_node" "$WORK/node" mixed "$MESSAGES" "$SEED"

fresh() { rm -rf "$WORK/run" && cp -a "$WORK/node" "$WORK/run"; }
now_ms() { date +%s%3N; }

# The length of an uninterrupted toss, and what it leaves: the measure of a clean result.
fresh
start=$(now_ms)
(cd "$WORK/run" && "$TW" TOSS SETTINGS tarnwick.cfg >console.txt 2>&1) || true
full_ms=$(($(now_ms) - start))
echo "uninterrupted toss of $MESSAGES messages: ${full_ms} ms; $("$BUILD/tw_count_copies" "$WORK/run" "$MESSAGES")"

landed=0 finished_first=0 lost=0 dl=0 dk=0 bad=0 failed=0 stuck=0 worst=0
i=1
while [ "$i" -le "$KILLS" ]; do
  fresh
  delay=$(awk -v s="$SEED" -v i="$i" -v t="$full_ms" 'BEGIN { srand(s * 1000003 + i); printf "%.3f", rand() * t / 1000 }')
  (cd "$WORK/run" && exec "$TW" TOSS SETTINGS tarnwick.cfg >console-killed.txt 2>&1) &
  pid=$!
  sleep "$delay"
  if kill -9 "$pid" 2>/dev/null; then landed=$((landed + 1)); else finished_first=$((finished_first + 1)); fi
  wait "$pid" 2>/dev/null || true
  rc=0
  (cd "$WORK/run" && timeout 60 "$TW" TOSS SETTINGS tarnwick.cfg >console.txt 2>&1) || rc=$?
  left=$(find "$WORK/run/in" -maxdepth 1 -type f ! -name '*.bad' | wc -l)
  if [ "$rc" = 124 ] || [ "$left" != 0 ]; then
    stuck=$((stuck + 1))
  elif [ "$rc" != 0 ]; then
    failed=$((failed + 1))
  fi
  set -- $("$BUILD/tw_count_copies" "$WORK/run" "$MESSAGES")
  lost=$((lost + $2)) dl=$((dl + $4)) dk=$((dk + $6)) bad=$((bad + $8))
  [ "$4" -gt "$worst" ] && worst=$4
  [ "$6" -gt "$worst" ] && worst=$6
  printf 'kill %3d at %6.3f s: lost %s, doubled in areas %s, in link packets %s, in BAD %s, completing run %s\n' \
    "$i" "$delay" "$2" "$4" "$6" "$8" "$rc"
  if [ "$2" != 0 ] && [ "${KEEP:-0}" = 1 ]; then cp -a "$WORK/run" "$WORK/lost-$i"; fi
  i=$((i + 1))
done
echo "rounds $KILLS: kills landed $landed, toss ended before the kill $finished_first"
echo "messages lost $lost; doubled in areas $dl, in link packets $dk (worst round $worst of $MESSAGES);" \
  "set aside in BAD as duplicates $bad"
echo "completing runs failed $failed; runs left stuck $stuck"
