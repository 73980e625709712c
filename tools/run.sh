#!/usr/bin/env bash
# Builds the program (the normal build) and runs it in the repository root,
# where its scripts/ and cache/data/ directories are.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$(nproc)" --target tarnwick
exec build/tarnwick
