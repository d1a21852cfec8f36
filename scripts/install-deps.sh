#!/usr/bin/env bash
# Installs what pavex needs on a Debian 12 machine: "build" for building and
# running it, "test" for the whole test suite and the benchmark as well.
set -euo pipefail
what=${1:-build}
packages=(build-essential cmake pkg-config libpcap-dev zlib1g-dev libbz2-dev liblzma-dev libzstd-dev liblz4-dev)
if [ "$what" = test ]; then
  packages+=(googletest libgtest-dev clang libclang-rt-dev iproute2 util-linux tcpdump groff-base man-db bash-completion time hyperfine gzip bzip2 xz-utils zstd lz4)
fi
if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: run as root (apt-get needs it)" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${packages[@]}" >/dev/null
