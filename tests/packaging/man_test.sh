#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Renders the manual page with every formatter warning turned on; any warning
# fails. Then checks that the page names every message of the tool.
#
#   man_test.sh MAN_PAGE
set -euo pipefail
page=$1
[ -f "$page" ] || { echo "no manual page at $page"; exit 1; }

warnings=$(MANWIDTH=80 man --warnings -E UTF-8 -l "$page" 2>&1 >/dev/null)
if [ -n "$warnings" ]; then echo "man warnings:"; echo "$warnings"; exit 1; fi
warnings=$(groff -t -man -ww -z -K utf8 "$page" 2>&1)
if [ -n "$warnings" ]; then echo "groff warnings:"; echo "$warnings"; exit 1; fi

text=$(MANWIDTH=200 man -E UTF-8 -l "$page" 2>/dev/null)
missing=0
while IFS= read -r message; do
  if ! grep -qF -- "$message" <<<"$text"; then echo "not in the page: $message"; missing=1; fi
done <<'MESSAGES'
SYNOPSIS
EXIT STATUS
EXAMPLES
SAFE REPLACEMENT
SEE ALSO
A signal ended the run
Deridi Doraz Odedeza v1.1
Usage : >quelmix source1 source2 destination<
or      >quelmix source< to cleanup file if corrupted
consists of <n> quelms
is not a quelm datafile <size> !
Memory allocation error !
Memory allocation error
Could not read <n> quelms from <source> !
-> quelm written
-> invalid slot !
-> duplicate quelm
-> duplicate name
-> is <class>, should be <class> !
-> quelm added
90 quelms is maximum for
cleaned, <n> invalid slot(s) erased
Merged <source1> [<n> slots] with <source2> [<n> slots]
=> <destination> [<n> quelms]
<argument>: <system message>
standard output: <system message>
standard streams: <system message>
Is a block device; not written
Changed by another process during the run; not replaced
Held by another process for 10 s; not replaced
Is a source of the run; not written in place
Is also the standard output; nothing written
Is also the standard error; nothing written
Temporary file left behind; remove it by hand
Cannot allocate memory
Unexpected end of file
bytes after the last whole record cut
<backup>: <system message>
invalid argument
ambiguous argument
for '$VERSION_CONTROL'
-S takes a suffix: -S SUFFIX or --suffix=SUFFIX
--salvage does not go with --list
quelmix: invalid option -- 'x'
quelmix: option '--quiet' doesn't allow an argument
<target>: old file kept as <backup>
Total: <n> file(s) cleaned, <n> invalid slot(s) erased, <n> byte(s) cut, <n> file(s) failed
MESSAGES
[ "$missing" = 0 ] || exit 1
echo "manual page: ok"
