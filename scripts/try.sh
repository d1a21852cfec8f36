#!/usr/bin/env bash
# Installs the build dependencies, builds pavex, writes a sample capture and
# searches it: the quickest way to see real reports.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh build
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPAVEX_BUILD_TESTS=OFF >/dev/null
cmake --build build -j"$(nproc)" >/dev/null
./build/pavex_sample build/sample.pcap
cd build
echo "\$ cd build"
echo "\$ ./pavex -I sample.pcap -W byline 'GET|POST' tcp port 80"
./pavex -I sample.pcap -W byline 'GET|POST' tcp port 80
echo
echo "More searches of sample.pcap: the tour in README.md. Every option: man ./pavex.8"
