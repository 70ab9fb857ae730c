#!/usr/bin/env bash
# Installs the build into a temporary prefix, checks the installed tree, and builds and runs a
# tiny agent against it with pkg-config alone.
# Usage: check_install.sh BUILD_DIR SOURCE_DIR CXX [EXTRA_CXXFLAGS...]
set -euo pipefail
build=$1 src=$2 cxx=$3
shift 3
work=$(mktemp -d "${TMPDIR:-/tmp}/filewatch-install-XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

cmake --install "$build" --prefix "$prefix" >/dev/null
pcdir=$(dirname "$(find "$prefix" -name filewatch.pc -path '*/pkgconfig/*' | head -n1)")
[[ -f $pcdir/filewatch.pc ]] || { echo "no filewatch.pc installed" >&2; exit 1; }
libdir=$(dirname "$pcdir")
for f in "$libdir/libfilewatch.so" "$libdir/libfilewatch_agent.so" \
  "$prefix/include/filewatch/filewatch/FileWatch.h" "$prefix/include/filewatch/filewatch/FileWatchEventHandler.h" \
  "$prefix/include/filewatch/host/zul.h" "$prefix/include/filewatch/host/Singleton.h"; do
  [[ -e $f ]] || { echo "not installed: ${f#$prefix/}" >&2; exit 1; }
done
soname=$(readelf -d "$libdir/libfilewatch.so" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[[ -e $libdir/$soname ]] || { echo "no $soname beside the library" >&2; exit 1; }

# The installed .pc must describe the tree it was installed into, wherever that is.
export PKG_CONFIG_PATH=$pcdir
flags=$(pkg-config --cflags --libs filewatch)
[[ $(pkg-config --variable=libdir filewatch) -ef $libdir ]] || { echo "pkg-config libdir is not $libdir" >&2; exit 1; }

# Built outside the source tree, so only installed headers can be found.
cd "$work"
# shellcheck disable=SC2086
"$cxx" -std=c++17 -Wall -Wextra -Werror "$@" -o tiny_agent "$src/tests/install/tiny_agent.cpp" $flags \
  -lfilewatch_agent -Wl,-rpath,"$libdir"
mkdir watched
./tiny_agent "$work/watched"
