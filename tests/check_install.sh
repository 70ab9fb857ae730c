#!/usr/bin/env bash
# Installs the build into a temporary prefix and moves it elsewhere (the tree must not depend on
# where it was installed), checks that exactly the public headers are there and that each one
# compiles on its own, then builds and runs a tiny agent with hidden visibility against it twice:
# with pkg-config alone and with the CMake package alone.
# Usage: check_install.sh BUILD_DIR SOURCE_DIR CXX [EXTRA_CXXFLAGS...]
set -euo pipefail
build=$1 src=$2 cxx=$3
shift 3
work=$(mktemp -d "${TMPDIR:-/tmp}/filewatch-install-XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "$*" >&2; exit 1; }

cmake --install "$build" --prefix "$work/installed" >/dev/null
mv "$work/installed" "$work/moved"
prefix=$work/moved

pcdir=$(dirname "$(find "$prefix" -name filewatch.pc -path '*/pkgconfig/*' | head -n1)")
libdir=$(dirname "$pcdir")
for f in "$libdir/libfilewatch.so" "$libdir/libfilewatch_agent.so" "$pcdir/filewatch.pc" "$pcdir/filewatch-agent.pc" \
  "$libdir/cmake/filewatch/filewatchConfig.cmake" "$libdir/cmake/filewatch/filewatchConfigVersion.cmake"; do
  [[ -e $f ]] || fail "not installed: ${f#"$prefix"/}"
done
soname=$(readelf -d "$libdir/libfilewatch.so" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[[ -e $libdir/$soname ]] || fail "no $soname beside the library"

# The public headers and nothing else, all under include/filewatch.
expected="filewatch/FileWatch.h
filewatch/FileWatchEventHandler.h
filewatch/FileWatchPrivate.h
filewatch/agent/ContainerServices.h
filewatch/base/Mutex.h
filewatch/base/ThreadSafety.h
filewatch/fanotify/FanotifyContainer.h
filewatch/fanotify/FanotifyDriver.h
filewatch/fanotify/FanotifyHost.h
filewatch/fanotify/IProcFileDriver.h
filewatch/host/Container.h
filewatch/host/Singleton.h
filewatch/host/System.h
filewatch/host/zul.h
filewatch/inotify/InotifyUtil.h"
installed=$(cd "$prefix/include" && find . -type f | sed 's|^\./||' | LC_ALL=C sort)
[[ $installed == "$expected" ]] || fail "installed headers differ from the public set:
$(diff <(echo "$expected") <(echo "$installed") || true)"
grep -rl 'TestPeer' "$prefix/include" && fail "test-only access left in the installed headers"
# Each compiles alone with a plain -I<prefix>/include, outside the source tree.
cd "$work"
while read -r h; do
  echo "#include <$h>" | "$cxx" -std=c++17 -Wall -Wextra -Werror -fsyntax-only -I"$prefix/include" -x c++ - ||
    fail "$h does not compile on its own"
done <<<"$expected"

mkdir -p watched/pc

# pkg-config: the .pc files describe the tree where it now is. --as-needed, the default of some
# distributions, keeps the stand-in only when it comes after the library.
export PKG_CONFIG_PATH=$pcdir
[[ $(pkg-config --variable=libdir filewatch) -ef $libdir ]] || fail "pkg-config libdir is not $libdir"
flags=$(pkg-config --cflags --libs filewatch filewatch-agent)
# shellcheck disable=SC2086
"$cxx" -std=c++17 -Wall -Wextra -Werror -fvisibility=hidden -fvisibility-inlines-hidden "$@" \
  -o tiny_agent_pc "$src/tests/install/tiny_agent.cpp" $flags -Wl,--as-needed -Wl,-rpath,"$libdir"
./tiny_agent_pc "$work/watched/pc"

# The CMake package, with nothing but the prefix to find it by; the examples too.
mkdir -p watched/cmake
cmake -S "$src/tests/install" -B cmake-build -G Ninja -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_CXX_FLAGS="$*" -DCMAKE_EXE_LINKER_FLAGS="$*" -DFILEWATCH_EXAMPLES_DIR="$src/examples" >/dev/null
cmake --build cmake-build >/dev/null
cmake-build/tiny_agent "$work/watched/cmake"

# The example detector sees a PHP file written into its web root and stops on SIGTERM.
mkdir -p watched/www
cmake-build/examples/webshell_detector --seconds 120 "$work/watched/www" >detector.out &
detector=$!
wait_for() {  # a bounded poll of 30 s for a line in the detector's output
  for _ in $(seq 300); do grep -qxF -- "$1" detector.out && return 0; sleep 0.1; done
  fail "the example detector never printed '$1'; it printed: $(cat detector.out)"
}
wait_for "watching $work/watched/www"
echo '<?php' >"$work/watched/www/shell.php"
wait_for "scan $work/watched/www/shell.php"
kill -TERM "$detector"
wait "$detector" || fail "the example detector ended with status $? on SIGTERM"
