#!/usr/bin/env bash
# Builds the Debian packages with scripts/package (a Release build of its own), checks them with
# lintian and by what they hold, unpacks them into a scratch root (never the live system) and
# runs from there what each package is for: the command, the libraries through pkg-config and
# the CMake package, the bash completion and the logrotate rule.
# Usage: check_package.sh SOURCE_DIR   (needs debhelper, lintian, bash-completion, logrotate)
set -euo pipefail
src=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/filewatch-package-XXXXXX")
watcher=
cleanup() {
  [[ -n $watcher ]] && kill -KILL "$watcher" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "$*" >&2; exit 1; }

out=$work/packages
"$src/scripts/package" --no-lintian --out "$out" 2>"$work/package.err" || { cat "$work/package.err" >&2; fail "scripts/package failed"; }
version=$(dpkg-parsechangelog -l "$src/debian/changelog" -S Version)
for p in libfilewatch1 libfilewatch-agent1 libfilewatch-dev filewatch \
  libfilewatch1-dbgsym libfilewatch-agent1-dbgsym filewatch-dbgsym; do
  [[ -f $out/${p}_${version}_amd64.deb ]] || fail "no package $p: $(ls "$out")"
done

# No error and no warning; overrides would carry their reason beside them.
tags=$(lintian --fail-on error,warning "$out"/*.changes 2>&1 | grep -v '^running with root privileges' || true)
if grep -E '^[EW]: ' <<<"$tags"; then fail "lintian reports the tags above"; fi
lintian --fail-on error,warning "$out"/*.changes >/dev/null 2>&1 || fail "lintian failed: $tags"

# Each file in its package; nothing internal; the dev package names the libraries it needs.
contents() { dpkg-deb -c "$out/${1}_${version}_amd64.deb" | awk '{print $6}' | sed 's|^\./|/|'; }
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
check_holds() {
  local p=$1 list
  shift
  list=$(contents "$p")
  for want in "$@"; do
    grep -qxF -- "$want" <<<"$list" || fail "$p lacks $want"
  done
}
check_holds libfilewatch1 "/usr/lib/$multiarch/libfilewatch.so.1" "/usr/lib/$multiarch/libfilewatch.so.$version"
check_holds libfilewatch-agent1 "/usr/lib/$multiarch/libfilewatch_agent.so.1"
check_holds libfilewatch-dev "/usr/lib/$multiarch/libfilewatch.so" "/usr/lib/$multiarch/libfilewatch_agent.so" \
  /usr/include/filewatch/FileWatch.h /usr/include/filewatch/host/zul.h /usr/include/filewatch/fanotify/FanotifyHost.h \
  "/usr/lib/$multiarch/pkgconfig/filewatch.pc" "/usr/lib/$multiarch/pkgconfig/filewatch-agent.pc" \
  "/usr/lib/$multiarch/cmake/filewatch/filewatchConfig.cmake"
check_holds filewatch /usr/bin/filewatch /usr/share/man/man1/filewatch.1.gz /lib/systemd/system/filewatch.service \
  /etc/logrotate.d/filewatch /usr/share/bash-completion/completions/filewatch \
  /usr/share/doc/filewatch/filewatch.default /usr/share/doc/filewatch/copyright
if contents libfilewatch-dev | grep -E '/include/.*(cli/|AgentControl|ProcUtil|FanotifyUtil|UniqueFd)'; then
  fail "internal headers in libfilewatch-dev"
fi
depends=$(dpkg-deb -f "$out/libfilewatch-dev_${version}_amd64.deb" Depends)
for lib in libfilewatch1 libfilewatch-agent1; do
  [[ $depends == *"$lib (= $version)"* ]] || fail "libfilewatch-dev does not depend on $lib (= $version): '$depends'"
done

# The maintainer scripts: the library triggers ldconfig; the unit is enabled and started on
# install, systemd reloaded, the service stopped on remove.
ctl=$work/control
mkdir -p "$ctl"
for p in libfilewatch1 libfilewatch-agent1; do
  dpkg-deb -e "$out/${p}_${version}_amd64.deb" "$ctl/$p"
  grep -qx 'activate-noawait ldconfig' "$ctl/$p/triggers" || fail "$p has no ldconfig trigger"
done
dpkg-deb -e "$out/filewatch_${version}_amd64.deb" "$ctl/filewatch"
grep -q "deb-systemd-helper enable 'filewatch.service'" "$ctl/filewatch/postinst" || fail "postinst does not enable the unit"
grep -q 'systemctl --system daemon-reload' "$ctl/filewatch/postinst" || fail "postinst does not reload systemd"
grep -q "deb-systemd-invoke stop 'filewatch.service'" "$ctl/filewatch/prerm" || fail "prerm does not stop the service"
grep -q 'systemctl --system daemon-reload' "$ctl/filewatch/postrm" || fail "postrm does not reload systemd"

root=$work/root
for deb in "$out"/*.deb; do dpkg-deb -x "$deb" "$root"; done
libdir=$root/usr/lib/$multiarch

# Stripped, their symbols in the -dbgsym packages, and no run path under /usr.
for elf in "$root/usr/bin/filewatch" "$libdir/libfilewatch.so.$version" "$libdir/libfilewatch_agent.so.$version"; do
  file -b "$elf" | grep -q ', stripped' || fail "${elf#"$root"} is not stripped: $(file -b "$elf")"
  id=$(readelf -n "$elf" | sed -n 's/.*Build ID: \([0-9a-f]*\)/\1/p')
  [[ -f $root/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug ]] || fail "no debug symbols for ${elf#"$root"}"
  if readelf -d "$elf" | grep -E '\((RUNPATH|RPATH)\)'; then fail "${elf#"$root"} keeps a run path"; fi
done
zcat "$root/usr/share/man/man1/filewatch.1.gz" | groff -man -ww -z || fail "the packaged manual page does not render"

# The unit names the packaged command and verifies.
service=$root/lib/systemd/system/filewatch.service
grep -qx 'ExecStart=/usr/bin/filewatch --output ${FILEWATCH_OUTPUT} $FILEWATCH_OPTIONS' "$service" ||
  fail "the unit does not start the packaged command"
sed "s|/usr/bin/filewatch|$root/usr/bin/filewatch|" "$service" >"$work/filewatch.service"
said=$(systemd-analyze verify --man=no "$work/filewatch.service" 2>&1) || fail "systemd-analyze verify fails: $said"
[[ -z $said ]] || fail "systemd-analyze verify says: $said"

# The command runs from the scratch root, on the libraries unpacked beside it.
export LD_LIBRARY_PATH=$libdir
fw=$root/usr/bin/filewatch
ldd "$fw" | grep -q "libfilewatch.so.1 => $libdir/" || fail "the command does not load the unpacked library: $(ldd "$fw")"
[[ $("$fw" --version) == "filewatch $version" ]] || fail "the packaged command says '$("$fw" --version)'"
mkdir -p "$work/www"
"$fw" --duration 60 "$work/www" >"$work/events" 2>"$work/command.err" &
watcher=$!
poll() { for _ in $(seq 300); do grep -qxF -- "$1" "$2" && return 0; sleep 0.1; done; fail "never saw '$1' in $2: $(cat "$2")"; }
for _ in $(seq 300); do grep -q '^ready: ' "$work/command.err" && break; sleep 0.1; done
echo x >"$work/www/index.php"
poll "dir add $work/www/index.php" "$work/events"
kill -TERM "$watcher"
wait "$watcher" || fail "the packaged command ended with status $? on SIGTERM"
watcher=

# The dev package: a tiny agent built through pkg-config and through the CMake package.
pcdir=$libdir/pkgconfig
flags=$(PKG_CONFIG_SYSROOT_DIR=$root PKG_CONFIG_LIBDIR=$pcdir pkg-config --cflags --libs filewatch filewatch-agent)
# shellcheck disable=SC2086
c++ -std=c++17 -Wall -Wextra -Werror -o "$work/tiny_agent_pc" "$src/tests/install/tiny_agent.cpp" $flags
mkdir -p "$work/watched-pc" "$work/watched-cmake"
"$work/tiny_agent_pc" "$work/watched-pc"
cmake -S "$src/tests/install" -B "$work/cmake-build" -G Ninja -DCMAKE_PREFIX_PATH="$root/usr" >/dev/null
cmake --build "$work/cmake-build" >/dev/null
"$work/cmake-build/tiny_agent" "$work/watched-cmake"

# The bash completion offers the options from --help, the --event names and the log levels.
complete_words() {
  PATH=$root/usr/bin:$PATH bash -c '
    source /usr/share/bash-completion/bash_completion
    source "$0"
    COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); COMP_LINE="$*"; COMP_POINT=${#COMP_LINE}
    # compopt complains outside a real completion; what it would set does not matter here.
    compopt() { :; }
    _filewatch filewatch "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
    printf "%s\n" "${COMPREPLY[@]}"' "$root/usr/share/bash-completion/completions/filewatch" "$@"
}
for words in "--monitor:--monitor-all" "--qu:--quiet" "--log-level 3:3" "--event d:delete" "--event add,m:add,modify"; do
  # shellcheck disable=SC2086
  got=$(complete_words filewatch ${words%%:*})
  [[ $got == "${words#*:}" ]] || fail "completion of '${words%%:*}' gives '$got', not '${words#*:}'"
done

# The logrotate rule parses and names the service's default output.
logrotate --debug --state "$work/logrotate.state" "$root/etc/logrotate.d/filewatch" 2>"$work/logrotate.out" ||
  fail "logrotate rejects the rule: $(cat "$work/logrotate.out")"
grep -q '/var/log/filewatch.log' "$work/logrotate.out" || fail "the logrotate rule does not cover /var/log/filewatch.log"
