#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The shell completions: bash's offers every option that --help lists, the
# CONTROL words of --backup (split at '=' or not) and file names, a name that
# starts with '-' as ./-name, nothing for the suffix that -S takes (the next
# word, even "--", as the tool reads it), and only file names after "--";
# zsh's names every option too and, where zsh is installed, offers them, the
# CONTROL words and file names in an interactive zsh on a pseudo-terminal, by
# the same rules for '-' and -S.
#
#   completion_test.sh TOOL SOURCE_DIR
set -eEuo pipefail
# A step that fails says where, rather than ending the test without a word.
trap 'echo "completion test: stopped at line $LINENO" >&2' ERR
tool=$1 source=$2
bash_completion=$source/packaging/completion/quelmix.bash
zsh_completion=$source/packaging/completion/_quelmix
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "$1"; exit 1; }

# What bash offers for the words of a command line, the last being the one
# completed, one a line, sorted.
offered() {
  (cd "$scratch" && bash -c 'source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1))
    _quelmix; printf "%s\n" "${COMPREPLY[@]}"' _ "$bash_completion" "$@" | LC_ALL=C sort)
}

# The option names of the help's list: the first column of each line that
# starts with "  -", without its value.
options=$("$tool" --help | sed -n 's/^  \(-[^ ].*\)/\1/p' | sed 's/  .*//' | tr ',' '\n' |
          sed 's/^ //; s/\[=.*//; s/=.*//' | grep -v '^--$')
[ -n "$options" ] || fail "no option in the help"
all=$(offered quelmix -)
for option in $options; do
  grep -qx -- "$option" <<<"$all" || fail "bash does not offer $option"
  grep -q -- "$option" "$zsh_completion" || fail "zsh does not name $option"
done

# Each case: what bash offers, sorted, a space between; then the words typed.
offers() {
  local expected=$1 got
  shift
  got=$(offered "$@" | paste -sd ' ')
  [ "$got" = "$expected" ] || fail "bash: '$*' offers '$got', not '$expected'"
}
touch "$scratch/a.dat" "$scratch/ab.dat" "$scratch/-x.dat" "$scratch/-qb"
offers 'never nil none numbered' quelmix --backup = n
offers '--backup=numbered' quelmix --backup=nu
offers '--check' quelmix --che
offers 'a.dat ab.dat' quelmix -q a
# Before "--" a name that starts with '-' would be read as options.
offers './-qb ./-x.dat a.dat ab.dat' quelmix -q ''
offers './-qb ./-x.dat' quelmix ./-
offers '-qb -x.dat' quelmix a.dat -- -
# -S, --suffix and a bundle that ends in S take the next word as the suffix,
# whatever it is; a "--" taken so ends no options.
offers '' quelmix -S a
offers '' quelmix -S -
offers '' quelmix -qbS a
offers '--check' quelmix -S -- --che
offers '--check' quelmix -qbS -- --che
offers '--check' quelmix --suffix -- --che
offers '--check' quelmix --suffix = -- --che
offers './-qb ./-x.dat a.dat ab.dat' quelmix -S -- ''
offers '-qb -x.dat' quelmix -S.bak -- -

if ! command -v zsh >/dev/null; then
  echo "shell completions: ok (zsh is not installed: its completion was not run)"
  exit 0
fi
# What zsh lists for a command line typed into an interactive zsh, with the
# completion's folder first in its fpath, after two tabs: the words of the
# listing, one a line, sorted, without their descriptions. Each wait is for a
# marker that only the command's output holds (its echo reads S''YNC), so
# that no wait depends on how fast the machine is; ^U then empties the line.
cat >"$scratch/list.zsh" <<'ZSH'
zmodload zsh/zpty
folder=$1 line=$2
zpty z 'TERM=dumb zsh -f -i'
zpty -w z "PS1='' PROMPT_EOL_MARK=''; fpath=(${(q)folder} \$fpath); autoload -Uz compinit;
  compinit -u -D; LISTMAX=0; zstyle ':completion:*' menu no; print -r -- S''YNC"
zpty -r z junk '*SYNC*'
zpty -n -w z "$line"$'\t\t\x15'"print -r -- S''YNC"$'\n'
zpty -r z out '*SYNC*'
print -rn -- "$out"
zpty -d z
ZSH
zsh_offered() {
  (cd "$scratch" && timeout 60 zsh -f "$scratch/list.zsh" "$(dirname "$zsh_completion")" "$*") |
    tr -d '\r\a' | sed 's/\x1b\[[0-9;?]*[a-zA-Z]//g' | { grep -v "^ *$1 \|SYNC\|S''YNC" || true; } |
    sed 's/ -- .*//' | tr -s ' ' '\n' | { grep -v '^$' || true; } | sort -u
}
all=$(zsh_offered quelmix -)
for option in $options; do
  grep -qx -- "$option" <<<"$all" || fail "zsh does not offer $option: $all"
done
[ "$(zsh_offered quelmix --backup=n | tr '\n' ' ')" = "never nil none numbered " ] ||
  fail "zsh: --backup=n offers: $(zsh_offered quelmix --backup=n)"
[ "$(zsh_offered quelmix -q a | tr '\n' ' ')" = "a.dat ab.dat " ] ||
  fail "zsh: a file name offers: $(zsh_offered quelmix -q a)"

# What zsh puts on a command line after one tab, in a folder that holds only
# -qb: the words that a function named quelmix is then called with.
mkdir "$scratch/one"
touch "$scratch/one/-qb"
cat >"$scratch/inserted.zsh" <<'ZSH'
zmodload zsh/zpty
folder=$1 line=$2
zpty z 'TERM=dumb zsh -f -i'
zpty -w z "PS1='' PROMPT_EOL_MARK=''; fpath=(${(q)folder} \$fpath); autoload -Uz compinit;
  compinit -u -D; quelmix() { print -r -- \"AR\"\"GS[\$*]\"; }; print -r -- S''YNC"
zpty -r z junk '*SYNC*'
zpty -n -w z "$line"$'\t\n'
zpty -r z out '*ARGS\[*\]*'
print -r -- "${${out##*ARGS\[}%%\]*}"
zpty -d z
ZSH
# Each case: the words quelmix is called with; then the line typed.
completes() {
  local got
  got=$(cd "$scratch/one" &&
        timeout 60 zsh -f "$scratch/inserted.zsh" "$(dirname "$zsh_completion")" "$2" | tr -d '\r')
  [ "$got" = "$1" ] || fail "zsh: '$2' completes to '$got', not '$1'"
}
completes './-qb' 'quelmix '
completes '-q ./-qb' 'quelmix -q -q'
completes '-- -qb' 'quelmix -- '
completes '-S -- ./-qb' 'quelmix -S -- '
completes '-S -- --check' 'quelmix -S -- --che'
completes '-qbS -- --check' 'quelmix -qbS -- --che'
completes '--suffix -- --check' 'quelmix --suffix -- --che'
completes '-- --che' 'quelmix -- --che'
echo "shell completions: ok"
