# shellcheck shell=bash
# Variants of the candidate for bench/stages.sh (sourced after the harness's
# lib/scenarios.sh, inside the namespace). Every variant is the same binary
# with the same sites; they differ only in what surrounds it:
#   candidate       the address blocker counts the load's address; nothing
#                   listens on the log service's port (the service is down)
#   cand_whitelist  the load's address is whitelisted, so the blocker
#                   neither counts nor refuses it (the nearest to "off")
#   cand_logup      a log service answers every entry at once
#   cand_loghang    a log service accepts and never answers
# The fake log service runs on the load generator's CPU, outside the
# server's process tree, so its CPU is not counted as the server's.

STAGES_FAKE_PID=

stages_blocker_db() { echo "$W/torvane/config/ipblocker.db"; }

stages_whitelist() {  # stages_whitelist on|off
  "$PY" - "$(stages_blocker_db)" "$1" <<'PYEOF'
import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
db.execute("CREATE TABLE IF NOT EXISTS domain (bucket TEXT, domain TEXT, value TEXT, "
           "parent_domain TEXT, owner TEXT, PRIMARY KEY (bucket, domain))")
db.execute("DELETE FROM domain WHERE bucket='fail2ban_whitelist'")
if sys.argv[2] == "on":
    db.execute("INSERT INTO domain VALUES ('fail2ban_whitelist', '127.0.0.1', '', '', '')")
db.commit()
PYEOF
}

stages_stop_fake() {
  if [ -n "$STAGES_FAKE_PID" ]; then
    kill "$STAGES_FAKE_PID" 2>/dev/null; wait "$STAGES_FAKE_PID" 2>/dev/null
    STAGES_FAKE_PID=
  fi
}

stages_start_fake() {  # stages_start_fake answer|hang
  taskset -c "$LOAD_CPU" "$PY" - "$1" >"$W/logs/fake-log-service.log" 2>&1 <<'PYEOF' &
import http.server, socket, socketserver, sys, threading

class Answer(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", "0")))
        self.send_response(200)
        self.send_header("Content-Length", "2")
        self.end_headers()
        self.wfile.write(b"{}")
    def log_message(self, *args):
        pass

class Hang(socketserver.BaseRequestHandler):
    def handle(self):
        while self.request.recv(65536):
            pass

class Server(socketserver.ThreadingMixIn, socketserver.TCPServer):
    allow_reuse_address = True
    daemon_threads = True

Server(("127.0.0.1", 4050), Answer if sys.argv[1] == "answer" else Hang).serve_forever()
PYEOF
  STAGES_FAKE_PID=$!
  STARTED+=("$STAGES_FAKE_PID")
  wait_port 4050 10 "$STAGES_FAKE_PID" || log "  the fake log service did not start"
}

stages_start() {  # stages_start whitelist(on|off) fake(none|answer|hang)
  stages_stop_fake
  stages_whitelist "$1"
  [ "$2" = none ] || stages_start_fake "$2"
  taskset -c "$SERVER_CPU" "$CANDIDATE" \
    >"$W/logs/candidate-stdout.log" 2>"$W/logs/candidate-stderr.log" &
  SRV_PID=$!
}

srv_candidate_start() { stages_start off none; }
srv_cand_whitelist_logs() { srv_candidate_logs; }
srv_cand_whitelist_start() { stages_start on none; }
srv_cand_logup_logs() { srv_candidate_logs; }
srv_cand_logup_start() { stages_start off answer; }
srv_cand_loghang_logs() { srv_candidate_logs; }
srv_cand_loghang_start() { stages_start off hang; }
