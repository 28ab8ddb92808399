#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Everything CI runs, in this order:
#   1. installs what is missing, as Debian packages, by the rule of
#      scripts/lib/install.sh (as root; with sudo where it asks for no
#      password; else it names the packages and the command, and stops): the
#      build tools, GoogleTest, the manual-page and packaging tools with
#      lintian and pkg-config, strace, exFAT through FUSE, the s390x and
#      mingw-w64 cross compilers with qemu and wine64, clang and the
#      libFuzzer runtime of that clang, clang-tidy and clang-format;
#   2. the suite under AddressSanitizer and UBSan (workflow asan), then the
#      static checks (scripts/lint.sh: clang-tidy over src/, and the format
#      of the lines changed since HEAD~1 or $QUELMIX_BASE);
#   3. a bounded fuzzing run, 60 seconds unless QUELMIX_FUZZ_SECONDS says
#      otherwise (scripts/fuzz.sh);
#   4. the suite on a big-endian host: the s390x cross build under qemu
#      (workflow s390x);
#   5. the suite on Windows: the mingw-w64 build under wine64 (workflow
#      windows);
#   6. the Windows release: the stripped static build and its ZIP archive
#      (workflow windows-release), checked by tests/packaging/zip_test.sh;
#   7. the native Debug suite with the install, subproject, manual-page,
#      package (lintian), demo-transcript, document-session, link and
#      license checks (workflow default).
# It runs in any locale: what needs UTF-8 sets it for itself.
# CMAKE_BUILD_PARALLEL_LEVEL and CTEST_PARALLEL_LEVEL, when set, say how many
# jobs build and test; else the build takes every core, the emulated suites
# one test group per core and the others one at a time.
#
#   bash scripts/test.sh                     # install what is missing, run it all
#   bash scripts/test.sh --missing-packages  # only print what it would install
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/install.sh

need=()
command -v cmake >/dev/null || need+=(cmake)
command -v ninja >/dev/null || need+=(ninja-build)
command -v g++ >/dev/null || need+=(g++)
[ -f /usr/include/gtest/gtest.h ] || need+=(libgtest-dev)
[ -f /usr/include/gmock/gmock.h ] || need+=(libgmock-dev)
# The manual page, the packages and their checks, the big-endian cross build.
command -v scdoc >/dev/null || need+=(scdoc)
command -v man >/dev/null || need+=(man-db)
command -v groff >/dev/null || need+=(groff-base)
command -v file >/dev/null || need+=(file)
command -v lintian >/dev/null || need+=(lintian)
command -v pkg-config >/dev/null || need+=(pkg-config)
# Holds the tool between two system calls in the hostile-environment tests.
command -v strace >/dev/null || need+=(strace)
# The static checks (scripts/lint.sh): clang-tidy, and git clang-format.
command -v clang-tidy >/dev/null || need+=(clang-tidy)
command -v git-clang-format >/dev/null || need+=(clang-format)
# Reads the JSON listing in its test and in the README's session.
command -v jq >/dev/null || need+=(jq)
# Runs the zsh completion in its test.
command -v zsh >/dev/null || need+=(zsh)
# exFAT through FUSE on a loop device: backups where no hard link is made.
command -v mkfs.exfat >/dev/null || need+=(exfatprogs)
command -v mount.exfat-fuse >/dev/null || need+=(exfat-fuse)
# The Unicode data that the table of invisible code points is checked against.
[ -f /usr/share/unicode/DerivedCoreProperties.txt ] || need+=(unicode-data)
command -v dpkg-shlibdeps >/dev/null || need+=(dpkg-dev)
command -v s390x-linux-gnu-g++ >/dev/null || need+=(g++-s390x-linux-gnu)
command -v qemu-s390x >/dev/null || need+=(qemu-user)
# The Windows build: mingw-w64, wine64 to run its tests, GoogleTest sources.
command -v x86_64-w64-mingw32-g++-posix >/dev/null || need+=(g++-mingw-w64-x86-64-posix)
[ -x /usr/lib/wine/wine64 ] || need+=(wine64)
[ -f /usr/src/googletest/CMakeLists.txt ] || need+=(googletest)
# libFuzzer's runtime belongs to the clang that is installed, whichever
# version it is, or else to the one Debian's clang package brings; Debian
# packages it as libclang-rt-<major>-dev.
if command -v clang++ >/dev/null; then
  [ -f "$(clang++ -print-runtime-dir)/libclang_rt.fuzzer-x86_64.a" ] ||
    need+=("libclang-rt-$(clang++ -dumpversion | cut -d. -f1)-dev")
else
  need+=(clang "libclang-rt-$(apt-cache show --no-all-versions clang 2>/dev/null |
    sed -n 's/^Depends:.*clang-\([0-9][0-9]*\).*/\1/p' | head -n 1)-dev")
fi
if [ "${1:-}" = --missing-packages ]; then
  echo "${need[*]}"
  exit 0
fi
install_packages "scripts/test.sh" "${need[@]}"

cmake --workflow --preset asan
bash scripts/lint.sh build/asan
bash scripts/fuzz.sh "${QUELMIX_FUZZ_SECONDS:-60}"
# Every start of the emulator costs seconds: its test groups run side by
# side, one per core, unless CTEST_PARALLEL_LEVEL says otherwise.
CTEST_PARALLEL_LEVEL="${CTEST_PARALLEL_LEVEL:-$(nproc)}" cmake --workflow --preset s390x
CTEST_PARALLEL_LEVEL="${CTEST_PARALLEL_LEVEL:-$(nproc)}" cmake --workflow --preset windows
cmake --workflow --preset windows-release
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build/windows-release/CMakeCache.txt)
WINEPREFIX="$PWD/build/windows/wineprefix" bash tests/packaging/zip_test.sh \
  "build/windows-release/quelmix-$version-win64.zip" . "$version"
# The native suite last, so that its summary closes the run.
cmake --workflow --preset default
