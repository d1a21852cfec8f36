#!/usr/bin/env bash
# Installs the build dependencies, builds pavex, writes a sample capture and
# searches it: the quickest way to see real reports.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh build
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPAVEX_BUILD_TESTS=OFF >/dev/null
cmake --build build -j"$(nproc)" >/dev/null
./build/pavex_sample build/sample.pcap
echo "\$ ./build/pavex -I build/sample.pcap -W byline -i 'password|hello' tcp"
./build/pavex -I build/sample.pcap -W byline -i 'password|hello' tcp
