#!/usr/bin/env bash
# Installs every Debian package the project needs to build, test and run.
set -euo pipefail
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update
$SUDO apt-get install -y --no-install-recommends \
  build-essential g++ cmake ninja-build pkg-config git ca-certificates netbase \
  liblua5.1-0-dev libsqlite3-dev libbz2-dev libssl-dev openssl \
  nlohmann-json3-dev liburiparser-dev libjemalloc-dev \
  libgtest-dev libgmock-dev libbenchmark-dev \
  python3 xdg-utils nginx
