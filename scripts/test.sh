#!/usr/bin/env bash
# Installs the test dependencies and runs the whole test suite in stages,
# each build treating compiler warnings as errors:
#   1. dependencies: scripts/install-deps.sh test;
#   2. build: the normal build, and beside it in the same folder pavex built
#      again with AddressSanitizer and UndefinedBehaviorSanitizer, and once
#      more with ThreadSanitizer; the test files are compiled once, into a
#      test program for each;
#   3. tests: one ctest run of every test on the normal build and, under the
#      names sanitized.*, of the tests that run pavex's own code on the
#      sanitizer build; and the sweep over the capture corpus beside the
#      project (when it exists), with every option set on the normal build
#      and with the option sets that reach distinct code on the sanitizer
#      build;
#   4. threads: the tests that start pavex's threads (the decompression
#      thread, the compile of a costly expression) on the ThreadSanitizer
#      build, named tsan.*;
#   5. fuzz: the fuzz targets, built with clang and libFuzzer, run side by
#      side for a while from the seed inputs; a crash fails the run.
# A stage that fails does not stop the others (those that need its work are
# reported as not run): the end lists each stage's result, and the command
# fails if any stage did.
# Every configure clears PAVEX_ONLY_TESTS, so a build folder set up for work
# on one area still builds and runs the whole suite.
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
jobs=$(nproc)
# ctest runs one test more than there are processors: the tests that hold
# the resource lock "timing" (one at a time, see tests/CMakeLists.txt) spend
# nearly all their time waiting, and the processor they count for would
# otherwise idle.
test_jobs=$((jobs + 1))

# Each stage's name and result ("passed", "FAILED", or "not run: why"), in
# the order they ran.
stage_names=()
stage_results=()
failed_stages=0
# Runs a stage: its name, then the command. Prints its result and time.
stage() {
  local name=$1 start=$SECONDS status
  shift
  echo "=== $name"
  "$@"
  status=$?
  stage_names+=("$name")
  if ((status == 0)); then
    stage_results+=("passed ($((SECONDS - start)) s)")
  else
    stage_results+=("FAILED, status $status ($((SECONDS - start)) s)")
    failed_stages=$((failed_stages + 1))
  fi
  echo "=== $name: ${stage_results[-1]}"
  return "$status"
}
# A stage that cannot run, because one it needs failed.
skip_stage() {
  stage_names+=("$1")
  stage_results+=("not run: $2")
  failed_stages=$((failed_stages + 1))
  echo "=== $1: not run: $2"
}

build() {
  cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPAVEX_BUILD_TESTS=ON \
    -DPAVEX_SANITIZED_TESTS=ON -DPAVEX_TSAN_TESTS=ON -UPAVEX_ONLY_TESTS \
    -DCMAKE_COMPILE_WARNING_AS_ERROR=ON >/dev/null &&
    cmake --build build -j"$jobs"
}

# The fuzz targets, one a line; each starts from the inputs pavex_fuzz_seeds
# writes, with a fresh corpus of its own. The targets of one line run one
# after the other, sharing the line's time; the lines run side by side.
fuzz_lanes=(
  pavex_packet_fuzz
  pavex_prefilter_fuzz
  "pavex_compressed_fuzz pavex_compressed_threads_fuzz"
)
fuzz_seconds=${PAVEX_FUZZ_SECONDS:-60}

# Runs one fuzz target for a number of seconds; its log, status and any
# input that failed it go to build-fuzz/runs/<target>/.
fuzz_target() {
  local target=$1 seconds=$2 run=build-fuzz/runs/$1
  mkdir -p "$run/corpus"
  # A crash, a sanitizer report, an input that takes longer than the timeout
  # or runs out of memory ends the target with a failure status and leaves
  # the input in $run.
  "build-fuzz/$target" -max_total_time="$seconds" -timeout=30 -artifact_prefix="$run/" \
    "$run/corpus" build-fuzz/seeds >"$run/log" 2>&1
  echo $? >"$run/status"
}

