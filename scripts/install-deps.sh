#!/usr/bin/env bash
# Installs what pavex needs on a Debian 12 machine: "build" for building and
# running it (with the codec libraries that read compressed captures,
# libxxhash, which checks lz4 content checksums, and the scanning engine:
# Intel's Hyperscan on x86-64, Vectorscan elsewhere, where Debian has no
# Hyperscan; both install libhs) and its
# Debian package (cpack computes the package's dependencies with
# dpkg-shlibdeps from dpkg-dev, on the files that `file` calls ELF); "test"
# for the whole test suite and the benchmark as well (the compressors that
# make the compressed test captures, GNU parallel, and capinfos and mergecap
# from wireshark-common for the capture archive recipes, tshark whose decode
# the link-type tests compare with, lintian for the package).
set -euo pipefail
what=${1:-build}
packages=(build-essential cmake pkg-config libpcap-dev zlib1g-dev libbz2-dev liblzma-dev libzstd-dev liblz4-dev
          libxxhash-dev dpkg-dev file)
arch=$(dpkg --print-architecture)
case "$arch" in
  amd64) packages+=(libhyperscan-dev) ;;
  *) packages+=(libvectorscan-dev) ;;
esac
# ISA-L's inflate reads gzip captures where Debian packages it; elsewhere zlib.
case "$arch" in
  amd64 | arm64) packages+=(libisal-dev) ;;
esac
if [ "$what" = test ]; then
  packages+=(googletest libgtest-dev clang libclang-rt-dev iproute2 util-linux strace tcpdump groff-base man-db bash-completion time hyperfine
             gzip bzip2 xz-utils zstd lz4 isal parallel wireshark-common tshark lintian)
fi
# Nothing to do when every package is installed already: the package lists
# are not fetched again, which takes longer than the rest of the set-up of a
# test run (and needs no root).
installed=$({ dpkg-query -W -f='${Package} ${db:Status-Abbrev}\n' "${packages[@]}" 2>/dev/null || true; } |
  awk '$2 == "ii" { print $1 }' | sort -u | wc -l)
if [ "$installed" -eq "${#packages[@]}" ]; then
  exit 0
fi
if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: run as root (apt-get needs it)" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${packages[@]}" >/dev/null
