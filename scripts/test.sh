#!/usr/bin/env bash
# Installs the test dependencies, builds pavex with its tests and runs the
# whole suite; then builds it again with AddressSanitizer and
# UndefinedBehaviorSanitizer and runs the suite once more there, together
# with the sweep over the capture corpus beside the project when it exists.
# Both builds treat compiler warnings as errors, so a new warning fails.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh test
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPAVEX_BUILD_TESTS=ON \
  -DCMAKE_COMPILE_WARNING_AS_ERROR=ON >/dev/null
cmake --build build -j"$(nproc)"
ctest --test-dir build --output-on-failure --no-tests=error

cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPAVEX_SANITIZE=ON -DPAVEX_BUILD_TESTS=ON \
  -DCMAKE_COMPILE_WARNING_AS_ERROR=ON >/dev/null
cmake --build build-asan -j"$(nproc)"
ctest --test-dir build-asan --output-on-failure --no-tests=error
