# shellcheck shell=bash
# The candidate's serverconfig.json for the side-by-side runs (sourced after
# the harness's lib/servers.sh). The load generator sends every request from
# one address, far above the address blocker's default of 100 requests per
# second, so the threshold is raised out of its reach: the blocker still
# checks and counts every request, as it does for real clients.
eval "harness_$(declare -f cand_prepare)"
cand_prepare() {
  harness_cand_prepare
  printf '{"fail2ban_retrieval": %s}\n' "${TORVANE_BENCH_RETRIEVAL:-1000000000}" >"$W/torvane/config/serverconfig.json"
}
