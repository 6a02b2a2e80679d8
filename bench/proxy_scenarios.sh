# shellcheck shell=bash
# Reverse-proxy scenarios added to the shared side-by-side harness by
# bench/proxy.sh (sourced after its lib/scenarios.sh, inside the namespace).
# The harness's own "proxy" scenario fetches 1 KiB through Host proxy.test.

# 100 KiB through the same reverse proxy to the same upstream nginx
scn_proxy_100k() { run_wrk "$1" proxy_100k "$2" http://proxy.test/100k.bin 102400; }
