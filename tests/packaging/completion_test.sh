#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The shell completions: bash's offers every option that --help lists, the
# CONTROL words of --backup (split at '=' or not) and file names, none after
# -S, and only file names after "--"; zsh's names every option too and, where
# zsh is installed, offers them, the CONTROL words and file names in an
# interactive zsh on a pseudo-terminal.
#
#   completion_test.sh TOOL SOURCE_DIR
set -euo pipefail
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
    _quelmix; printf "%s\n" "${COMPREPLY[@]}"' _ "$bash_completion" "$@" | sort)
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

[ "$(offered quelmix --backup = n | tr '\n' ' ')" = "never nil none numbered " ] ||
  fail "--backup = n offers: $(offered quelmix --backup = n)"
[ "$(offered quelmix --backup=nu)" = "--backup=numbered" ] ||
  fail "--backup=nu offers: $(offered quelmix --backup=nu)"
[ "$(offered quelmix --che)" = "--check" ] || fail "--che offers: $(offered quelmix --che)"

touch "$scratch/a.dat" "$scratch/ab.dat" "$scratch/-x.dat"
[ "$(offered quelmix -q a | tr '\n' ' ')" = "a.dat ab.dat " ] ||
  fail "a file name offers: $(offered quelmix -q a)"
[ "$(offered quelmix a.dat -- -)" = "-x.dat" ] || fail "after --: $(offered quelmix a.dat -- -)"
[ -z "$(offered quelmix -S a)" ] || fail "-S offers: $(offered quelmix -S a)"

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
    tr -d '\r\a' | sed 's/\x1b\[[0-9;?]*[a-zA-Z]//g' | grep -v "^ *$1 \|SYNC\|S''YNC" |
    sed 's/ -- .*//' | tr -s ' ' '\n' | grep -v '^$' | sort -u
}
all=$(zsh_offered quelmix -)
for option in $options; do
  grep -qx -- "$option" <<<"$all" || fail "zsh does not offer $option: $all"
done
[ "$(zsh_offered quelmix --backup=n | tr '\n' ' ')" = "never nil none numbered " ] ||
  fail "zsh: --backup=n offers: $(zsh_offered quelmix --backup=n)"
[ "$(zsh_offered quelmix -q a | tr '\n' ' ')" = "a.dat ab.dat " ] ||
  fail "zsh: a file name offers: $(zsh_offered quelmix -q a)"
echo "shell completions: ok"
