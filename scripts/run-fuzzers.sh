#!/bin/sh
# Runs every libFuzzer target (fuzz_*) found in a build directory, one after
# the other, each for the given number of seconds or, with a third argument,
# for that many executions.
#
#   scripts/run-fuzzers.sh BUILD_DIR SECONDS [RUNS]
#
# Target fuzz_NAME keeps its corpus in BUILD_DIR/corpus-NAME, seeded from
# fuzz/seeds/NAME/, which must not be empty; crash inputs are written to
# BUILD_DIR.
# Prints the executions per target and exits non-zero if any target failed.
set -u

if [ $# -lt 2 ]; then
  echo "usage: $0 BUILD_DIR SECONDS [RUNS]" >&2
  exit 2
fi
build=$1
seconds=$2
runs=${3:-}
root=$(cd "$(dirname "$0")/.." && pwd)

targets=$(find "$build" -maxdepth 1 -type f -name 'fuzz_*' -perm -u+x | sort)
if [ -z "$targets" ]; then
  echo "run-fuzzers: no fuzz_* executables in $build" >&2
  exit 2
fi

status=0
summary=""
for target in $targets; do
  exe=$(basename "$target")
  name=${exe#fuzz_}
  corpus="$build/corpus-$name"
  mkdir -p "$corpus"
  # A target without seeds starts blind: that is a failure, not a default.
  if ! ls "$root/fuzz/seeds/$name"/* >/dev/null 2>&1; then
    echo "== $exe: no seeds in fuzz/seeds/$name"
    status=1
    summary="$summary$exe: no seeds, FAILED\n"
    continue
  fi
  cp -n "$root/fuzz/seeds/$name"/* "$corpus"/ 2>/dev/null || true
  if [ -n "$runs" ]; then
    limit="-runs=$runs"
  else
    limit="-max_total_time=$seconds"
  fi
  log="$build/fuzz-$name.log"
  echo "== $exe ($limit)"
  "$target" "$corpus" $limit -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$build/" >"$log" 2>&1
  rc=$?
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  [ -n "$execs" ] || execs=$(sed -n 's/^Done \([0-9]*\) runs.*/\1/p' "$log" | tail -n 1)
  [ -n "$execs" ] || execs="?"
  if [ $rc -ne 0 ]; then
    status=1
    echo "   FAILED (exit $rc), log: $log"
    grep -E 'ERROR|SUMMARY|fuzz property|Test unit written' "$log" | head -n 10 | sed 's/^/   /'
    summary="$summary$exe: $execs executions, FAILED\n"
  else
    summary="$summary$exe: $execs executions, ok\n"
  fi
done

printf '\nexecutions per target:\n'
printf "$summary"
exit $status
