#!/usr/bin/env bash
# Installs the test dependencies and runs the whole test suite in two
# builds, each of which treats compiler warnings as errors:
#   1. the normal build, and beside it in the same folder pavex built again
#      with AddressSanitizer and UndefinedBehaviorSanitizer; the test files
#      are compiled once, into a test program for each. One ctest run runs
#      every test on the normal build and, under the names sanitized.*, the
#      tests that run pavex's own code on the sanitizer build; and the sweep
#      over the capture corpus beside the project (when it exists), with
#      every option set on the normal build and with the option sets that
#      reach distinct code on the sanitizer build;
#   2. the fuzz targets, built with clang and libFuzzer, run side by side for
#      a while from the seed inputs; a crash fails the run.
# Every configure clears PAVEX_ONLY_TESTS, so a build folder set up for work
# on one area still builds and runs the whole suite.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh test
jobs=$(nproc)
# ctest runs one test more than there are processors: the tests that hold
# the resource lock "timing" (one at a time, see tests/CMakeLists.txt) spend
# nearly all their time waiting, and the processor they count for would
# otherwise idle.
test_jobs=$((jobs + 1))

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPAVEX_BUILD_TESTS=ON -DPAVEX_SANITIZED_TESTS=ON \
  -UPAVEX_ONLY_TESTS -DCMAKE_COMPILE_WARNING_AS_ERROR=ON >/dev/null
cmake --build build -j"$jobs"
ctest --test-dir build -j"$test_jobs" --output-on-failure --no-tests=error

# The fuzz targets, one a line; each starts from the inputs pavex_fuzz_seeds
# writes, with a fresh corpus of its own.
fuzz_targets=(
  pavex_packet_fuzz
  pavex_prefilter_fuzz
  pavex_compressed_fuzz
)
fuzz_seconds=${PAVEX_FUZZ_SECONDS:-60}
cmake -S . -B build-fuzz -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DPAVEX_FUZZ=ON \
  -DPAVEX_BUILD_TESTS=OFF -DCMAKE_COMPILE_WARNING_AS_ERROR=ON >/dev/null
cmake --build build-fuzz -j"$jobs" --target pavex_fuzz_seeds pavex_sample "${fuzz_targets[@]}"
rm -rf build-fuzz/seeds build-fuzz/runs
mkdir -p build-fuzz/seeds
build-fuzz/pavex_fuzz_seeds build-fuzz/seeds
# The compressed reader's seeds: the sample capture in each format, as its
# format byte and the stream after the magic number (compressed_fuzz.cc).
build-fuzz/pavex_sample build-fuzz/sample.pcap >/dev/null
packers=("gzip -c" "bzip2 -c" "xz -c" "zstd -q -c" "lz4 -q -c")
magic_lengths=(3 3 6 4 4)
for i in "${!packers[@]}"; do
  { printf "\\$(printf %03o "$i")"; ${packers[$i]} build-fuzz/sample.pcap | tail -c +$((magic_lengths[i] + 1)); } \
    >"build-fuzz/seeds/compressed-$i"
done
fuzz_pids=()
for target in "${fuzz_targets[@]}"; do
  run=build-fuzz/runs/$target
  mkdir -p "$run/corpus"
  # A crash, a sanitizer report, an input that takes longer than the timeout
  # or runs out of memory ends the target with a failure status and leaves
  # the input in $run.
  "build-fuzz/$target" -max_total_time="$fuzz_seconds" -timeout=30 -artifact_prefix="$run/" \
    "$run/corpus" build-fuzz/seeds >"$run/log" 2>&1 &
  fuzz_pids+=($!)
done
fuzz_failed=0
for i in "${!fuzz_targets[@]}"; do
  run=build-fuzz/runs/${fuzz_targets[$i]}
  if wait "${fuzz_pids[$i]}"; then
    echo "fuzz: ${fuzz_targets[$i]}: $(grep -m 1 -o 'Done [0-9]* runs in [0-9]* second(s)' "$run/log")"
  else
    echo "fuzz: ${fuzz_targets[$i]} failed; its input is in $run, the end of its log:"
    tail -n 60 "$run/log"
    fuzz_failed=1
  fi
done
exit "$fuzz_failed"
