#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Every source file of the project names its license, MIT, in an SPDX line
# near its top; LICENSE holds the text.
#
#   license_test.sh SOURCE_DIR
set -euo pipefail
cd "$1"
head -n 1 LICENSE | grep -qx 'MIT License' || { echo "LICENSE is not the MIT license"; exit 1; }
if [ -e .git ]; then
  list() { git ls-files; }
else
  list() { find . -type f ! -path './build/*' | sed 's|^\./||'; }
fi
missing=$(list | grep -E '(\.(c|cc|cpp|h|sh|cmake|in|scd|manifest)|CMakeLists\.txt|^\.ci/run)$' |
  grep -v '^packaging/debian/' | while IFS= read -r file; do
    head -n 3 "$file" | grep -q 'SPDX-License-Identifier: MIT' || echo "$file"
  done)
[ -z "$missing" ] || { echo "no SPDX-License-Identifier line in:"; echo "$missing"; exit 1; }
echo "license lines: ok"
