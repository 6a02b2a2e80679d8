#!/usr/bin/env bash
# Builds the Release binary and the Debian package build/torvane-web_VERSION_ARCH.deb.
# Run as root on Debian 12 (installs the build packages like the other scripts).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
export CCACHE_NOHASHDIR=1 CCACHE_BASEDIR="$PWD"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DTORVANE_SANITIZE=OFF -DTORVANE_TESTS=OFF >/dev/null
ninja -C build torvane-web
(cd build && cpack -G DEB >/dev/null)
ls -1 "$PWD"/build/torvane-web_*.deb | tail -n 1
