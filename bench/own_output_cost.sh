#!/usr/bin/env bash
# What the filewatch command's own lines cost its fanotify side when the file they go to lies on
# a mount --monitor-all marks: N files created in a watched directory on a ramfs (which
# --monitor-all leaves unmarked) give N lines, appended to --output on a tmpfs (which it marks).
# Prints the lines, the event records the "Fanotify" thread read (rchar / 24; it reads nothing
# else without --mark), its CPU per line and the whole process's CPU per line
# (/proc/PID/task/*/schedstat), from the "ready" line to the last line.
# With MODE unbounded, the tmpfs holding --output is a tree watched whole with --unbounded (the
# ramfs, which gives no file handles, is watched with inotify): the thread is "fanotify_tree",
# whose records vary in length, so the bytes it read are printed instead.
# Usage: bench/own_output_cost.sh FILEWATCH [N] [monitor-all|unbounded]
#        (as root; enters a mount namespace of its own)
set -euo pipefail
if [[ ${OWN_OUTPUT_COST_INSIDE:-} != 1 ]]; then
  OWN_OUTPUT_COST_INSIDE=1 exec unshare --mount --propagation private "$0" "$@"
fi
bin=${1:?usage: own_output_cost.sh FILEWATCH [N] [monitor-all|unbounded]}
count=${2:-2000}
mode=${3:-monitor-all}
work=$(mktemp -d)
mkdir -p "$work/log" "$work/www"
mount -t tmpfs tmpfs "$work/log"
mount -t ramfs ramfs "$work/www"
trap 'kill "$watcher" 2>/dev/null || true; wait 2>/dev/null || true; umount -l "$work/log" "$work/www"; rm -rf "$work"' EXIT

case $mode in
  monitor-all)
    thread=Fanotify
    "$bin" --monitor-all --output "$work/log/lines" "$work/www" 2>"$work/err" &
    ;;
  unbounded)
    thread=fanotify_tree
    "$bin" --unbounded --output "$work/log/lines" "$work/www" "$work/log" 2>"$work/err" &
    ;;
  *)
    echo "own_output_cost.sh: unknown mode $mode" >&2
    exit 2
    ;;
esac
watcher=$!
for _ in $(seq 100); do grep -q '^ready' "$work/err" && break; sleep 0.1; done
fanotify=$(grep -lx "$thread" /proc/$watcher/task/*/comm | head -1 | cut -d/ -f5)
cpu_of() { cat "$@" | awk '{ s += $1 } END { print s }'; }
read0=$(awk '/^rchar/ { print $2 }' "/proc/$watcher/task/$fanotify/io")
thread0=$(cpu_of "/proc/$watcher/task/$fanotify/schedstat")
process0=$(cpu_of /proc/$watcher/task/*/schedstat)

for i in $(seq "$count"); do : >"$work/www/f$i"; done
for _ in $(seq 600); do (($(wc -l <"$work/log/lines") >= count)) && break; sleep 0.1; done
sleep 0.5

read1=$(awk '/^rchar/ { print $2 }' "/proc/$watcher/task/$fanotify/io")
thread1=$(cpu_of "/proc/$watcher/task/$fanotify/schedstat")
process1=$(cpu_of /proc/$watcher/task/*/schedstat)
lines=$(wc -l <"$work/log/lines")
if [[ $mode == monitor-all ]]; then
  read_figure="fanotify records read $(((read1 - read0) / 24))"
else
  read_figure="fanotify_tree bytes read $((read1 - read0))"
fi
echo "lines $lines, $read_figure, $thread thread CPU" \
  "$(((thread1 - thread0) / lines)) ns/line, process CPU $(((process1 - process0) / lines)) ns/line"
