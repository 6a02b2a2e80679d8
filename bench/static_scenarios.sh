# shellcheck shell=bash
# Static-file scenarios added to the shared side-by-side harness by
# bench/static.sh (sourced after its lib/scenarios.sh, inside the namespace).

# 100 KiB over TLS + HTTP/2
scn_h2_tls_100k() { run_h2load "$1" h2_tls_100k "$2" https://bench.test/100k.bin 102400; }

# 10 MiB downloads over HTTP/1.1 keep-alive ($WRK_CONNS at once), with the
# server's resident memory sampled during the run
scn_static_10m() {
  ensure_10m_file
  with_peak_rss "$1" static_10m "$2" run_wrk "$1" static_10m "$2" http://bench.test/10m.bin 10485760
}

# 10 MiB downloads over TLS + HTTP/2, one stream per connection
scn_h2_tls_10m() {
  ensure_10m_file
  local streams=$H2_STREAMS
  H2_STREAMS=1
  with_peak_rss "$1" h2_tls_10m "$2" run_h2load "$1" h2_tls_10m "$2" https://bench.test/10m.bin 10485760
  H2_STREAMS=$streams
}

ensure_10m_file() {
  [ -f "$W/www/10m.bin" ] && return 0
  head -c 10485760 /dev/urandom >"$W/www/10m.bin"
  chmod a+r "$W/www/10m.bin"
}

# with_peak_rss SERVER SCENARIO REP COMMAND...: runs COMMAND while sampling
# the RSS of the server's processes; records the RSS before and the peak.
with_peak_rss() {
  local srv=$1 scn=$2 rep=$3 peak_file=$W/run/rss.peak sampler before
  shift 3
  before=$(rss_kib "$SRV_PID")
  echo "$before" >"$peak_file"
  (
    max=$before
    while kill -0 "$SRV_PID" 2>/dev/null; do
      v=$(rss_kib "$SRV_PID")
      if [ "$v" -gt "$max" ]; then max=$v; echo "$max" >"$peak_file"; fi
      sleep 0.2
    done
  ) &
  sampler=$!
  "$@"
  kill "$sampler" 2>/dev/null; wait "$sampler" 2>/dev/null
  record "$srv" "$scn" "$rep" rss_before_kib "$before"
  record "$srv" "$scn" "$rep" rss_peak_kib "$(cat "$peak_file")"
  log "  $scn: RSS before ${before} KiB, peak $(cat "$peak_file") KiB"
}
