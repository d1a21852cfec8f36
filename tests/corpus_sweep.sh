#!/usr/bin/env bash
# Runs pavex over every capture file of a corpus folder with several option
# sets and checks each run: no sanitizer report, no crash, no hang, and
# either status 0 or status 255 with one of the failures a damaged or
# foreign capture file may cause (see support/sweep_walker.cc, which starts
# and checks the runs).
#
# usage: corpus_sweep.sh --all|--distinct <walker> <pavex> <corpus folder> [K/N]
# <walker> is the built pavex_sweep_walker. With K/N, only the K-th of N
# shards of the files (every N-th file from the K-th of the sorted list),
# walked by one walker at a time: ctest runs the shards as tests of their own
# beside the others. Exits 77 (skipped) when the folder does not exist.
set -uo pipefail

# --all, for the normal build, where runs are cheap: each option set alone,
# and the IPv6 and VLAN decoding.
all_option_sets=("" "-x" "-W byline" "-X 00" "-i -w get" "-A 2 -O out.pcap"
  "--ipv6 --vlan -W byline")
# --distinct, for the sanitizer build, where each run is slow: three sets
# that together reach the code the seven above reach but for the Vectorscan
# scan (see the last), and no two of which walk the same paths. Each way of
# matching once (none, a byte string, a regular expression), each payload
# layout once (by line, hex dump, normal):
#   - no expression: every packet decoded, IPv6 and tagged frames too, laid
#     out by line, written with -O;
#   - -X 00: the byte search, hex dumps of the many payloads holding a zero
#     byte, and the -A window after each;
#   - -i get: the regular expression, case-blind, behind the search for its
#     required literal, in the normal layout. A plain word, so no Vectorscan
#     database is compiled: under the sanitizers that compile takes longer
#     than the rest of the run, and what pavex does around the scan is the
#     prefilter's differential test's and fuzz target's to walk.
distinct_option_sets=("--ipv6 --vlan -W byline -O out.pcap" "-x -X 00 -A 2" "-i get")

# The option sets of a mode (--all or --distinct), into the array option_sets.
choose_option_sets() {
  case $1 in
    --all) option_sets=("${all_option_sets[@]}") ;;
    --distinct) option_sets=("${distinct_option_sets[@]}") ;;
    *)
      echo "$usage" >&2
      exit 2
      ;;
  esac
}

usage="usage: corpus_sweep.sh --all|--distinct <walker> <pavex> <corpus folder> [K/N]"
mode=${1:-}
choose_option_sets "$mode"
walker=${2:?$usage}
pavex=${3:?$usage}
corpus=${4:?$usage}
shard=${5:-1/1}
if [[ ! $shard =~ ^([1-9][0-9]*)/([1-9][0-9]*)$ ]] || ((BASH_REMATCH[1] > BASH_REMATCH[2])); then
  echo "$usage" >&2
  exit 2
fi
shard_index=$((BASH_REMATCH[1] - 1))
shard_count=${BASH_REMATCH[2]}
if [[ ! -d $corpus ]]; then
  echo "corpus sweep skipped: no capture corpus at $corpus (configure with -DPAVEX_CORPUS_DIR= to name one)"
  exit 77
fi
walker=$(realpath "$walker")
pavex=$(realpath "$pavex")
export TZ=UTC

start=$(date +%s)
mapfile -t all_files < <(find "$corpus" -type f \( -name '*.pcap' -o -name '*.pcapng' \) | sort)
if ((${#all_files[@]} == 0)); then
  echo "corpus sweep skipped: no capture files in $corpus"
  exit 77
fi
files=()
for ((i = shard_index; i < ${#all_files[@]}; i += shard_count)); do
  files+=("${all_files[$i]}")
done
report=$(mktemp)
trap 'rm -f "$report"' EXIT
# The whole corpus: two walkers at a time, eight files each. A shard: one
# walker at a time, which ctest counts as one processor. A walker that could
# not start or did not finish fails the sweep: its files went unchecked.
walkers=2
((shard_count > 1)) && walkers=1
if ! printf '%s\0' "${files[@]}" |
  xargs -0 -n 8 -P "$walkers" "$walker" "$pavex" "${option_sets[@]}" -- | tee "$report"; then
  echo "corpus sweep: a walker over the files failed"
  exit 1
fi
runs=$((${#files[@]} * ${#option_sets[@]}))
echo "corpus sweep: shard $shard of ${#all_files[@]} files: ${#files[@]} files, $runs runs, $(($(date +%s) - start)) s"
failed=$(grep -c '^FAIL' "$report")
if ((failed != 0)); then
  echo "corpus sweep: $failed runs went wrong"
  exit 1
fi
echo "corpus sweep: every run ended with status 0 or a documented failure"
