#!/usr/bin/env bash
# Runs pavex over every capture file of a corpus folder with several option
# sets and checks each run: no sanitizer report, no crash, no hang, and
# either status 0 or status 255 with one of the failures a damaged or
# foreign capture file may cause:
#   - libpcap cannot open it: its text in perror form, nothing on stdout;
#   - a read error in the loop: "pcap loop: " and libpcap's text;
#   - a link type pavex does not decode: "fatal: unsupported interface type N".
#
# usage: corpus_sweep.sh --all|--distinct <pavex> <corpus folder> [K/N]
# With K/N, only the K-th of N shards of the files (every N-th file from the
# K-th of the sorted list), walked by one shell: ctest runs the shards as
# tests of their own beside the others. Exits 77 (skipped) when the folder
# does not exist.
set -uo pipefail

# --all, for the normal build, where runs are cheap: each option set alone,
# and the IPv6 and VLAN decoding.
all_option_sets=("" "-x" "-W byline" "-X 00" "-i -w get" "-A 2 -O out.pcap"
  "--ipv6 --vlan -W byline")
# --distinct, for the sanitizer build, where each run is slow: three sets
# that together reach the code the six above reach but for the Vectorscan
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
      echo "usage: corpus_sweep.sh --all|--distinct <pavex> <corpus folder>" >&2
      exit 2
      ;;
  esac
}

# Checks the run whose status, stdout (its first bytes) and stderr are given;
# sets problem to what is wrong with it, or to nothing. A function that sets
# a variable, not one whose output is captured: a subshell per run would cost
# more than many of the runs themselves.
check_run() {
  local status=$1 out=$2 err=$3
  problem=
  if [[ $err == *Sanitizer* || $err == *"runtime error:"* ]]; then
    problem="sanitizer report"
  elif ((status == 0)); then
    [[ -z $err ]] || problem="status 0 with a message"
  elif ((status != 255)); then
    problem="status $status"
  elif [[ $err == *$'\n'* || -z $err ]]; then
    problem="status 255 without a one-line message"
  elif [[ $err == "pcap loop: "* || $err =~ ^fatal:\ unsupported\ interface\ type\ [0-9]+$ ]]; then
    [[ $out == "input: "* ]] || problem="status 255 without the input banner"
  elif [[ $err == *": "* && -z $out ]]; then
    : # libpcap could not open the file
  else
    problem="status 255 with an undocumented message"
  fi
}

# Seconds a run may take before it counts as a hang; every run of the corpus
# takes well under one, even under the sanitizers on a busy machine.
run_limit=60

if [[ ${1:-} == --one ]]; then
  # Every option set of the mode on each file given; prints a line for each
  # run that is wrong. One shell walks several files and reads and checks
  # each run without starting any other program: at a few milliseconds a
  # run, the programs around it would cost more than pavex itself.
  #
  # Hangs: pavex runs as a background job, and a watcher that wakes every
  # two seconds sends this shell SIGUSR1 once the current run has gone on
  # for run_limit seconds, which ends the wait for it.
  choose_option_sets "$2"
  pavex=$3
  shift 3
  work=$(mktemp -d) || exit 1
  chmod 777 "$work" # the -O file is created after the drop to "nobody"
  cd "$work" || exit 1
  timed_out=0
  trap 'timed_out=1' USR1
  printf '%s\n' "$EPOCHSECONDS" >started
  shell=$$
  while sleep 2; do
    read -r since <started || continue
    ((EPOCHSECONDS - since > run_limit)) && kill -USR1 "$shell"
  done >/dev/null 2>&1 &
  watcher=$!
  # The leak check at the end of a sanitizer run takes longer than the rest
  # of it. Leaks come from start-up and from reading and decoding the
  # capture, which every option set does alike (the per-packet path does not
  # allocate): the first option set checks them for every file.
  leak_check=${ASAN_OPTIONS:-}
  no_leak_check=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0
  for file in "$@"; do
    for i in "${!option_sets[@]}"; do
      options=${option_sets[$i]}
      asan_options=$no_leak_check
      ((i == 0)) && asan_options=$leak_check
      printf '%s\n' "$EPOCHSECONDS" >started
      timed_out=0
      # shellcheck disable=SC2086 # the option set is split into words on purpose
      ASAN_OPTIONS=$asan_options "$pavex" $options -I "$file" >out.txt 2>err.txt </dev/null &
      child=$!
      wait "$child"
      status=$?
      out='' err=''
      if ((timed_out)); then
        kill -KILL "$child" 2>/dev/null
        wait "$child" 2>/dev/null
        problem="hang (no end after $run_limit s)"
      else
        read -r -N 7 out <out.txt
        err=$(<err.txt)
        check_run "$status" "$out" "$err"
      fi
      if [[ -n $problem ]]; then
        printf 'FAIL %s [%s]: %s\n' "$file" "$options" "$problem"
        printf '%s\n' "${err:0:2000}" | sed 's/^/    /'
      fi
    done
  done
  kill "$watcher" 2>/dev/null
  cd / && rm -rf "$work"
  exit 0
fi

usage="usage: corpus_sweep.sh --all|--distinct <pavex> <corpus folder> [K/N]"
mode=${1:-}
choose_option_sets "$mode"
pavex=${2:?$usage}
corpus=${3:?$usage}
shard=${4:-1/1}
if [[ ! $shard =~ ^([1-9][0-9]*)/([1-9][0-9]*)$ ]] || ((BASH_REMATCH[1] > BASH_REMATCH[2])); then
  echo "$usage" >&2
  exit 2
fi
shard_index=$((BASH_REMATCH[1] - 1))
shard_count=${BASH_REMATCH[2]}
if [[ ! -d $corpus ]]; then
  echo "corpus sweep skipped: no capture corpus at $corpus"
  exit 77
fi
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
# walker, which ctest counts as one processor. A walker that could not start
# or did not finish fails the sweep: its files went unchecked.
walkers=2
((shard_count > 1)) && walkers=1
if ! printf '%s\0' "${files[@]}" | xargs -0 -n 8 -P "$walkers" "$0" --one "$mode" "$pavex" |
  tee "$report"; then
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
