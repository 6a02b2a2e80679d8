# shellcheck shell=bash
# Compression scenario added to the shared side-by-side harness by
# bench/filters.sh (sourced after its lib/scenarios.sh, inside the namespace).

# A 100 KiB text page asked for with "Accept-Encoding: gzip" over HTTP/1.1
# keep-alive; every answer is compressed afresh (no precompressed files).
scn_gzip_100k() {
  local srv=$1 rep=$2 url=http://bench.test/100k.txt out=$RAW/$1.gzip_100k.$2.txt before after
  ensure_text_page
  check_gzip "$srv" "$rep" "$url" || return 0
  if [ "$WARMUP" -gt 0 ]; then
    timeout $((WARMUP + 20)) taskset -c "$LOAD_CPU" wrk -t1 -c"$WRK_CONNS" -d"${WARMUP}s" \
      -H 'Accept-Encoding: gzip' "$url" >/dev/null 2>&1
  fi
  before=$(cpu_snap "$SRV_PID")
  timeout $((DURATION + 30)) taskset -c "$LOAD_CPU" \
    wrk -t1 -c"$WRK_CONNS" -d"${DURATION}s" --timeout 5s --latency -H 'Accept-Encoding: gzip' "$url" >"$out" 2>&1
  after=$(cpu_snap "$SRV_PID")
  local rps p99 non2xx sock
  rps=$(awk '/^Requests\/sec:/{print $2}' "$out")
  p99=$(awk '$1=="99%"{print $2}' "$out")
  non2xx=$(awk '/Non-2xx or 3xx responses:/{print $NF}' "$out")
  sock=$(awk '/Socket errors:/{gsub(",",""); print $4+$6+$8+$10}' "$out")
  record "$srv" gzip_100k "$rep" rps "${rps:-0}"
  [ -n "$p99" ] && record "$srv" gzip_100k "$rep" p99_ms "$(to_ms "$p99")"
  record "$srv" gzip_100k "$rep" errors $((${non2xx:-0} + ${sock:-0}))
  cpu_record "$srv" gzip_100k "$rep" "$before" "$after" "$DURATION"
}

# The answer must be gzip and decode to the page exactly; its compressed
# size is recorded, since a server that compressed less would work less.
check_gzip() {
  local srv=$1 rep=$2 url=$3 head=$W/run/gzip.head
  curl -s --max-time 5 -H 'Accept-Encoding: gzip' -D "$head" -o "$W/run/gzip.body" "$url" || true
  if ! grep -qi '^content-encoding: gzip' "$head" || ! gzip -dc "$W/run/gzip.body" | cmp -s - "$W/www/100k.txt"; then
    log "  gzip_100k: CHECK FAILED for $url (no gzip answer that decodes to the page); skipped"
    record "$srv" gzip_100k "$rep" failed 1
    return 1
  fi
  record "$srv" gzip_100k "$rep" gzip_bytes "$(stat -c %s "$W/run/gzip.body")"
}

# 100 KiB of varied English text: the licence texts every Debian system has,
# numbered so that no line repeats.
ensure_text_page() {
  [ -f "$W/www/100k.txt" ] && return 0
  cat /usr/share/common-licenses/GPL-3 /usr/share/common-licenses/Apache-2.0 /usr/share/common-licenses/LGPL-2.1 \
    /usr/share/common-licenses/GPL-2 /usr/share/common-licenses/GFDL-1.3 | awk '{print NR ": " $0}' | head -c 102400 >"$W/www/100k.txt"
  chmod a+r "$W/www/100k.txt"
}
