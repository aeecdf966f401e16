#!/bin/sh
# Runs every stage of `make test` in turn, even after one fails, and ends
# with a line per stage and one line over all of them:
#
#   scripts/run-tests.sh MAKE
#
# MAKE is the make command to run each stage's target with. A stage's count
# comes from its own report: ctest's and pytest's summaries, one per fuzz
# target, one per check of the types stage, one for the package check.
set -u

if [ $# -lt 1 ]; then
  echo "usage: $0 MAKE" >&2
  exit 2
fi
make=$1
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
trap 'exit 130' INT TERM

total_passed=0
total_failed=0
lines=""

# count STAGE LOG RC: prints "PASSED FAILED" for the stage's log.
count() {
  stage=$1 log=$2 rc=$3
  case $stage in
    test-cpp)
      # "100% tests passed, 0 tests failed out of 367"
      set -- $(sed -n 's/.*tests passed, \([0-9]*\) tests\{0,1\} failed out of \([0-9]*\).*/\1 \2/p' "$log" | tail -n 1)
      if [ $# -eq 2 ]; then echo "$(($2 - $1)) $1"; return; fi ;;
    fuzz-smoke)
      ok=$(grep -c ': .* executions, ok$' "$log")
      bad=$(grep -c ': .* FAILED$' "$log")
      if [ $((ok + bad)) -gt 0 ]; then echo "$ok $bad"; return; fi ;;
    test-types)
      # stubtest, then mypy over each checked tree: one check each.
      ok=$(grep -cE '^(Success: no issues found|stubtest: passed)' "$log")
      bad=$(grep -cE '^Found [0-9]+ errors? in|^error: ' "$log")
      if [ $((ok + bad)) -gt 0 ]; then echo "$ok $bad"; return; fi ;;
    test-python)
      # "3 failed, 580 passed, 2 skipped in 22.00s"
      last=$(grep -E '[0-9]+ (passed|failed)' "$log" | tail -n 1)
      p=$(echo "$last" | sed -n 's/.*\b\([0-9][0-9]*\) passed.*/\1/p')
      f=$(echo "$last" | sed -n 's/.*\b\([0-9][0-9]*\) failed.*/\1/p')
      e=$(echo "$last" | sed -n 's/.*\b\([0-9][0-9]*\) errors\{0,1\}.*/\1/p')
      if [ -n "$last" ]; then echo "${p:-0} $((${f:-0} + ${e:-0}))"; return; fi ;;
  esac
  # A stage without a count of its own is one check.
  if [ "$rc" -eq 0 ]; then echo "1 0"; else echo "0 1"; fi
}

for stage in test-cpp fuzz-smoke test-types test-package test-python; do
  log="$logs/$stage.log"
  echo "=== $stage"
  $make --no-print-directory "$stage" >"$log" 2>&1
  rc=$?
  cat "$log"
  set -- $(count "$stage" "$log" "$rc")
  passed=$1 failed=$2
  # A stage that failed without a failing count (a build error, a crash)
  # still counts as a failure.
  if [ "$rc" -ne 0 ] && [ "$failed" -eq 0 ]; then failed=1; fi
  total_passed=$((total_passed + passed))
  total_failed=$((total_failed + failed))
  if [ "$rc" -eq 0 ]; then verdict=ok; else verdict=FAILED; fi
  lines="$lines$(printf '%-13s %-6s %6d passed, %d failed' "$stage" "$verdict" "$passed" "$failed")\n"
done

printf '\n'
printf "$lines"
echo "$total_passed passed, $total_failed failed"
[ "$total_failed" -eq 0 ]
