#!/usr/bin/env bash
# Runs the README's install, CMake and pkg-config snippets word for word (each fenced block after
# a "<!-- snippet: NAME -->" line), with PREFIX a scratch directory and the build directory the
# one under test, and runs the detector each of them builds.
# Usage: check_readme.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$(realpath "$1") src=$(realpath "$2")
work=$(mktemp -d "${TMPDIR:-/tmp}/filewatch-readme-XXXXXX")
trap '[[ -n ${KEEP-} ]] || rm -rf "$work"' EXIT
fail() { echo "$*" >&2; exit 1; }
prefix=$work/prefix

# The block after the marker, PREFIX and build/default put in.
snippet() {
  local text
  text=$(awk -v name="$1" '
    $0 == "<!-- snippet: " name " -->" { want = 1; next }
    want && /^```/ { if (inside) exit; inside = 1; next }
    inside { print }' "$src/README.md")
  [[ -n $text ]] || fail "the README has no snippet '$1'"
  # PREFIX as a word of its own: CMAKE_PREFIX_PATH keeps its name.
  sed -E "s#(^|[^A-Za-z_])PREFIX([^A-Za-z_]|\$)#\1$prefix\2#g; s#build/default#$build#g" <<<"$text"
}
run() {  # run DIR NAME: the snippet as a shell script in DIR
  (cd "$1" && bash -euo pipefail -c "$(snippet "$2")") >"$work/$2.log" 2>&1 ||
    fail "the README's '$2' snippet fails: $(cat "$work/$2.log")"
}
# The detector sees its web root, then stops after a second.
run_detector() {
  local said
  mkdir -p "$work/www"
  said=$("$1" --seconds 1 "$work/www" 2>&1) || fail "$1 ended with status $?: $said"
  grep -qxF "watching $work/www" <<<"$said" || fail "$1 did not watch its web root: $said"
}

(cd "$src" && bash -euo pipefail -c "$(snippet install)") >"$work/install.log" 2>&1 ||
  fail "the README's install snippet fails: $(cat "$work/install.log")"

mkdir -p "$work/cmake" "$work/pc"
cp "$src/examples/webshell_detector.cpp" "$work/cmake/detector.cpp"
cp "$src/examples/webshell_detector.cpp" "$work/pc/detector.cpp"
snippet cmake >"$work/cmake/CMakeLists.txt"
run "$work/cmake" cmake-build
run_detector "$work/cmake/build/detector"

run "$work/pc" pkg-config
run_detector "$work/pc/detector"
