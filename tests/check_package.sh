#!/usr/bin/env bash
# Builds the Debian package of the build tree with CPack and checks what it holds: every part of
# the install, the unit naming the packaged command, dependencies found by dpkg-shlibdeps, and a
# command that runs from the unpacked tree.
# Usage: check_package.sh BUILD_DIR   (needs cpack, dpkg-deb, dpkg-shlibdeps, file, systemd-analyze)
set -euo pipefail
build=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/filewatch-package-XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "$*" >&2; exit 1; }

cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work" >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log" >&2; fail "cpack failed"; }
deb=$(find "$work" -maxdepth 1 -name 'filewatch_*.deb')
[[ -n $deb ]] || fail "no .deb made"

contents=$(dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./|/|')
for want in /usr/lib/libfilewatch.so.1 /usr/lib/libfilewatch_agent.so.1 /usr/bin/filewatch \
  /usr/include/filewatch/FileWatch.h /usr/include/filewatch/host/zul.h \
  /usr/include/filewatch/fanotify/FanotifyHost.h \
  /usr/lib/pkgconfig/filewatch.pc /usr/lib/pkgconfig/filewatch-agent.pc \
  /usr/lib/cmake/filewatch/filewatchConfig.cmake /usr/lib/cmake/filewatch/filewatchConfigVersion.cmake \
  /usr/share/man/man1/filewatch.1 /usr/lib/systemd/system/filewatch.service; do
  grep -qxF -- "$want" <<<"$contents" || fail "not in the package: $want"
done
# Nothing of the command's, the tests' or the stand-in's internals.
if grep -E '/include/.*(cli/|AgentControl|ProcUtil|FanotifyUtil|UniqueFd)' <<<"$contents"; then
  fail "internal headers in the package"
fi

depends=$(dpkg-deb -f "$deb" Depends)
for lib in libc6 libstdc++6; do
  [[ $depends == *"$lib ("* ]] || fail "Depends lacks a versioned $lib: '$depends'"
done

dpkg-deb -x "$deb" "$work/root"
grep -qx 'ExecStart=/usr/bin/filewatch --output ${FILEWATCH_OUTPUT} $FILEWATCH_OPTIONS' \
  "$work/root/usr/lib/systemd/system/filewatch.service" || fail "the unit does not start the packaged command"
grep -qx 'Type=notify' "$work/root/usr/lib/systemd/system/filewatch.service" || fail "the unit is not Type=notify"
version=$("$work/root/usr/bin/filewatch" --version)
[[ $version == "filewatch $(dpkg-deb -f "$deb" Version)" ]] || fail "the packaged command says '$version'"

# The unit as systemd reads it, pointed at the unpacked command: no complaint at all.
unit=$work/filewatch.service
sed "s|/usr/bin/filewatch|$work/root/usr/bin/filewatch|" "$work/root/usr/lib/systemd/system/filewatch.service" >"$unit"
said=$(systemd-analyze verify --man=no "$unit" 2>&1) || fail "systemd-analyze verify fails: $said"
[[ -z $said ]] || fail "systemd-analyze verify says: $said"