fuzz() {
  local lane target targets fuzz_targets=() lane_pids=() fuzz_failed=0
  for lane in "${fuzz_lanes[@]}"; do
    read -ra targets <<<"$lane"
    fuzz_targets+=("${targets[@]}")
  done
  cmake -S . -B build-fuzz -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DPAVEX_FUZZ=ON \
    -DPAVEX_BUILD_TESTS=OFF -DCMAKE_COMPILE_WARNING_AS_ERROR=ON >/dev/null || return 1
  cmake --build build-fuzz -j"$jobs" --target pavex_fuzz_seeds pavex_sample "${fuzz_targets[@]}" ||
    return 1
  rm -rf build-fuzz/seeds build-fuzz/runs
  mkdir -p build-fuzz/seeds
  build-fuzz/pavex_fuzz_seeds build-fuzz/seeds || return 1
  # The compressed reader's seeds: the sample capture in each format, as its
  # format byte and the stream after the magic number (compressed_fuzz.cc).
  build-fuzz/pavex_sample build-fuzz/sample.pcap >/dev/null || return 1
  local packers=("gzip -c" "bzip2 -c" "xz -c" "zstd -q -c" "lz4 -q -c")
  local magic_lengths=(3 3 6 4 4)
  local i
  for i in "${!packers[@]}"; do
    { printf "\\$(printf %03o "$i")"; ${packers[$i]} build-fuzz/sample.pcap | tail -c +$((magic_lengths[i] + 1)); } \
      >"build-fuzz/seeds/compressed-$i" || return 1
  done
  for lane in "${fuzz_lanes[@]}"; do
    read -ra targets <<<"$lane"
    local seconds=$((fuzz_seconds / ${#targets[@]}))
    ((seconds > 0)) || seconds=1  # 0 would be no limit at all
    (
      for target in "${targets[@]}"; do
        fuzz_target "$target" "$seconds"
      done
    ) &
    lane_pids+=($!)
  done
  wait "${lane_pids[@]}"
  for target in "${fuzz_targets[@]}"; do
    local run=build-fuzz/runs/$target
    if [[ $(cat "$run/status" 2>/dev/null) == 0 ]]; then
      echo "fuzz: $target: $(grep -m 1 -o 'Done [0-9]* runs in [0-9]* second(s)' "$run/log")"
    else
      echo "fuzz: $target failed; its input is in $run, the end of its log:"
      tail -n 60 "$run/log"
      fuzz_failed=1
    fi
  done
  return "$fuzz_failed"
}

# Runs ctest in build/ with the given arguments, then says why each test it
# reports as skipped was skipped (ctest shows only that it was), from the
# test's output in ctest's log: the corpus sweep's line "corpus sweep
# skipped: why", a GoogleTest skip's message after "file:line: Skipped".
run_ctest() {
  local log status
  log=$(mktemp) || return 1
  ctest --test-dir build -j"$test_jobs" --output-on-failure --no-tests=error "$@" | tee "$log"
  status=$?
  # ctest's list of the tests that did not run: "  51 - name (Skipped)".
  sed -nE 's/^[[:space:]]+[0-9]+ - (.*) \(Skipped\)$/\1/p' "$log" >"$log.skipped"
  awk 'NR == FNR { skipped[$0] = 1; next }
       /^[0-9]+\/[0-9]+ Test: / { name = $0; sub(/^[0-9]+\/[0-9]+ Test: /, "", name); why = 0; next }
       !(name in skipped) { next }
       /^<end of output>$/ || /^\[  SKIPPED \]/ { name = ""; next }
       why { print "skipped: " name ": " $0; next }
       /: Skipped$/ { why = 1; next }
       /skipped:/ { print "skipped: " name ": " $0 }' "$log.skipped" build/Testing/Temporary/LastTest.log
  rm -f "$log" "$log.skipped"
  return "$status"
}

stage dependencies bash scripts/install-deps.sh test
if stage build build; then
  stage tests run_ctest -LE tsan
  stage threads run_ctest -L tsan
else
  skip_stage tests "the build failed"
  skip_stage threads "the build failed"
fi
stage fuzz fuzz

echo "=== results"
for i in "${!stage_names[@]}"; do
  printf '%-13s %s\n' "${stage_names[$i]}:" "${stage_results[$i]}"
done
if ((failed_stages > 0)); then
  echo "test.sh: $failed_stages of ${#stage_names[@]} stages did not pass"
  exit 1
fi
echo "test.sh: every stage passed"
