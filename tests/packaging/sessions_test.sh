#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs every session that the README, the documents under docs/, the other
# Markdown files and the manual page show, and compares what it prints with
# what the document shows.
#
# A session is a code block (indented by four spaces in Markdown, between
# ``` lines in the manual's scdoc) whose first line starts with "$ ". Each
# "$ " line is a command; the lines after it, up to the next command or the
# end of the block, are what it prints; a block that shows commands without
# the "$ " is not run. The sessions of one document run in
# order, in one shell, as a reader would type them: in a fresh copy of the
# sample folder examples/, with the tool under test first on PATH, on a
# terminal (a pseudo-terminal made by script(1), so that what a terminal
# shows is what is compared: standard output and standard error
# interleaved, and the lines a tool writes only for a terminal; ls(1) lays
# out its columns with blanks rather than tabs, which look the same).
#
#   sessions_test.sh [--record] SOURCE_DIR TOOL_DIR
#
# --record writes what the sessions print into the documents, in place of
# what they showed, and reports which blocks changed; read the diff.
set -euo pipefail
record=0
if [ "${1:-}" = --record ]; then record=1; shift; fi
[ $# = 2 ] || { echo "usage: sessions_test.sh [--record] SOURCE_DIR TOOL_DIR" >&2; exit 2; }
source=$(cd "$1" && pwd)
tool_dir=$(cd "$2" && pwd)
[ -x "$tool_dir/quelmix" ] || { echo "no quelmix in $tool_dir"; exit 1; }
command -v script >/dev/null || { echo "script(1) is needed (util-linux)"; exit 1; }
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# The documents: every Markdown file of the tree and the manual page.
documents=()
while IFS= read -r file; do documents+=("$file"); done < <(
  cd "$source" && find . \( -name build -o -name .git \) -prune -o \
    \( -name '*.md' -o -name '*.scd' \) -type f -print | sed 's|^\./||' | LC_ALL=C sort)

# Prints the sessions of a document as lines of a plan:
#   B <first line> <last line> <indent>   a session block, lines numbered from 1
#   C <command>                           a command of it
#   O <line>                              a line the document shows it print
extract() {
  awk -v fenced="$([[ $1 == *.scd ]] && echo 1 || echo 0)" '
    function flush(   k, line) {
      if (count > 0 && lines[1] ~ /^\$ /) {
        print "B " start " " (start + count - 1) " " indent
        for (k = 1; k <= count; ++k) {
          line = lines[k]
          if (line ~ /^\$ /) print "C " substr(line, 3); else print "O " line
        }
      }
      count = 0
    }
    fenced {
      if ($0 ~ /^```/) {
        if (inside) { flush(); inside = 0 } else { inside = 1; start = NR + 1; indent = "" }
        next
      }
      if (inside) lines[++count] = $0
      next
    }
    # Markdown: a block of lines indented by four spaces; blank lines inside
    # it belong to it when an indented line follows.
    /^    / {
      if (count == 0) { start = NR; indent = "    " }
      else for (; blanks > 0; --blanks) lines[++count] = ""
      blanks = 0
      lines[++count] = substr($0, 5)
      next
    }
    /^[ \t]*$/ && count > 0 { ++blanks; next }
    { flush(); blanks = 0 }
    END { flush() }
  ' "$source/$1"
}

status=0
changed=()
for document in "${documents[@]}"; do
  plan=$scratch/plan
  extract "$document" >"$plan"
  grep -q '^B ' "$plan" || continue

  # One shell runs the document's commands in order; a marker line before
  # each command tells their outputs apart.
  work=$scratch/run
  rm -rf "$work"
  cp -R "$source/examples" "$work"
  {
    echo "exec </dev/null"
    echo "cd '$work'"
    awk '/^C / { printf "printf \"\\036%d\\n\"\n%s\n", ++n, substr($0, 3) }' "$plan"
  } >"$scratch/runner.sh"
  (
    export PATH="$tool_dir:$PATH" HOME="$work" LC_ALL=C.UTF-8 COLUMNS=80 LINES=24 TERM=dumb TABSIZE=0
    timeout 300 script -qec "bash '$scratch/runner.sh'" /dev/null </dev/null
  ) | tr -d '\r' >"$scratch/printed" || true

  # What each command printed, after the marker before it.
  awk '
    { line = $0
      while ((at = index(line, "\036")) > 0) {
        if (at > 1 && started) print "O " substr(line, 1, at - 1)
        line = substr(line, at + 1); sub(/^[0-9]+/, "", line)
        print "M"; started = 1
        if (line == "") next
      }
      if (started) print "O " line }
  ' "$scratch/printed" >"$scratch/got"

  # Compare command by command; keep what was printed for --record.
  awk -v got="$scratch/got" -v document="$document" -v out="$scratch/blocks" '
    BEGIN {
      n = 0
      while ((getline line < got) > 0) {
        if (line == "M") { ++n; printed[n] = ""; lines[n] = 0; continue }
        printed[n] = printed[n] substr(line, 3) "\n"; ++lines[n]
      }
      bad = 0
    }
    /^B / { block = $0; blocks[++b] = $2 " " $3; indents[b] = substr($0, length($1 " " $2 " " $3 " ") + 1) }
    /^C / {
      if (cmd) finish()
      cmd = substr($0, 3); ++c; shown = ""; shown_block = b
      text[b] = text[b] indents[b] "$ " cmd "\n"
      next
    }
    /^O / { shown = shown substr($0, 3) "\n" }
    END { if (cmd) finish(); for (k = 1; k <= b; ++k) printf "%s\n%s\036\n", blocks[k], text[k] > out; exit bad }
    function finish(   rows, k, parts) {
      if (shown != printed[c]) {
        bad = 1
        printf "%s: the session prints other lines for\n    $ %s\n  the document shows:\n%s  it printed:\n%s", \
          document, cmd, indent_lines(shown), indent_lines(printed[c])
      }
      rows = split(printed[c], parts, "\n")
      for (k = 1; k < rows; ++k) text[shown_block] = text[shown_block] (parts[k] == "" ? "" : indents[shown_block] parts[k]) "\n"
    }
    function indent_lines(s,   r) { r = s; gsub(/\n/, "\n    ", r); return s == "" ? "    (nothing)\n" : "    " substr(r, 1, length(r) - 4) }
  ' "$plan" && continue

  if [ "$record" = 1 ]; then
    # Each block's lines are replaced by the commands and what they printed.
    awk -v blocks="$scratch/blocks" '
      BEGIN {
        while ((getline header < blocks) > 0) {
          split(header, range, " "); body = ""
          while ((getline line < blocks) > 0 && line != "\036") body = body line "\n"
          first[range[1]] = range[2]; replacement[range[1]] = body
        }
      }
      NR in first { printf "%s", replacement[NR]; skip_to = first[NR]; next }
      NR <= skip_to { next }
      { print }
    ' "$source/$document" >"$scratch/rewritten"
    cat "$scratch/rewritten" >"$source/$document"
    changed+=("$document")
  else
    status=1
  fi
done

if [ "$record" = 1 ]; then
  if [ ${#changed[@]} -gt 0 ]; then echo "recorded anew: ${changed[*]}"; else echo "every session already as shown"; fi
  exit 0
fi
[ "$status" = 0 ] && echo "every session of the documents prints what they show: ok"
exit "$status"
