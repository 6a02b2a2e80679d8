# shellcheck shell=bash
# Runs the shared side-by-side harness (../shared/bench) for a bench/*.sh
# script: the candidate beside nginx, in one run, with the script's own
# scenarios and the candidate's configuration added to a private copy of the
# harness. Sourced; then
#   side_by_side NAME "DEFAULT SCENARIOS" "$@"
# reads --candidate BINARY (default build-release/torvane-web) and
# --scenarios "LIST" from the arguments, passes the rest to compare.sh, adds
# bench/NAME_scenarios.sh, and leaves the results directory in OUT.
side_by_side() {
  local name=$1 scenarios=$2 here repo harness candidate copy
  shift 2
  here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
  repo=$(cd "$here/.." && pwd)
  harness=${TORVANE_BENCH_HARNESS:-$repo/../shared/bench}
  candidate=$repo/build-release/torvane-web
  local args=()
  while [ $# -gt 0 ]; do
    case $1 in
      --candidate) candidate=$2; shift 2 ;;
      --scenarios) scenarios=$2; shift 2 ;;
      *) args+=("$1"); shift ;;
    esac
  done
  [ -x "$candidate" ] || { echo "no candidate binary at $candidate (build Release first)" >&2; return 1; }
  [ -x "$harness/compare.sh" ] || { echo "harness not found at $harness" >&2; return 1; }

  copy=$(mktemp -d "/tmp/torvane-$name-bench.XXXXXX")
  cp -r "$harness/." "$copy/"
  chmod -R u+w "$copy"
  cp "$here/${name}_scenarios.sh" "$copy/lib/${name}_scenarios.sh"
  echo ". \"\$LIB/${name}_scenarios.sh\"" >>"$copy/lib/scenarios.sh"
  cp "$here/candidate_config.sh" "$copy/lib/candidate_config.sh"
  echo '. "$LIB/candidate_config.sh"' >>"$copy/lib/scenarios.sh"

  OUT=/tmp/bench-results/$name-$(date +%Y%m%d-%H%M%S)
  local status=0
  "$copy/compare.sh" --candidate "$candidate" --servers nginx --scenarios "$scenarios" --out "$OUT" \
    ${args[@]+"${args[@]}"} || status=$?
  rm -rf "$copy"
  return $status
}
