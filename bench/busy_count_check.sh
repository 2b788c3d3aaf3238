#!/usr/bin/env bash
# Runs bench-cblas-reference's busy section on one and on two of the CPUs
# this process may use (one only, when two would be all of them and so the
# machine's core count too), with an OpenMP thread count unlike either, and
# checks that the heading's count, in the singular or the plural, and the
# children it starts are that CPU count, and that none is left once it ends.
#   busy_count_check.sh <bench-cblas-reference>
set -uo pipefail
bench=$1

if ! command -v taskset >/dev/null; then
  echo "skipped: no taskset"
  exit 0
fi
cpus=()
IFS=, read -ra ranges < <(sed -n 's/^Cpus_allowed_list:[[:space:]]*//p' /proc/self/status)
for range in "${ranges[@]}"; do
  for ((c = ${range%-*}; c <= ${range#*-} && ${#cpus[@]} < 3; c++)); do cpus+=("$c"); done
done
case ${#cpus[@]} in
  1) echo "skipped: this process may run on one CPU only"; exit 0 ;;
  2) counts=(1) ;;
  *) counts=(1 2) ;;
esac

out=$(mktemp)
trap 'rm -f "$out"' EXIT
for want in "${counts[@]}"; do
  list=$(IFS=,; echo "${cpus[*]:0:want}")
  # The format and repetitions are given so that the caller's BENCHMARK_*
  # variables change nothing.
  OMP_NUM_THREADS=3 taskset -c "$list" "$bench" --benchmark_filter='^busy/cblas_gemm<float>/NN/64$' \
    --benchmark_min_time=0.3 --benchmark_repetitions=1 --benchmark_format=console > "$out" 2>&1 &
  pid=$!
  # Each run starts its own children; the last run's live for at least the
  # min_time of the bench's CPU time, so a poll this often sees them all.
  most=0
  unset seen
  declare -A seen
  while kill -0 "$pid" 2>/dev/null; do
    mapfile -t now < <(grep -lsx "PPid:[[:space:]]*$pid" /proc/[0-9]*/status)
    ((${#now[@]} > most)) && most=${#now[@]}
    for status in "${now[@]}"; do seen[${status%/status}]=1; done
    sleep 0.05
  done
  wait "$pid"
  rc=$?

  problems=()
  ((rc == 0)) || problems+=("it exited with status $rc")
  noun=process
  ((want == 1)) || noun=processes
  heading="Busy machine: $want busy-looping child $noun; "
  [ "$(grep -c "^Busy machine: " "$out")" -eq 1 ] && grep -q "^$heading" "$out" \
    || problems+=("no single heading starting '$heading'")
  ((most == want)) || problems+=("at most $most busy children seen at once, not $want")
  for child in "${!seen[@]}"; do
    [ -e "$child" ] && problems+=("child ${child#/proc/} still there after it ended")
  done
  if ((${#problems[@]})); then
    echo "FAILED: bench-cblas-reference on CPU(s) $list, OMP_NUM_THREADS=3:"
    printf '  %s\n' "${problems[@]}"
    echo "--- its output:"
    cat "$out"
    exit 1
  fi
  echo "passed: $want busy child $noun on CPU(s) $list, as the heading says"
done
