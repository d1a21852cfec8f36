#!/usr/bin/env bash
# Runs pavex over every capture file of a corpus folder with several option
# sets and checks each run: no sanitizer report, no crash, no hang, and
# either status 0 or status 255 with one of the failures a damaged or
# foreign capture file may cause:
#   - libpcap cannot open it: its text in perror form, nothing on stdout;
#   - a read error in the loop: "pcap loop: " and libpcap's text;
#   - a link type pavex does not decode: "fatal: unsupported interface type N".
#
# usage: corpus_sweep.sh --all|--distinct <pavex> <corpus folder>
# Exits 77 (skipped) when the folder does not exist.
set -uo pipefail

# --all, for the normal build, where runs are cheap: each option set alone.
all_option_sets=("" "-x" "-W byline" "-X 00" "-i -w get" "-A 2 -O out.pcap")
# --distinct, for the sanitizer build, where each run is slow: three sets
# that together reach the code the six above reach, and no two of which walk
# the same paths. Each way of matching once (none, a byte string, a regular
# expression), each payload layout once (by line, hex dump, normal):
#   - no expression: every packet decoded, laid out by line, written with -O;
#   - -X 00: the byte search, hex dumps of the many payloads holding a zero
#     byte, and the -A window after each;
#   - -i -w get: the regular expression, case-blind, as a word, behind the
#     search for its required literal, in the normal layout.
distinct_option_sets=("-W byline -O out.pcap" "-x -X 00 -A 2" "-i -w get")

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

# Checks the run whose status, stdout and stderr are given; prints what is
# wrong with it, or nothing.
problem_of() {
  local status=$1 out=$2 err=$3
  if [[ $err == *Sanitizer* || $err == *"runtime error:"* ]]; then
    echo "sanitizer report"
  elif ((status == 124 || status == 137)); then
    echo "hang (timed out)"
  elif ((status == 0)); then
    [[ -z $err ]] || echo "status 0 with a message"
  elif ((status != 255)); then
    echo "status $status"
  elif [[ $err == *$'\n'* || -z $err ]]; then
    echo "status 255 without a one-line message"
  elif [[ $err == "pcap loop: "* || $err =~ ^fatal:\ unsupported\ interface\ type\ [0-9]+$ ]]; then
    [[ $out == "input: "* ]] || echo "status 255 without the input banner"
  elif [[ $err == *": "* && -z $out ]]; then
    : # libpcap could not open the file
  else
    echo "status 255 with an undocumented message"
  fi
}

if [[ ${1:-} == --one ]]; then
  # Every option set of the mode on one file; prints a line for each run that
  # is wrong.
  choose_option_sets "$2"
  pavex=$3 file=$4
  work=$(mktemp -d) || exit 1
  chmod 777 "$work" # the -O file is created after the drop to "nobody"
  cd "$work" || exit 1
  for options in "${option_sets[@]}"; do
    # shellcheck disable=SC2086 # the option set is split into words on purpose
    timeout -k 5 60 "$pavex" $options -I "$file" >out.txt 2>err.txt </dev/null
    status=$?
    out=$(head -c 7 out.txt)
    err=$(<err.txt)
    problem=$(problem_of "$status" "$out" "$err")
    if [[ -n $problem ]]; then
      printf 'FAIL %s [%s]: %s\n' "$file" "$options" "$problem"
      printf '%s\n' "${err:0:2000}" | sed 's/^/    /'
    fi
  done
  cd / && rm -rf "$work"
  exit 0
fi

mode=${1:-}
choose_option_sets "$mode"
pavex=${2:?usage: corpus_sweep.sh --all|--distinct <pavex> <corpus folder>}
corpus=${3:?usage: corpus_sweep.sh --all|--distinct <pavex> <corpus folder>}
if [[ ! -d $corpus ]]; then
  echo "corpus sweep skipped: no capture corpus at $corpus"
  exit 77
fi
pavex=$(realpath "$pavex")
export TZ=UTC

start=$(date +%s)
mapfile -t files < <(find "$corpus" -type f \( -name '*.pcap' -o -name '*.pcapng' \) | sort)
if ((${#files[@]} == 0)); then
  echo "corpus sweep skipped: no capture files in $corpus"
  exit 77
fi
report=$(mktemp)
trap 'rm -f "$report"' EXIT
printf '%s\0' "${files[@]}" | xargs -0 -n 1 -P 2 "$0" --one "$mode" "$pavex" | tee "$report"
runs=$((${#files[@]} * ${#option_sets[@]}))
echo "corpus sweep: ${#files[@]} files, $runs runs, $(($(date +%s) - start)) s"
failed=$(grep -c '^FAIL' "$report")
if ((failed != 0)); then
  echo "corpus sweep: $failed runs went wrong"
  exit 1
fi
echo "corpus sweep: every run ended with status 0 or a documented failure"
