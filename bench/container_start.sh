#!/usr/bin/env bash
# What the filewatch command sees of containers started by a real runtime (podman with runc):
#   - start-to-mark latency: from the creation of each container's init (its /proc start time)
#     to its first mark, and to the mark of its root file system (the last mark of "/": the root
#     the runtime entered, so the runtime's own set-up is part of it), over N containers started
#     at once;
#   - first second: writes made at 0, 250, 500 and 750 ms into a container's life, reported;
#   - run --rm: N containers started at once that write one file and live 0.5 s, reported.
# Usage: bench/container_start.sh FILEWATCH [N]   (as root; podman, runc and busybox-static)
set -euo pipefail
bin=${1:?usage: container_start.sh FILEWATCH [N]}
count=${2:-10}
work=$(mktemp -d)
image=localhost/filewatch-bench-busybox
trap 'kill "$watcher" 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"' EXIT

mkdir -p "$work/rootfs/bin" "$work/rootfs/data" "$work/rootfs/tmp" "$work/rootfs/proc" "$work/rootfs/sys" \
  "$work/rootfs/dev" "$work/rootfs/etc"
cp "$(command -v busybox)" "$work/rootfs/bin/busybox"
for applet in sh echo sleep usleep cat; do ln -s busybox "$work/rootfs/bin/$applet"; done
tar -C "$work/rootfs" -cf "$work/rootfs.tar" .
podman image exists "$image" || podman import -q "$work/rootfs.tar" "$image" >/dev/null
run=(podman run --runtime runc --ulimit nofile=4096:4096 --ulimit nproc=4096:4096)

"$bin" --monitor-all --containers --proc /proc/ --log-level 4 >"$work/out" 2>"$work/err" &
watcher=$!
for _ in $(seq 50); do grep -q 'RegContainerEvents success' "$work/err" && break; sleep 0.1; done

# The clock of /proc start times is the boot clock: its offset from wall time, to 10 ms.
now_ms=$(date +%s%3N)
boot_ms=$((now_ms - $(awk '{printf "%d", $1 * 1000}' /proc/uptime)))
ticks=$(getconf CLK_TCK)
log_ms() { # "2026-12-25 08:37:32.371 ..." -> ms since the epoch
  local t=$1
  echo $(($(date -d "${t%.*}" +%s) * 1000 + 10#${t##*.}))
}

# Latency: N long-lived containers at once.
podman rm -f $(seq -f 'fwbench%g' "$count") >/dev/null 2>&1 || true
podman rm -f $(seq -f 'fwbench%g' "$count") >/dev/null 2>&1 || true
for i in $(seq "$count"); do "${run[@]}" -d --name "fwbench$i" "$image" sleep 20 >/dev/null & done
wait $(jobs -p | grep -v "^$watcher\$") 2>/dev/null || true
latencies=()
firsts=()
for i in $(seq "$count"); do
  pid=$(podman inspect -f '{{.State.Pid}}' "fwbench$i")
  if [[ $pid == 0 ]]; then latencies+=(exited); firsts+=(exited); continue; fi
  start_ticks=$(awk '{print $22}' "/proc/$pid/stat")
  start_ms=$((boot_ms + start_ticks * 1000 / ticks))
  for _ in $(seq 100); do grep -q "add path to monitor success:/proc/$pid/root/," "$work/err" && break; sleep 0.1; done
  line=$(grep "add path to monitor success:/proc/$pid/root/," "$work/err" | tail -1 || true)
  first=$(grep -m1 "add path to monitor success:/proc/$pid/root/" "$work/err" || true)
  if [[ -z $line ]]; then latencies+=(never); firsts+=(never); continue; fi
  latencies+=($(($(log_ms "${line:0:23}") - start_ms)))
  firsts+=($(($(log_ms "${first:0:23}") - start_ms)))
done
podman rm -f $(seq -f 'fwbench%g' "$count") >/dev/null 2>&1 || true
summary() {
  sort -n | awk -v n="$count" -v what="$1" '
    { v[NR] = $1 } END { printf "%s over %d concurrent starts: median %s ms, worst %s ms\n", what, n, v[int((NR + 1) / 2)], v[NR] }'
}
printf '%s\n' "${firsts[@]}" | summary "start to first mark"
printf '%s\n' "${latencies[@]}" | summary "start to root mark (after the runtime's set-up)"

# First second, five runs.
first=0
for r in 1 2 3 4 5; do
  "${run[@]}" --rm "$image" sh -c "echo 0 >/first$r-0; usleep 250000; echo 1 >/first$r-1; usleep 250000;
    echo 2 >/first$r-2; usleep 250000; echo 3 >/first$r-3; sleep 1" >/dev/null
done
sleep 1
first=$(grep -oE '/first[1-5]-[0-3]$' "$work/out" | sort -u | wc -l)
echo "first second: $first of 20 writes reported (4 writes in each of 5 containers)"

# run --rm containers of 0.5 s, all at once.
for i in $(seq "$count"); do "${run[@]}" --rm "$image" sh -c "echo x >/rm$i; usleep 500000" >/dev/null & done
wait $(jobs -p | grep -v "^$watcher\$") 2>/dev/null || true
sleep 2
rm_seen=$(grep -oE '/rm[0-9]+$' "$work/out" | sort -u | wc -l)
echo "run --rm of 0.5 s: $rm_seen of $count writes reported"
echo "warnings logged: $(grep -c ' WARN ' "$work/err" || true)"
grep ' WARN ' "$work/err" | sed -E 's/^.{24}//; s|/proc/[0-9]+/|/proc/PID/|; s|[0-9a-f]{64}|ID|g' | sort | uniq -c | sort -rn | head -5
