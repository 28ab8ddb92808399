#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The README's promise to a newcomer, checked on a machine that has nothing:
# a minimal Debian 12 root (debootstrap --variant=minbase) from the archive
# that this machine's own apt sources name, with those sources, and a copy
# of the checkout in /srv/quelmix. In it, with LANG and LC_ALL unset:
#   - the README's first command, run by a user without sudo, names the
#     packages and the one command that installs them, and exits with 1;
#   - run by root, it installs what it needs and prints on its standard
#     output the README's transcript (tests/packaging/demo_test.sh compares);
#   - the packages that scripts/test.sh would install there resolve
#     (apt-get install -s), which catches a wrong name without the download.
# Everything inside runs in a private mount namespace with its own /proc,
# /sys, /dev and /dev/pts: every mount ends with it, and nothing of the
# machine's /dev is written. The root is removed at the end.
#
# Where the root cannot be had (not root, no debootstrap, no Debian 12
# archive in the apt sources, the archive unreachable, no mount namespace),
# it prints "fresh-root check skipped: <why>" and succeeds: the promise is
# then not proven.
#
#   bash .ci/fresh_root.sh
set -euo pipefail
cd "$(dirname "$0")/.."
source=$PWD
started=$SECONDS

skip() {
  echo "fresh-root check skipped: $1"
  exit 0
}
fail() {
  echo "fresh-root check failed: $1"
  exit 1
}
seconds_since() { echo "$((SECONDS - $1)) s"; }

[ "$(id -u)" = 0 ] || skip "it needs root (debootstrap, chroot, mounts)"
command -v unshare >/dev/null && command -v chroot >/dev/null || skip "no unshare or chroot here"

# The apt source files of this machine, in either format, that are enabled.
sources=()
for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
  [ -f "$file" ] && sources+=("$file")
