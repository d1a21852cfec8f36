#!/usr/bin/env bash
# Times pavex on generated captures, side by side in one hyperfine run with
# its yardsticks: the raw floor (the file read in large blocks and scanned
# for the needle: the least any reader must do), a bare libpcap loop over a
# large buffer, and tcpdump doing the same work as each printing or writing
# case. Prints each run's median as a ratio to the raw floor and to its
# tcpdump counterpart, and its peak memory. Builds what it needs (Release)
# and writes the captures into a scratch directory; both are kept for the
# next run.
#
#   bench/run.sh [packets ...]        (default: 100000 1000000)
#
# PAVEX_BENCH_BUILD  build directory (default: build-bench in the source tree)
# PAVEX_BENCH_DIR    scratch directory for the captures (default: $TMPDIR/pavex-bench)
# PAVEX_BENCH_RUNS   timed runs of each command (default: 5, after one warm-up)
# PAVEX_BENCH_CASES  an extended regular expression: time only the cases whose
#                    names it matches (and the raw floor), and not the
#                    compressed captures (default: every case)
# PAVEX_BENCH_COMPRESSED_ONLY  when 1, time only the compressed captures
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
build=${PAVEX_BENCH_BUILD:-$here/../build-bench}
scratch=${PAVEX_BENCH_DIR:-${TMPDIR:-/tmp}/pavex-bench}
runs=${PAVEX_BENCH_RUNS:-5}
counts=("$@")
[ ${#counts[@]} -gt 0 ] || counts=(100000 1000000)

for tool in cmake hyperfine /usr/bin/time awk tcpdump; do
  if ! command -v "$tool" >/dev/null; then
    echo "bench: $tool is missing (scripts/install-deps.sh test installs it)" >&2
    exit 1
  fi
done

cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j2 >/dev/null
pavex=$build/pavex/pavex
raw_floor=$build/pavex_bench_raw_floor
floor=$build/pavex_bench_floor
mkdir -p "$scratch"
# pavex opens its -O file after giving up root, so the written captures go
# to a directory that everyone may write to.
written=$scratch/written
mkdir -p "$written"
chmod 1777 "$written"

# The timed cases: a name, the name of the case it is compared with besides
# the raw floor (- for none) and the command (a shell word list; the capture
# is $cap). Every pavex run is quiet, and hyperfine sends all output to
# /dev/null. The needle and the -X bytes are the same 14 bytes.
names=()
peers=()
commands=()
add_case() {
  [ "$1" = raw-floor ] || [ -z "${PAVEX_BENCH_CASES:-}" ] || grep -qE "$PAVEX_BENCH_CASES" <<<"$1" || return 0
  names+=("$1")
  peers+=("$2")
  commands+=("$3")
}
add_case raw-floor - "$raw_floor \$cap 'X-Needle: 4242'"
add_case pcap-floor - "$floor \$cap"
add_case literal - "$pavex -q -I \$cap 'X-Needle: 4242'"
add_case fold-case - "$pavex -q -i -I \$cap password"
add_case hex - "$pavex -q -X -I \$cap 582d4e6565646c653a2034323432"
add_case non-literal - "$pavex -q -I \$cap 'pass(word|wd)[=:]'"
# Expressions without one required literal, and with one that many payloads
# hold: Vectorscan decides before the GNU search.
add_case alternation - "$pavex -q -I \$cap '(cookie|token|secret)'"
add_case classes - "$pavex -q -I \$cap '[0-9][0-9][0-9]-[0-9][0-9][0-9][0-9]'"
add_case fold-case-alternation - "$pavex -q -i -I \$cap '(cookie|token|secret)'"
add_case ten-keys - "$pavex -q -I \$cap '(user|pass|login|admin|root|secret|token|cookie|session|auth)[=:]'"
add_case status-line - "$pavex -q -M -I \$cap '^HTTP/1\\.[01] [45][0-9][0-9]'"
add_case word-fold-case - "$pavex -q -w -i -I \$cap password"
# Start-up: compiling an expression of 200 alternatives, on a capture of
# nothing but its file header.
alternatives=$(printf 'key%03d|' $(seq 1 200))
add_case startup-200-alternatives - "$pavex -q -I $scratch/header-only.pcap '${alternatives%|}'"
add_case tcpdump-write - "tcpdump -Z root -r \$cap -w $written/tcpdump.pcap"
add_case every-packet-to-file tcpdump-write "$pavex -q -e -S 0 -O $written/pavex.pcap -I \$cap"
add_case tcpdump-text - "tcpdump -nn -A -r \$cap"
add_case every-payload tcpdump-text "$pavex -q -e -I \$cap"
add_case tcpdump-hex - "tcpdump -nn -X -r \$cap"
add_case every-payload-hex tcpdump-hex "$pavex -q -e -x -I \$cap"
add_case tcpdump-headers - "tcpdump -nn -r \$cap"
add_case header-lines tcpdump-headers "$pavex -qq -e -I \$cap"

counts_timed=("${counts[@]}")
if [ "${PAVEX_BENCH_COMPRESSED_ONLY:-0}" = 1 ]; then
  counts_timed=()
else
  printf '| packets | MB | case | median s | to raw floor | to tcpdump | peak RSS MB |\n'
  printf '|---:|---:|---|---:|---:|---:|---:|\n'
fi
for count in "${counts_timed[@]}"; do
  cap=$scratch/capture-$count.pcap
  [ -s "$cap" ] || "$build/pavex_bench_capture" "$cap" "$count"
  [ -s "$scratch/header-only.pcap" ] || head -c 24 "$cap" >"$scratch/header-only.pcap"
  size=$(awk -v b="$(stat -c %s "$cap")" 'BEGIN { printf "%.0f", b / 1e6 }')
  timed=()
  for c in "${commands[@]}"; do timed+=("${c//\$cap/$cap}"); done
  hyperfine -N --warmup 1 --runs "$runs" --style none --output null \
    --export-csv "$scratch/times.csv" "${timed[@]}" >/dev/null
  # CSV: command,mean,stddev,median,user,system,min,max (one row per command).
  mapfile -t medians < <(awk -F, 'NR > 1 { print $(NF - 4) }' "$scratch/times.csv")
  for i in "${!names[@]}"; do
    peer_median=0
    for j in "${!names[@]}"; do
      [ "${names[$j]}" != "${peers[$i]}" ] || peer_median=${medians[$j]}
    done
    eval "set -- ${timed[$i]}"
    rss=$(/usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -n 1)
    awk -v n="$count" -v mb="$size" -v name="${names[$i]}" -v t="${medians[$i]}" \
      -v f="${medians[0]}" -v p="$peer_median" -v kb="$rss" \
      'BEGIN {
        peer = p > 0 ? sprintf("%.3f", t / p) : ""
        printf "| %d | %d | %s | %.3f | %.2f | %s | %.1f |\n", n, mb, name, t, t / f, peer, kb / 1024
      }'
  done
done

# Compressed captures, on the largest capture: searching it compressed with
# gzip -6, zstd -3, lz4 and xz -T2 (blocks that decode side by side), side by
# side in one hyperfine run with the fastest tool that only decompresses
# each to /dev/null (igzip -d -c, zstd -dc, lz4 -dc, xz -dc -T1) and with
# searching it uncompressed. The ratio is each compressed search's median to
# its decompressor's; the targets are 1.10 for gzip, 1.00 for zstd and lz4,
# and 0.65 for xz on two cores. The compressed copies are kept beside the
# capture.
compressed_cases() {
  local tool count cap needle=\''X-Needle: 4242'\'
  for tool in igzip gzip zstd lz4 xz; do
    if ! command -v "$tool" >/dev/null; then
      echo "bench: $tool is missing (scripts/install-deps.sh test installs it)" >&2
      exit 1
    fi
  done
  count=${counts[-1]}
  cap=$scratch/capture-$count.pcap
  [ -s "$cap" ] || "$build/pavex_bench_capture" "$cap" "$count"
  [ "$cap.gz" -nt "$cap" ] || gzip -6 -c "$cap" >"$cap.gz"
  [ "$cap.zst" -nt "$cap" ] || zstd -q -3 -f "$cap" -o "$cap.zst"
  [ "$cap.lz4" -nt "$cap" ] || lz4 -q -f "$cap" "$cap.lz4"
  [ "$cap.xz" -nt "$cap" ] || xz -T2 -c "$cap" >"$cap.xz"
  local names=(plain gzip zstd lz4 xz)
  local tools=("" "igzip -d -c $cap.gz" "zstd -dc $cap.zst" "lz4 -dc $cap.lz4" "xz -dc -T1 $cap.xz")
  local inputs=("$cap" "$cap.gz" "$cap.zst" "$cap.lz4" "$cap.xz")
  local timed=() i
  for i in "${!names[@]}"; do
    [ -z "${tools[$i]}" ] || timed+=("${tools[$i]}")
    timed+=("$pavex -q -I ${inputs[$i]} $needle")
  done
  hyperfine -N --warmup 1 --runs "$runs" --style none --output null \
    --export-csv "$scratch/compressed.csv" "${timed[@]}" >/dev/null
  mapfile -t medians < <(awk -F, 'NR > 1 { print $(NF - 4) }' "$scratch/compressed.csv")
  printf '\n| packets | format | decompress alone s | search s | ratio | peak RSS MB |\n'
  printf '|---:|---|---:|---:|---:|---:|\n'
  local at=0 alone search rss
  for i in "${!names[@]}"; do
    alone=0
    if [ -n "${tools[$i]}" ]; then
      alone=${medians[$at]}
      at=$((at + 1))
    fi
    search=${medians[$at]}
    at=$((at + 1))
    rss=$(/usr/bin/time -f %M "$pavex" -q -I "${inputs[$i]}" 'X-Needle: 4242' 2>&1 >/dev/null | tail -n 1)
    awk -v n="$count" -v name="${names[$i]}" -v a="$alone" -v s="$search" -v kb="$rss" \
      'BEGIN {
        if (a > 0) printf "| %d | %s | %.3f | %.3f | %.2f | %.1f |\n", n, name, a, s, s / a, kb / 1024
        else printf "| %d | %s | | %.3f | | %.1f |\n", n, name, s, kb / 1024
      }'
  done
}
[ -n "${PAVEX_BENCH_CASES:-}" ] || compressed_cases
