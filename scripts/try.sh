#!/usr/bin/env bash
# Installs the build dependencies, builds pavex, writes a sample capture and
# searches it: the quickest way to see real reports. Each step says what it
# is doing, since the first two take a while.
set -euo pipefail
cd "$(dirname "$0")/.."
step() { printf 'try.sh: %s\n' "$*"; }
step "installing the build dependencies (apt-get; the first time takes a minute or more)"
bash scripts/install-deps.sh build
step "configuring the build in build/"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPAVEX_BUILD_TESTS=OFF >/dev/null
step "building pavex with $(nproc) jobs"
cmake --build build -j"$(nproc)" >/dev/null
step "writing the sample capture build/sample.pcap"
./build/pavex_sample build/sample.pcap
step "searching it:"
cd build
echo "\$ cd build"
echo "\$ ./pavex -I sample.pcap -W byline 'GET|POST' tcp port 80"
./pavex -I sample.pcap -W byline 'GET|POST' tcp port 80
echo
echo "More searches of sample.pcap: the tour in README.md. Every option: man ./pavex.8"
