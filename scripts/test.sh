#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Everything CI runs, in this order:
#   1. installs what is missing, as Debian packages: the build tools,
#      GoogleTest, the manual-page and packaging tools, strace, the s390x
#      and mingw-w64 cross compilers with qemu and wine64, clang and
#      libFuzzer;
#   2. the suite under AddressSanitizer and UBSan (workflow asan);
#   3. a bounded fuzzing run, 60 seconds unless QUELMIX_FUZZ_SECONDS says
#      otherwise (scripts/fuzz.sh);
#   4. the suite on a big-endian host: the s390x cross build under qemu
#      (workflow s390x);
#   5. the suite on Windows: the mingw-w64 build under wine64 (workflow
#      windows);
#   6. the native Debug suite with the install, manual-page and package
#      checks (workflow default).
set -euo pipefail
cd "$(dirname "$0")/.."

need=()
command -v cmake >/dev/null || need+=(cmake)
command -v ninja >/dev/null || need+=(ninja-build)
command -v g++ >/dev/null || need+=(g++)
[ -f /usr/include/gtest/gtest.h ] || need+=(libgtest-dev)
[ -f /usr/include/gmock/gmock.h ] || need+=(libgmock-dev)
# The manual page, the Debian package and the big-endian cross build.
command -v scdoc >/dev/null || need+=(scdoc)
command -v man >/dev/null || need+=(man-db)
command -v groff >/dev/null || need+=(groff-base)
command -v file >/dev/null || need+=(file)
# Holds the tool between two system calls in the hostile-environment tests.
command -v strace >/dev/null || need+=(strace)
command -v dpkg-shlibdeps >/dev/null || need+=(dpkg-dev)
command -v s390x-linux-gnu-g++ >/dev/null || need+=(g++-s390x-linux-gnu)
command -v qemu-s390x >/dev/null || need+=(qemu-user)
# The Windows build: mingw-w64, wine64 to run its tests, GoogleTest sources.
command -v x86_64-w64-mingw32-g++-posix >/dev/null || need+=(g++-mingw-w64-x86-64-posix)
[ -x /usr/lib/wine/wine64 ] || need+=(wine64)
[ -f /usr/src/googletest/CMakeLists.txt ] || need+=(googletest)
command -v clang++ >/dev/null || need+=(clang)
ls /usr/lib/llvm-14/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1 ||
  need+=(libclang-rt-14-dev)
if [ ${#need[@]} -gt 0 ]; then
  echo "installing: ${need[*]}"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}" >/dev/null
fi

cmake --workflow --preset asan
bash scripts/fuzz.sh "${QUELMIX_FUZZ_SECONDS:-60}"
# Every start of the emulator costs seconds: its test groups run side by
# side, one per core.
CTEST_PARALLEL_LEVEL="$(nproc)" cmake --workflow --preset s390x
CTEST_PARALLEL_LEVEL="$(nproc)" cmake --workflow --preset windows
# The native suite last, so that its summary closes the run.
cmake --workflow --preset default
