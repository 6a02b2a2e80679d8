# shellcheck shell=bash
# PHP scenarios added to the shared side-by-side harness by bench/php.sh
# (sourced after its lib/scenarios.sh, inside the namespace).

# A page of 20 KiB made by PHP, HTTP/1.1 keep-alive
scn_php_20k() {
  if [ ! -f "$W/www/page20k.php" ]; then
    printf '<?php\necho str_repeat("0123456789abcdef", 1280);\n' >"$W/www/page20k.php"
    chmod a+r "$W/www/page20k.php"
  fi
  run_wrk "$1" php_20k "$2" http://bench.test/page20k.php 20480
}

# Ten uploads of 20 MiB (PUT, so that PHP's post_max_size does not apply)
# to a script that reads the body and prints its length, with the server's
# resident memory sampled meanwhile: it should stay flat, the body being
# streamed to the pool rather than held.
scn_php_upload_20m() {
  local srv=$1 rep=$2 body=$W/run/upload-20m.bin peak=$W/run/upload.peak before ok=0 i got sampler
  if [ ! -f "$W/www/upload.php" ]; then
    printf '<?php\necho strlen(file_get_contents("php://input"));\n' >"$W/www/upload.php"
    chmod a+r "$W/www/upload.php"
  fi
  [ -f "$body" ] || head -c 20971520 /dev/urandom >"$body"
  before=$(rss_kib "$SRV_PID")
  echo "$before" >"$peak"
  (
    max=$before
    while kill -0 "$SRV_PID" 2>/dev/null; do
      v=$(rss_kib "$SRV_PID")
      if [ "$v" -gt "$max" ]; then max=$v; echo "$max" >"$peak"; fi
      sleep 0.1
    done
  ) &
  sampler=$!
  for i in 1 2 3 4 5 6 7 8 9 10; do
    got=$(timeout 60 taskset -c "$LOAD_CPU" curl -s --max-time 50 -T "$body" -H 'Content-Type: application/octet-stream' \
      http://bench.test/upload.php 2>/dev/null || true)
    [ "$got" = 20971520 ] && ok=$((ok + 1))
  done
  kill "$sampler" 2>/dev/null; wait "$sampler" 2>/dev/null
  record "$srv" php_upload_20m "$rep" uploads_ok "$ok"
  record "$srv" php_upload_20m "$rep" rss_before_kib "$before"
  record "$srv" php_upload_20m "$rep" rss_peak_kib "$(cat "$peak")"
  record "$srv" php_upload_20m "$rep" rss_after_kib "$(rss_kib "$SRV_PID")"
  log "  php_upload_20m: $ok/10 whole, RSS before ${before} KiB, peak $(cat "$peak") KiB"
}
