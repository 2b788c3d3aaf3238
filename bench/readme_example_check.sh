#!/usr/bin/env bash
# Lists the benchmarks that the README's short bench-cblas-reference run
# names (its own command line, with --benchmark_list_tests=true added) and
# checks that they are exactly the given names, no more.
#   readme_example_check.sh <bench-cblas-reference> <README.md> <name>...
set -uo pipefail
bench=$1
readme=$2
shift 2

prefix='build/bench/bench-cblas-reference '
mapfile -t lines < <(grep -- "^$prefix" "$readme")
if ((${#lines[@]} != 1)); then
  echo "FAILED: ${#lines[@]} lines of $readme start a bench-cblas-reference run, not 1"
  exit 1
fi
# xargs splits the rest as the shell would for plain quoted words, and runs
# nothing of it.
mapfile -t args < <(printf '%s\n' "${lines[0]#"$prefix"}" | xargs printf '%s\n')
listed=$("$bench" "${args[@]}" --benchmark_list_tests=true --benchmark_format=console 2>&1)
rc=$?
want=$(printf '%s\n' "$@" | sort)
got=$(printf '%s\n' "$listed" | sort)
if ((rc != 0)) || [ "$got" != "$want" ]; then
  echo "FAILED: the README's run (${lines[0]}) lists, with status $rc:"
  printf '%s\n' "$listed" | sed 's/^/  /'
  echo "not exactly:"
  printf '  %s\n' "$@"
  exit 1
fi
echo "passed: the README's run names exactly $# benchmarks: $*"
