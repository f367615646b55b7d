#!/bin/sh
# The tests that use threads, built with clang under ThreadSanitizer in
# build-tsan/: those whose names contain "threads" (the push calls' with two
# threads on the segmented path among them), and the push-call tests whose
# cases run two threads for the cstream and the dstream. The Python module's
# tests are not among them (the interpreter is not built for it). The two
# long push-call tests, whose threaded cases the threads_2 test repeats on
# less data, are left to the normal run.
#
# clang 14's TSan runtime cannot map its shadow memory when the kernel
# randomises mmap with more than 28 bits (vm.mmap_rnd_bits = 32 on some
# hosts) and aborts at start. The run then goes through `setarch -R` (no
# address randomisation for the tests); where that is not permitted either,
# it is skipped with a notice instead of failing.
set -e
cd "$(dirname "$0")/.."
JOBS=${JOBS:-$(nproc)}
sh tools/install-deps.sh

probe_src=/tmp/dova-tsan-probe.cpp
probe_bin=/tmp/dova-tsan-probe
printf '#include <thread>\nint x; int main() { std::thread t([] { x = 1; }); t.join(); return x - 1; }\n' > "$probe_src"
tsan_builds() { clang++ -fsanitize=thread -g "$probe_src" -o "$probe_bin" >/dev/null 2>&1; }
if ! command -v clang++ >/dev/null 2>&1 || ! tsan_builds; then
  if [ "$(id -u)" = 0 ]; then
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends clang libclang-rt-14-dev llvm
  fi
  if ! tsan_builds; then
    echo "NOTICE: ThreadSanitizer run skipped: clang++ cannot build with -fsanitize=thread here" >&2
    exit 0
  fi
fi

run=""
if ! "$probe_bin" >/dev/null 2>&1; then
  if setarch "$(uname -m)" -R "$probe_bin" >/dev/null 2>&1; then
    run="setarch $(uname -m) -R"
  else
    echo "NOTICE: ThreadSanitizer run skipped: its runtime cannot start on this host" \
         "(mmap randomisation; setarch -R is not permitted)" >&2
    exit 0
  fi
fi

cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g -DNDEBUG -fsanitize=thread -fno-omit-frame-pointer" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread" -DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=thread" \
  >/dev/null
cmake --build build-tsan -j "$JOBS" --target dova_tests
# A race report fails the test that saw it.
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}" \
  $run ctest --test-dir build-tsan --output-on-failure -j "$JOBS" \
  -R 'threads|library_push\.(decoded_data|errors_are_sticky|limits_stop)'
