# SPDX-License-Identifier: MIT
# bash completion for quelmix(1): its options, the CONTROL words of
# --backup, and file names. Options stand anywhere before "--"; after it,
# every word is a file name.

_quelmix() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}
  local controls='none off simple never existing nil numbered t'
  local i
  for ((i = 1; i < COMP_CWORD; i++)); do
    if [[ ${COMP_WORDS[i]} == -- ]]; then
      compopt -o filenames 2>/dev/null
      mapfile -t COMPREPLY < <(compgen -f -- "$cur")
      return
    fi
  done
  # bash splits "--backup=nu" at the '=' unless COMP_WORDBREAKS says not.
  if [[ $prev == = && ${COMP_WORDS[COMP_CWORD - 2]} == --backup ]]; then
    mapfile -t COMPREPLY < <(compgen -W "$controls" -- "$cur")
    return
  fi
  if [[ $cur == = && $prev == --backup ]]; then
    mapfile -t COMPREPLY < <(compgen -W "$controls")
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
  # -S and --suffix take the next word as the suffix: no file to offer.
  if [[ $prev == -S || $prev == --suffix ]]; then
    COMPREPLY=()
    return
  fi
  compopt -o filenames 2>/dev/null
  mapfile -t COMPREPLY < <(compgen -f -- "$cur")
}
complete -F _quelmix quelmix
