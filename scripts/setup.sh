#!/usr/bin/env bash
# Installs every Debian package that building and testing Torvane-web needs.
# Idempotent: packages already present are left as they are. Run as root.
set -euo pipefail

packages=(
  # build
  build-essential cmake ninja-build ccache pkg-config clang libclang-rt-14-dev
  # libraries
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libnghttp2-dev libssl-dev libre2-dev libcrypt-dev zlib1g-dev libsqlite3-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  # run time: the system MIME table
  media-types
  # end-to-end tests: real clients and peers
  curl openssl python3 python3-h2 nghttp2-client iproute2 util-linux sqlite3
  php8.2-fpm php8.2-cli
  # restarts under load in the end-to-end tests
  wrk
  # the WebSocket echo upstream and client of the pass-through tests and benchmark
  python3-websockets
  # the ACME test CA, and the port redirection that lets it answer on 443 beside the server
  pebble nftables
  # the comparison peer of the static-file tests and benchmarks
  nginx
  # the per-request benchmark's counters: system calls, instructions, allocation sites
  strace valgrind heaptrack
  # a real application behind the rules: WordPress on MariaDB ("php" keeps
  # apt from choosing the Apache module for WordPress's PHP dependency)
  php php8.2-mysql mariadb-server wordpress wordpress-theme-twentytwentythree
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  # Package scripts must not start services (php-fpm) on the host: tests start their own.
  policy=/usr/sbin/policy-rc.d
  created_policy=0
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' >"$policy"; chmod +x "$policy"; created_policy=1
  fi
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
  if ((created_policy)); then rm -f "$policy"; fi
fi
