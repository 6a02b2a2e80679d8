#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan + UBSan) and runs each one in
# turn with its corpus and dictionary. New inputs go to a scratch folder, so
# the committed corpora change only by hand.
#   scripts/fuzz.sh [SECONDS_PER_TARGET] [TARGET...]
# SECONDS_PER_TARGET defaults to 600; TARGET is a name without "_fuzz"
# (default: every target). A target that finds a fault stops the script
# with its report in /tmp/torvane-fuzz/NAME.log and the input beside it.
set -euo pipefail
REPO=$(cd "$(dirname "$0")/.." && pwd)
SECONDS_PER_TARGET=${1:-600}
shift || true
cd "$REPO"
export CCACHE_NOHASHDIR=1 CCACHE_BASEDIR="$REPO"
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DTORVANE_FUZZ=ON -DTORVANE_TESTS=OFF >/dev/null
ninja -C build-fuzz
TARGETS=("$@")
if [ ${#TARGETS[@]} -eq 0 ]; then
  for binary in build-fuzz/tests/fuzz/*_fuzz; do TARGETS+=("$(basename "$binary" _fuzz)"); done
fi
OUT=/tmp/torvane-fuzz
mkdir -p "$OUT"
for target in "${TARGETS[@]}"; do
  inputs=("$OUT/${target}_new")
  mkdir -p "$OUT/${target}_new"
  [ -d "tests/fuzz/${target}_corpus" ] && inputs+=("tests/fuzz/${target}_corpus")
  options=(-max_total_time="$SECONDS_PER_TARGET" -close_fd_mask=2 -artifact_prefix="$OUT/${target}-")
  [ -f "tests/fuzz/${target}.dict" ] && options+=(-dict="tests/fuzz/${target}.dict")
  if "build-fuzz/tests/fuzz/${target}_fuzz" "${options[@]}" "${inputs[@]}" >"$OUT/$target.log" 2>&1; then
    echo "$target: clean, $(grep -Eo '^#[0-9]+' "$OUT/$target.log" | tail -1 | tr -d '#') runs in ${SECONDS_PER_TARGET} s"
  else
    echo "$target: FAULT, see $OUT/$target.log" >&2
    exit 1
  fi
done
