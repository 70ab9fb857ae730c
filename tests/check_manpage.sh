#!/usr/bin/env bash
# The manual page renders without a warning and documents exactly the options the command's
# --help lists.
# Usage: check_manpage.sh MANPAGE COMMAND
set -euo pipefail
page=$1 cmd=$2
fail() { echo "$*" >&2; exit 1; }

warnings=$(groff -man -ww -z "$page" 2>&1)
[[ -z $warnings ]] || fail "groff warns: $warnings"
if command -v mandoc >/dev/null; then
  lint=$(mandoc -T lint -W warning "$page" 2>&1 || true)
  [[ -z $lint ]] || fail "mandoc warns: $lint"
fi

in_help=$("$cmd" --help | grep -oE '^  (-[a-z], )?--[a-z-]+' | grep -oE -- '--[a-z-]+' | sort -u)
# The option entries: the tag lines of .TP paragraphs.
in_page=$(awk 'tag { print; tag = 0 } /^\.TP/ { tag = 1 }' "$page" | grep -oE '\\-\\-[a-z\\-]+' | sed 's/\\-/-/g' | sort -u)
[[ $in_help == "$in_page" ]] || fail "options of --help and of the manual page differ:
$(diff <(echo "$in_help") <(echo "$in_page") || true)"
