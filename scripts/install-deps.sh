#!/usr/bin/env bash
# Installs, from Debian's packages, everything qav needs to build and test.
# Idempotent: does nothing when every package is already present.
set -euo pipefail

packages=(
  cmake ninja-build g++ make pkg-config
  zlib1g-dev
  libantlr4-runtime-dev antlr4
  libcli11-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  ccache
  # Benchmarks only: bench_large_graph measures qav beside SQLite on the same
  # data; the library and the tests never link it.
  libsqlite3-dev
  # The fuzz targets: clang with its sanitizer and libFuzzer runtimes.
  clang libclang-rt-dev
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "Installing: ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  SUDO="sudo"
fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
