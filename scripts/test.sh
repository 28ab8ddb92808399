#!/usr/bin/env bash
# Installs what the test suite needs when it is missing (Debian packages),
# then configures, builds and runs every test: the Debug suite, the same
# suite under AddressSanitizer and UBSan, and a bounded fuzzing run.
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

# The suite under AddressSanitizer and UBSan, a bounded fuzzing run, and the
# whole suite again on a big-endian host (s390x under qemu) and on Windows
# (under wine).
cmake --workflow --preset asan
bash scripts/fuzz.sh "${QUELMIX_FUZZ_SECONDS:-60}"
cmake --workflow --preset s390x
cmake --workflow --preset windows
# The native suite last, so that its summary closes the run.
cmake --workflow --preset default