done
[ ${#sources[@]} -gt 0 ] || skip "this machine has no apt sources"
# The first archive that serves the suite bookworm: "URI KEYRING" (KEYRING
# is "-" where the source names none).
archive=$(awk '
  function entry() {
    if (deb822 && enabled && types ~ /(^| )deb( |$)/ && (" " suites " ") ~ / bookworm /) {
      split(uris, each, " "); print each[1], (keyring == "" ? "-" : keyring); found = 1; exit
    }
    types = uris = suites = keyring = ""; enabled = 1
  }
  FNR == 1 { entry(); deb822 = FILENAME ~ /\.sources$/ }
  deb822 && /^[ \t]*$/ { entry(); next }
  deb822 && /^#/ { next }
  deb822 {
    key = tolower($1); value = $0; sub(/^[^:]*:[ \t]*/, "", value)
    if (key == "types:") types = value
    else if (key == "uris:") uris = value
    else if (key == "suites:") suites = value
    else if (key == "signed-by:") keyring = value
    else if (key == "enabled:") enabled = tolower(value) != "no"
    next
  }
  !deb822 && $1 == "deb" {
    line = $0; options = ""
    if (match(line, /\[[^]]*\]/)) { options = substr(line, RSTART, RLENGTH); line = substr(line, 1, RSTART - 1) substr(line, RSTART + RLENGTH) }
    split(line, field, " "); keyring = ""
    if (match(options, /signed-by=[^] ]*/)) keyring = substr(options, RSTART + 10, RLENGTH - 10)
    if (field[3] == "bookworm") { print field[2], (keyring == "" ? "-" : keyring); found = 1; exit }
  }
  END { if (!found) entry() }
' "${sources[@]}")
[ -n "$archive" ] || skip "the apt sources of this machine name no Debian 12 (bookworm) archive"
keyring=${archive#* } archive=${archive%% *}
keyring_option=()
[ "$keyring" != - ] && [ -f "$keyring" ] && keyring_option=(--keyring="$keyring")

if ! command -v debootstrap >/dev/null; then
  echo "fresh root: installing debootstrap ..."
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq debootstrap >/dev/null 2>&1 ||
    { apt-get update -qq >/dev/null 2>&1 &&
      DEBIAN_FRONTEND=noninteractive apt-get install -y -qq debootstrap >/dev/null 2>&1; } ||
    skip "debootstrap cannot be installed"
fi

scratch=$(mktemp -d "${TMPDIR:-/var/tmp}/quelmix-fresh-root.XXXXXX")
# The mounts live in the namespace of each step and end with it, so that
# nothing below the root is mounted here when it is removed.
trap 'rm -rf "$scratch"' EXIT
root=$scratch/root

step=$SECONDS
echo "fresh root: debootstrap --variant=minbase bookworm from $archive ..."
timeout 1200 debootstrap --variant=minbase "${keyring_option[@]}" bookworm "$root" "$archive" \
  >"$scratch/debootstrap.log" 2>&1 ||
  { tail -n 5 "$scratch/debootstrap.log"; skip "debootstrap could not make a root from $archive"; }
debootstrap_time=$(seconds_since "$step")

# The root's apt reads this machine's sources that name the same archive,
# in place of the one line debootstrap wrote.
grep -qF "$archive" "$root/etc/apt/sources.list" || fail "debootstrap wrote sources of another archive"
rm -f "$root/etc/apt/sources.list"
for file in "${sources[@]}"; do
  if grep -qF "$archive" "$file"; then cp "$file" "$root$file"; fi
done
grep -rqF "$archive" "$root/etc/apt/sources.list" "$root/etc/apt/sources.list.d" 2>/dev/null ||
  fail "the root's apt sources do not name $archive"
[ -s "$root/etc/resolv.conf" ] || cp /etc/resolv.conf "$root/etc/resolv.conf"

# A clean copy of the checkout: the tracked files, or without git, the tree
# less its build folders.
mkdir -p "$root/srv/quelmix"
if command -v git >/dev/null && git -C "$source" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  git -C "$source" ls-files -z | tar -C "$source" --null -T - --ignore-failed-read -cf - 2>/dev/null |
    tar -C "$root/srv/quelmix" -xf -
else
  tar -C "$source" --exclude=./build --exclude=./.git -cf - . | tar -C "$root/srv/quelmix" -xf -
fi
# Readable by the user of the first check, whatever the umask of the clone.
chmod -R a+rX "$root/srv/quelmix"

# Runs a command in the root, in a private mount namespace, with nothing of
# this machine's environment but a PATH and the proxy it may need to reach
# the archive: no LANG, no LC_ALL. Half an hour at most.
environment=(PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root)
for name in http_proxy https_proxy no_proxy HTTP_PROXY HTTPS_PROXY NO_PROXY; do
  [ -n "${!name:-}" ] && environment+=("$name=${!name}")
done
in_root() {
  timeout 1800 unshare --mount --propagation private -- bash -c '
    set -e
    root=$1; shift
    mount -t proc proc "$root/proc"
    mount -t sysfs sysfs "$root/sys"
    mount -t tmpfs -o mode=0755,nosuid dev "$root/dev"
    for node in null zero full random urandom tty; do
      touch "$root/dev/$node"
      mount --bind "/dev/$node" "$root/dev/$node"
    done
    mkdir "$root/dev/pts" "$root/dev/shm"
    mount -t devpts -o newinstance,ptmxmode=0666,mode=0620,gid=5 devpts "$root/dev/pts"
    ln -s pts/ptmx "$root/dev/ptmx"
    ln -s /proc/self/fd "$root/dev/fd"
    ln -s /proc/self/fd/0 "$root/dev/stdin"
    ln -s /proc/self/fd/1 "$root/dev/stdout"
    ln -s /proc/self/fd/2 "$root/dev/stderr"
    exec chroot "$root" "$@"
  ' in_root "$root" env -i "${environment[@]}" "$@"
}
in_root true 2>"$scratch/namespace.log" ||
  { cat "$scratch/namespace.log"; skip "no private mount namespace with /proc, /sys and /dev here"; }

# The README's first command: the first indented line of "Two commands".
command=$(awk '/^## Two commands/ { found = 1; next } found && /^## / { exit }
               found && /^    / { print substr($0, 5); exit }' README.md)
[ -n "$command" ] || fail "the README shows no first command under \"Two commands\""

# A user without sudo is told what to run, and nothing is installed.
status=0
in_root setpriv --reuid=nobody --regid=nogroup --clear-groups \
  bash -c "cd /srv/quelmix && $command" >"$scratch/user.out" 2>"$scratch/user.err" || status=$?
[ "$status" = 1 ] && [ ! -s "$scratch/user.out" ] &&
  grep -q "su -c 'apt-get install " "$scratch/user.err" ||
  { cat "$scratch/user.out" "$scratch/user.err"
    fail "without sudo, '$command' did not stop with status 1 and the command to run (status $status)"; }

step=$SECONDS
echo "fresh root: $command (as root, no LANG) ..."
status=0
in_root bash -c "cd /srv/quelmix && $command" >"$scratch/demo.out" 2>"$scratch/demo.err" ||
  status=$?
sed 's/^/  | /' "$scratch/demo.err"
[ "$status" = 0 ] || { cat "$scratch/demo.out"; fail "'$command' ended with status $status"; }
bash tests/packaging/demo_test.sh . "$scratch/demo.out" >"$scratch/compare.log" ||
  { cat "$scratch/compare.log"; fail "'$command' printed what the README does not show"; }
demo_time=$(seconds_since "$step")

# What scripts/test.sh would install there: every name must resolve.
step=$SECONDS
packages=$(in_root bash -c 'cd /srv/quelmix && bash scripts/test.sh --missing-packages') ||
  fail "scripts/test.sh --missing-packages failed"
# shellcheck disable=SC2086 # one word per package
in_root env LC_ALL=C apt-get install -s $packages >"$scratch/resolve.log" 2>&1 ||
  { cat "$scratch/resolve.log"; fail "the packages of scripts/test.sh do not resolve: $packages"; }
count=$(grep -c '^Inst ' "$scratch/resolve.log" || true)
# shellcheck disable=SC2086
sizes=$(in_root env LC_ALL=C apt-get install --assume-no $packages 2>/dev/null |
  sed -n 's/^Need to get \([^ ]* [^ ]*\) of archives\./\1 to download/p
          s/^After this operation, \([^ ]* [^ ]*\) of additional disk space.*/\1 installed/p' |
  paste -sd, - | sed 's/,/, /g') || true
resolve_time=$(seconds_since "$step")
echo "fresh root: scripts/test.sh's $(wc -w <<<"$packages") packages resolve: $count to install${sizes:+, $sizes}"

echo "fresh-root check: ok (debootstrap $debootstrap_time, '$command' $demo_time," \
  "test.sh's packages resolved in $resolve_time; $(seconds_since "$started") in all)"
