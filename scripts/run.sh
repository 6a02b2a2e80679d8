#!/usr/bin/env bash
# Installs what is needed, builds the server in Release and starts it.
# Run as root: the server listens on ports 80 and 443 and reads /home/root/torvane.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DTORVANE_SANITIZE=OFF -DTORVANE_TESTS=OFF
ninja -C build torvane-web
exec build/torvane-web
