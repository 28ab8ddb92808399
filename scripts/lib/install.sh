# SPDX-License-Identifier: MIT
# The one rule by which scripts/demo.sh and scripts/test.sh get the Debian
# packages they need, sourced by both:
#   - run as root, they are installed;
#   - else, where sudo works without asking (sudo -n true), they are
#     installed with sudo;
#   - else the packages are named with the one command that installs them
#     (sudo apt-get install …, or su -c '…' where there is no sudo) and the
#     script stops with status 1.
# Every line goes to standard error, one per stage of apt (the package
# lists, the download, the setting up), so that standard output stays the
# script's own and a minute of apt is not silence. What apt says is kept
# and shown only when it fails.
#
#   source scripts/lib/install.sh
#   install_packages NAME PACKAGE...   # NAME says who needs them

install_packages() {
  local who=$1
  shift
  [ $# -gt 0 ] || return 0
  if ! command -v apt-get >/dev/null; then
    echo "$who needs $* (Debian's names of the packages), and there is no apt-get here" >&2
    exit 1
  fi
  local as=()
  if [ "$(id -u)" != 0 ]; then
    if command -v sudo >/dev/null && sudo -n true 2>/dev/null; then
      as=(sudo)
    else
      echo "$who needs these Debian packages: $*" >&2
      if command -v sudo >/dev/null; then
        echo "install them with:  sudo apt-get install $*" >&2
      else
        echo "install them, as root, with:  su -c 'apt-get install $*'" >&2
      fi
      exit 1
    fi
  fi

  local log started=$SECONDS
  log=$(mktemp)
  # apt in the C locale, for the lines read from it; no questions asked.
  local apt=("${as[@]}" env LC_ALL=C DEBIAN_FRONTEND=noninteractive apt-get)
  _install_stage() {
    "${apt[@]}" "$@" >>"$log" 2>&1 && return 0
    echo "apt-get $* failed:" >&2
    cat "$log" >&2
    rm -f "$log"
    exit 1
  }
  echo "$who: installing Debian packages${as:+ with sudo}: $*" >&2
  echo "  reading the package lists (apt-get update) ..." >&2
  _install_stage update
  local count size
  count=$("${apt[@]}" install -s "$@" 2>/dev/null | grep -c '^Inst ') || true
  size=$("${apt[@]}" install -qq --print-uris "$@" 2>/dev/null |
    awk '{ bytes += $3 } END { if (bytes < 1e6) printf "%.0f kB", bytes / 1e3; else printf "%.0f MB", bytes / 1e6 }')
  echo "  downloading $count packages with what they need ($size) ..." >&2
  _install_stage install -y -q --download-only "$@"
  echo "  unpacking and setting up $count packages ..." >&2
  _install_stage install -y -q "$@"
  echo "  installed in $((SECONDS - started)) s" >&2
  rm -f "$log"
}
