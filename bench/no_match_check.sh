#!/usr/bin/env bash
# Runs a benchmark program with a filter that matches none of its
# benchmarks, once measuring and once listing, and checks that each ends
# with status 1 after the library's message: a script cannot pass on a run
# that measured nothing. The given lines (a program's own checks, which run
# whatever the filter) must still be printed when it is not listing.
#   no_match_check.sh <program> [<line>...]
set -uo pipefail
program=$1
shift

out=$(mktemp)
err=$(mktemp)
trap 'rm -f "$out" "$err"' EXIT
failed=0
for listing in false true; do
  # The format is given so that the caller's BENCHMARK_FORMAT changes nothing.
  "$program" --benchmark_filter='^no such benchmark$' --benchmark_list_tests=$listing \
    --benchmark_format=console > "$out" 2> "$err"
  rc=$?
  problems=()
  ((rc == 1)) || problems+=("it exited with status $rc, not 1")
  grep -q '^Failed to match any benchmarks' "$err" || problems+=("no 'Failed to match any benchmarks' line")
  if [ "$listing" = false ]; then
    for line in "$@"; do
      grep -qxF -- "$line" "$out" || problems+=("no line '$line'")
    done
  fi
  if ((${#problems[@]})); then
    echo "FAILED: $(basename "$program") with a filter that matches nothing, --benchmark_list_tests=$listing:"
    printf '  %s\n' "${problems[@]}"
    echo "--- its output:"
    cat "$out" "$err"
    failed=1
  else
    echo "passed: --benchmark_list_tests=$listing ends with status 1"
  fi
done
exit $failed
