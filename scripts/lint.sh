#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The static checks CI runs, from the root of the source tree:
#   1. clang-tidy (bugprone, performance: .clang-tidy) over the tool's own
#      sources for this host, with the compile commands of BUILD (default
#      build/default);
#   2. clang-format over the lines changed since HEAD~1, or since
#      $QUELMIX_BASE where it is set (git clang-format); skipped, and said
#      so, where there is no git checkout.
#
#   bash scripts/lint.sh [BUILD]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/default}

echo "lint: clang-tidy over src/ ($build/compile_commands.json)" >&2
# The Windows sources build only for Windows.
find src -name '*.cc' ! -name '*_win.cc' ! -name 'win_*.cc' -print0 |
  xargs -0 -n 4 -P "$(nproc)" clang-tidy -p "$build" --quiet 2>/dev/null

if ! command -v git >/dev/null || ! git rev-parse --git-dir >/dev/null 2>&1; then
  echo "lint: format check skipped: no git checkout" >&2
  exit 0
fi
base=${QUELMIX_BASE:-HEAD~1}
if ! git rev-parse --verify -q "$base^{commit}" >/dev/null; then
  echo "lint: format check skipped: no commit $base" >&2
  exit 0
fi
echo "lint: clang-format over the lines changed since $base" >&2
diff=$(git clang-format --diff --extensions cc,h "$base" -- src tests tools bench fuzz || true)
case "$diff" in
  "" | "no modified files to format" | *"did not modify any files"*) exit 0 ;;
esac
echo "$diff"
echo "lint: the lines above are not formatted as .clang-format says (git clang-format $base)" >&2
exit 1
