#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs scripts/demo.sh in a scratch build folder and compares what it prints
# with the transcript in the README: the indented block that follows the
# line saying what `bash scripts/demo.sh` prints (blank lines inside it
# included). Given what the script printed elsewhere (the check in a fresh
# Debian root of .ci/fresh_root.sh), it compares that instead.
#
#   demo_test.sh SOURCE_DIR [PRINTED_FILE]
set -euo pipefail
source=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

transcript=$(awk '
  /what `bash scripts\/demo.sh` prints/ { found = 1; next }
  found && /^    / { inside = 1; print substr($0, 5); next }
  found && inside && /^$/ { print ""; next }
  found && inside { exit }
' "$source/README.md")
[ -n "$transcript" ] || { echo "no demo transcript in the README"; exit 1; }
if [ $# -ge 2 ]; then
  printed=$(cat "$2")
else
  printed=$(QUELMIX_DEMO_BUILD="$scratch/build" bash "$source/scripts/demo.sh")
fi
if [ "$printed" != "$transcript" ]; then
  echo "scripts/demo.sh prints what the README does not show:"
  diff <(echo "$transcript") <(echo "$printed") || true
  exit 1
fi
echo "README demo transcript: ok"
