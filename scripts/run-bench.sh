#!/bin/sh
# Runs the benchmarks against a build made with -DKORVANE_BENCH=ON.
#
#   scripts/run-bench.sh BUILD_DIR [SECTION...]
#
# Without SECTION arguments every section runs, in the order of SECTIONS.
# A section is a shell function named section_NAME that takes the build
# directory; to add one, define the function and append NAME to SECTIONS.
# Sections that report figures write them to "$figures/NAME.json"; at the
# end scripts/plot-bench.py merges those into BENCH_OUT/bench.json (default
# bench/results, the committed figures) and draws BENCH_OUT/bench.png.
# The script exits non-zero if any section failed.
set -u

if [ $# -lt 1 ]; then
  echo "usage: $0 BUILD_DIR [SECTION...]" >&2
  exit 2
fi
build=$1
shift
# The repository root, for sections that run scripts from it.
root=$(cd "$(dirname "$0")/.." && pwd)
export root
figures=$(mktemp -d)
trap 'rm -rf "$figures"' EXIT
out=${BENCH_OUT:-$root/bench/results}

SECTIONS="parser protocols values"

# IDL parse throughput (lexer and parser) on a generated 2 MB document, as
# text (parse) and as a file with checks and name resolution (parse_file).
section_parser() {
  "$1/bench/bench_parser" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true ${BENCH_ARGS:-}
}

# Binary and Compact write/read of one record, korvane against Apache
# Thrift's C++ library; ends with the speed ratios.
# BENCH_ARGS passes extra Google Benchmark flags (e.g. --benchmark_min_time=2).
section_protocols() {
  "$1/bench/bench_protocols" --benchmark_repetitions=7 \
    --benchmark_out="$figures/protocols.json" --benchmark_out_format=json ${BENCH_ARGS:-}
}

# Python serialisation: korvane's three protocols against Apache Thrift's
# Python library, pure and accelerated; then peak memory of 50 MB decodes
# (bench/values_bench.py). VALUES_BENCH_ARGS: --quick.
section_values() {
  PYTHONPATH="$1" "${PYTHON:-/usr/bin/python3}" "$root/bench/values_bench.py" --json "$figures/values.json" \
    ${VALUES_BENCH_ARGS:-}
}

# --- client: calls per second of korvane's ThriftClient next to Apache
# Thrift's accelerated Python client, against Apache Thrift's C++ server
# (bench/client_bench.py). CLIENT_BENCH_ARGS: --quick, --threaded-server.
section_client() {
  PYTHONPATH="$1" "${PYTHON:-/usr/bin/python3}" "$root/bench/client_bench.py" "$1/bench/bench_client_server" \
    --json "$figures/client.json" ${CLIENT_BENCH_ARGS:-}
}
SECTIONS="$SECTIONS client"

# --- async_client: calls per second of korvane's AsyncThriftClient with 1, 16
# and 256 calls in flight on one connection, next to Apache Thrift's blocking
# Python client on 1, 4 and 16 threads and korvane's blocking client, against
# Apache Thrift's C++ server and korvane's (bench/async_client_bench.py).
# ASYNC_CLIENT_BENCH_ARGS: --quick.
section_async_client() {
  PYTHONPATH="$1" "${PYTHON:-/usr/bin/python3}" "$root/bench/async_client_bench.py" "$1" \
    --json "$figures/async_client.json" ${ASYNC_CLIENT_BENCH_ARGS:-}
}
SECTIONS="$SECTIONS async_client"

# --- server: calls per second and server CPU per call of korvane's
# ThriftServer (plain and async def handlers) next to Apache Thrift's Python
# servers and its C++ TThreadedServer, loaded by Apache Thrift's C++ client
# (bench/server_bench.py), in Binary and then all but the async def and
# multi-process servers again in the standard Compact protocol; then one
# server process against two on one port (korvane.serve_processes), with
# the load client's own CPU per call beside the server's.
# SERVER_BENCH_ARGS: --quick, --seconds S, --repeats R, --workers N,M
# (default 1,2), --only SERVER,..., --protocols binary,compact.
section_server() {
  PYTHONPATH="$1" "${PYTHON:-/usr/bin/python3}" "$root/bench/server_bench.py" "$1" --json "$figures/server.json" \
    ${SERVER_BENCH_ARGS:-}
}
SECTIONS="$SECTIONS server"

# --- tls: calls per CPU second over TLS, ping and a 1 KB echo on 1 and 4
# connections: korvane's server next to Apache Thrift's Python
# TSSLServerSocket server, korvane's client next to its TSSLSocket client,
# and korvane with and without TLS (bench/tls_bench.py). TLS_BENCH_ARGS:
# --quick, --seconds S.
section_tls() {
  PYTHONPATH="$1" "${PYTHON:-/usr/bin/python3}" "$root/bench/tls_bench.py" --json "$figures/tls.json" \
    ${TLS_BENCH_ARGS:-}
}
SECTIONS="$SECTIONS tls"

selected=${*:-$SECTIONS}
status=0
for section in $selected; do
  case " $SECTIONS " in
    *" $section "*) ;;
    *) echo "run-bench: unknown section '$section' (known: $SECTIONS)" >&2; status=1; continue ;;
  esac
  echo "== $section"
  if ! "section_$section" "$build"; then
    echo "run-bench: section $section failed" >&2
    status=1
  fi
  echo
done

# The figures of the sections that ran (a failed section may have written none).
set -- "$figures"/*.json
if [ -e "$1" ]; then
  if ! "${PYTHON:-/usr/bin/python3}" "$root/scripts/plot-bench.py" "$out" "$@"; then
    echo "run-bench: plotting the figures failed" >&2
    status=1
  fi
fi
exit $status
