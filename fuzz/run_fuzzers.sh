#!/usr/bin/env bash
# Fuzzes every target (or the ones named) for SECONDS each from a copy of its
# committed corpus, with its regression inputs, in a libFuzzer tree
# (-DTAZ_FUZZ=ON), one target at a time:
#   fuzz/run_fuzzers.sh BUILD_FUZZ_DIR SECONDS [target ...]
# e.g. fuzz/run_fuzzers.sh build-fuzz 30 message_format pipe_request
# The targets that start threads for every input run without libFuzzer's leak
# check (see README.md); each grown corpus is then replayed once with it. Ends
# with status 1 when any target found something; its findings (crash-*,
# leak-*, timeout-*, oom-*) and log stay in the folder named at the end.
set -uo pipefail

if [ $# -lt 2 ]; then
  echo "usage: $0 BUILD_FUZZ_DIR SECONDS [target ...]" >&2
  exit 2
fi
build=$(cd "$1" && pwd) || exit 2
seconds=$2
shift 2
fuzz=$(cd "$(dirname "$0")" && pwd)

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for source in "$fuzz"/*_fuzz.cpp; do
    name=$(basename "$source" .cpp)
    targets+=("${name%_fuzz}")
  done
fi

# The road targets and the bridge's stream start threads on every input.
threaded=" hub_connection pipe_request manual_hubs usbip_stream "

work=$(mktemp -d /tmp/taz-fuzz.XXXXXX)
failed=()
for target in "${targets[@]}"; do
  program="$build/fuzz/${target}_fuzz"
  if [ ! -x "$program" ]; then
    echo "$target: no program $program" >&2
    failed+=("$target")
    continue
  fi
  corpus="$work/$target/corpus"
  mkdir -p "$corpus"
  [ -d "$fuzz/corpus/$target" ] && cp -r "$fuzz/corpus/$target/." "$corpus/"
  inputs=("$corpus")
  [ -d "$fuzz/regressions/$target" ] && inputs+=("$fuzz/regressions/$target")
  options=(-max_total_time="$seconds" -artifact_prefix="$work/$target/" -print_final_stats=1)
  case "$threaded" in *" $target "*) options+=(-detect_leaks=0) ;; esac
  log="$work/$target/log"
  if (cd "$work/$target" && "$program" "${options[@]}" "${inputs[@]}") >"$log" 2>&1 &&
     (cd "$work/$target" && "$program" -runs=0 "${inputs[@]}") >>"$log" 2>&1; then
    stats=$(grep -E '^stat::(number_of_executed_units|peak_rss_mb):' "$log" | awk '{print $2}' | paste -sd' ')
    cov=$(grep -oE 'cov: [0-9]+ ft: [0-9]+' "$log" | tail -1)
    echo "$target: no finding in ${seconds} s (executions, peak RSS MiB: $stats; $cov)"
  else
    echo "$target: FINDING, see $log" >&2
    ls "$work/$target" | grep -E '^(crash|leak|timeout|oom|slow-unit)-' >&2
    failed+=("$target")
  fi
done

if [ ${#failed[@]} -ne 0 ]; then
  echo "findings in: ${failed[*]} (kept in $work)" >&2
  exit 1
fi
rm -rf "$work"
