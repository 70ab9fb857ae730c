#!/usr/bin/env bash
# The systemd unit: systemd-analyze verifies it without a word and rates its exposure; then, as
# far as a machine without systemd as PID 1 can show, the command runs under what the unit
# grants it (its capability bounding set, no new privileges, its umask) in every mode at once,
# traced: each system call it makes must be one the unit's filter allows, its sockets of the
# families the unit allows, no memory both writable and executable, no new namespace.
# Usage: check_service.sh UNIT_TEMPLATE COMMAND   (root for the run; needs systemd, strace)
set -euo pipefail
template=$1 cmd=$2
# As root, in a mount namespace of its own: --monitor-all then marks this namespace's copies of
# the mounts, so what other processes of the machine write is not traced.
if [[ $(id -u) -eq 0 && -z ${FILEWATCH_SERVICE_TEST_NS-} ]]; then
  FILEWATCH_SERVICE_TEST_NS=1 exec unshare --mount --propagation private bash "$0" "$@"
fi
work=$(mktemp -d "${TMPDIR:-/tmp}/filewatch-service-XXXXXX")
container=
command_pid=
cleanup() {
  [[ -n $command_pid ]] && kill -KILL "$command_pid" 2>/dev/null
  [[ -n $container ]] && kill -KILL "$container" 2>/dev/null
  wait 2>/dev/null
  mountpoint -q "$work/traces" && umount "$work/traces"
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "$*" >&2
  [[ -s $work/err ]] && { echo "the command's stderr:" >&2; cat "$work/err" >&2; }
  exit 1
}
# A bounded poll of 30 s.
wait_for() {
  local what=$1
  shift
  for _ in $(seq 300); do "$@" && return 0; sleep 0.1; done
  fail "timed out waiting for $what"
}

unit=$work/filewatch.service
sed "s|@FILEWATCH_BINDIR@|$(dirname "$(readlink -f "$cmd")")|" "$template" >"$unit"
said=$(systemd-analyze verify --man=no "$unit" 2>&1) || fail "systemd-analyze verify fails: $said"
[[ -z $said ]] || fail "systemd-analyze verify says: $said"
# 4.1 "OK" today; a change that loosens the sandbox shows here first.
exposure=$(systemd-analyze security --offline=yes "$unit" 2>&1 | sed -n 's/.*Overall exposure level for .*: \([0-9.]*\) .*/\1/p')
[[ -n $exposure ]] || fail "systemd-analyze security gave no overall exposure"
awk -v e="$exposure" 'BEGIN { exit !(e <= 4.1) }' || fail "the unit's exposure is $exposure, more than 4.1"

if [[ $(id -u) -ne 0 ]]; then
  echo "skipped: running the command as the unit would needs root" >&2
  exit 77
fi

setting() { sed -n "s/^$1=//p" "$unit"; }
caps=$(setting CapabilityBoundingSet | tr 'A-Z ' 'a-z\n' | sed -n 's/^cap_/+/p' | paste -sd,)
[[ -n $caps ]] || fail "no CapabilityBoundingSet in the unit"
[[ $(setting NoNewPrivileges) == yes ]] || fail "the unit lacks NoNewPrivileges=yes"
umask_value=$(setting UMask)
[[ $umask_value == 0077 ]] || fail "the unit's UMask is '$umask_value', not 0077"

# What the filter allows: its groups expanded, as systemd expands them.
declare -A allowed=() seen_group=()
expand() {
  local line
  [[ -n ${seen_group[$1]-} ]] && return
  seen_group[$1]=1
  while read -r line; do
    case $line in
      "" | "#"* | "$1") ;;
      @*) expand "$line" ;;
      *) allowed[$line]=1 ;;
    esac
  done < <(systemd-analyze syscall-filter "$1")
}
for entry in $(setting SystemCallFilter); do
  if [[ $entry == @* ]]; then expand "$entry"; else allowed[$entry]=1; fi
