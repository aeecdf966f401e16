#!/bin/sh
# Installs everything the build, tests, demo and benchmarks need (Debian).
# Idempotent: when every package is present it only runs dpkg-query.
set -eu

PACKAGES="cmake make g++ python3 python3-dev python3-pytest libasio-dev \
nlohmann-json3-dev libgtest-dev libgmock-dev libbenchmark-dev clang \
libclang-rt-14-dev python3-thrift thrift-compiler libthrift-dev libssl-dev \
libboost-dev pkg-config libevent-dev python3-setuptools python3-wheel \
python3-pip python3-build python3-venv python3-mypy python3-matplotlib openssl \
python3-uvloop"

missing=""
for p in $PACKAGES; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing="$missing $p"
  fi
done

if [ -n "$missing" ]; then
  echo "setup: installing$missing"
  SUDO=""
  if [ "$(id -u)" != 0 ]; then SUDO=sudo; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  # shellcheck disable=SC2086
  $SUDO apt-get install -y -qq --no-install-recommends $missing
fi
