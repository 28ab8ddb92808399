# SPDX-License-Identifier: MIT
# bash completion for quelmix(1): its options, the CONTROL words of
# --backup, and file names. Options stand anywhere before "--"; after it,
# every word is a file name.

_quelmix() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}
  local controls='none off simple never existing nil numbered t'
  local i word value_of=
  # The words before this one, read as quelmix reads them: -S, --suffix and a
  # bundle that ends in S take the next word as the suffix, even "--";
  # `value_of` names the option whose value the next word is.
  for ((i = 1; i < COMP_CWORD; i++)); do
    word=${COMP_WORDS[i]}
    # bash splits "--suffix=--" at the '=' unless COMP_WORDBREAKS says not:
    # the word after the '=' is the value.
    if [[ $word == = && ${COMP_WORDS[i - 1]} == --?* ]]; then
      value_of=${COMP_WORDS[i - 1]}
      continue
    fi
    if [[ -n $value_of ]]; then
      value_of=
      continue
    fi
    if [[ $word == -- ]]; then
      compopt -o filenames 2>/dev/null
      mapfile -t COMPREPLY < <(compgen -f -- "$cur")
      return
    fi
    if [[ $word == --suffix || ($word == -[!-]* && $word == *S && ${word:1:${#word}-2} != *S*) ]]
    then
      value_of=$word
    fi
  done
  if [[ $cur == = && $prev == --?* ]]; then
    value_of=$prev
    cur=
  fi
  # An option's value: the CONTROL words of --backup; a suffix is the user's
  # own, with nothing to offer.
  if [[ $value_of == --backup ]]; then
    mapfile -t COMPREPLY < <(compgen -W "$controls" -- "$cur")
    return
  elif [[ -n $value_of ]]; then
    COMPREPLY=()
    return
  fi
  case $cur in
    --backup=*)
      mapfile -t COMPREPLY < <(compgen -P --backup= -W "$controls" -- "${cur#--backup=}")
      return
      ;;
    --suffix=* | -S?*)
      COMPREPLY=()
      return
      ;;
    -*)
      mapfile -t COMPREPLY < <(compgen -W '-n --check --dry-run --clean -q --quiet --salvage
        -b --backup --backup= -S --suffix --suffix= --list --json --summary -h --help -V --version --' \
        -- "$cur")
      return
      ;;
  esac
  compopt -o filenames 2>/dev/null
  mapfile -t COMPREPLY < <(compgen -f -- "$cur")
  # Before "--", a file whose name starts with '-' goes as ./-name: quelmix
  # would read -qb as options.
  for i in "${!COMPREPLY[@]}"; do
    [[ ${COMPREPLY[i]} == -* ]] && COMPREPLY[i]=./${COMPREPLY[i]}
  done
}
complete -F _quelmix quelmix