done
((${#allowed[@]} > 100)) || fail "the unit's system call filter expands to ${#allowed[@]} calls"

# A container for --containers (pid 1 of a pid namespace, in a mount namespace of its own) of
# another user, as rootless runtimes make them (root's own where user namespaces are refused), a
# watched tree, and a marked file.
as_nobody=(setpriv --reuid=65534 --regid=65534 --clear-groups unshare --user --map-root-user)
"${as_nobody[@]}" true 2>/dev/null || as_nobody=(unshare)
"${as_nobody[@]}" --pid --mount --fork --mount-proc --kill-child sleep 60 </dev/null >/dev/null 2>&1 &
container=$!
wait_for "the container to start" pgrep -P "$container" >/dev/null
container_init=$(pgrep -P "$container")
mkdir -p "$work/www" "$work/traces"
echo '<?php' >"$work/conf.php"
# The traces on a ramfs, which --monitor-all does not mark: the tracer's writes would be events.
mount -t ramfs none "$work/traces"

(
  umask "$umask_value"
  exec setpriv --bounding-set=-all,"$caps" --inh-caps=-all --no-new-privs \
    strace -ff -qq -o "$work/traces/trace" "$cmd" --output "$work/out" --monitor-all --proc "$work/www/" --containers \
    --mark "$work/conf.php" "$work/www" 2>"$work/err"
) &
tracer=$!
wait_for "the command to be ready" grep -q '^ready: ' "$work/err"
command_pid=$(pgrep -P "$tracer" | head -n1)
[[ -n $command_pid ]] || fail "the traced command is not running"

echo x >"$work/www/a.php"
cat "$work/conf.php" >/dev/null
for line in "dir add $work/www/a.php" "proc modify $work/www/a.php" "file open $work/conf.php pid="; do
  wait_for "'$line' in the output" grep -qF -- "$line" "$work/out"
done
# The container's mounts are opened inside its root and marked (in the engine's next batch).
wait_for "the container's mounts to be marked" grep -qE '^openat2\(.* = [0-9]+$' "$work"/traces/trace.*
kill -TERM "$command_pid"
status=0
wait "$tracer" || status=$?
command_pid=
((status == 0)) || fail "the command ended with status $status on SIGTERM"
[[ $(stat -c %a "$work/out") == 600 ]] || fail "the output file is mode $(stat -c %a "$work/out"), not 600"

# Nothing refused for want of a capability.
if grep -iE 'permission|not permitted|run as root' "$work/err"; then
  fail "the command was refused something under the unit's capabilities"
fi

# One trace file a thread (strace -ff), so each call is on one line with its result.
cat "$work"/traces/trace.* >"$work/trace"
# The container's root and mount table were read, and the process connector listened.
grep -E "\"/proc/$container_init/(root|mountinfo)" "$work/trace" | grep -E ' = -1 E(ACCES|PERM)' &&
  fail "the container's /proc entries were refused under the unit's capabilities"
grep -qE "^openat\(AT_FDCWD, \"/proc/$container_init/mountinfo\".* = [0-9]+$" "$work/trace" ||
  fail "the container's mount table was never read"
grep -qE '^bind\([0-9]+, \{sa_family=AF_NETLINK.* = 0$' "$work/trace" ||
  fail "the process connector could not be bound under the unit's capabilities"
calls=$(sed -nE 's/^([a-z0-9_]+)\(.*/\1/p' "$work/trace" | sort -u)
[[ -n $calls ]] || fail "strace recorded no system call"
outside=()
for call in $calls; do
  [[ -n ${allowed[$call]-} ]] || outside+=("$call")
done
((${#outside[@]} == 0)) || fail "system calls outside the unit's filter: ${outside[*]}"

families=$(grep -oE '^socket\(AF_[A-Z0-9]+' "$work/trace" | sed 's/.*(//' | sort -u | paste -sd' ')
for family in $families; do
  [[ " $(setting RestrictAddressFamilies) " == *" $family "* ]] || fail "a socket of family $family, which the unit does not allow"
done
if grep -E 'PROT_WRITE\|PROT_EXEC|mprotect\(.*PROT_EXEC' "$work/trace"; then
  fail "memory both writable and executable: the unit sets MemoryDenyWriteExecute=yes"
fi
if grep -E '(unshare|setns)\(|CLONE_NEW' "$work/trace"; then
  fail "a new namespace: the unit sets RestrictNamespaces=yes"
fi
