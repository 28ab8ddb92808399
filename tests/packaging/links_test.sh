#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Checks that every relative link of the Markdown files resolves: the file
# or folder it names exists, and a #section in it names a heading there.
#
#   links_test.sh SOURCE_DIR
set -euo pipefail
cd "$1"

# The anchors of a Markdown file's headings, as the forges make them: lower
# case, punctuation dropped, blanks as hyphens.
anchors() {
  sed -n 's/^#\{1,6\} \{1,\}//p' "$1" | tr 'A-Z' 'a-z' |
    sed 's/[^a-z0-9 _-]//g; s/ /-/g'
}

status=0
while IFS= read -r file; do
  folder=$(dirname "$file")
  # Inline links outside code: ](target) with no scheme.
  while IFS= read -r target; do
    case $target in
      http://* | https://* | mailto:*) continue ;;
    esac
    path=${target%%#*}
    anchor=${target#"$path"}
    anchor=${anchor#\#}
    resolved=$file
    if [ -n "$path" ]; then
      resolved=$folder/$path
      if [ ! -e "$resolved" ]; then
        echo "$file: link to a missing file: $target"; status=1; continue
      fi
    fi
    if [ -n "$anchor" ]; then
      if [[ $resolved != *.md ]] || ! anchors "$resolved" | grep -qxF -- "$anchor"; then
        echo "$file: link to a missing section: $target"; status=1
      fi
    fi
  done < <(sed '/^    /d; s/`[^`]*`//g' "$file" | grep -o '\](\([^)]*\))' | sed 's/^](//; s/)$//')
done < <(find . \( -name build -o -name .git \) -prune -o -name '*.md' -type f -print | sed 's|^\./||' | LC_ALL=C sort)

[ "$status" = 0 ] && echo "every relative link of the Markdown files resolves: ok"
exit "$status"
