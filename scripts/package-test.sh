#!/usr/bin/env bash
# Builds the Debian package (scripts/package.sh) and checks it in a throw-away
# root: a private mount and network namespace whose /usr, /etc, /var and
# /home are overlays that vanish with it. Installing (twice), upgrading,
# running the installed binary, removing and purging must each work, and
# none may touch the panel's databases, user files, certificates or the
# ACME account key. Run as root; the machine itself is left as it was.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${1:-}" != --inside ]; then
  deb=$(./scripts/package.sh | tail -n 1)
  exec unshare -mn --propagation private "$0" --inside "$deb"
fi
deb=$2
passed=0 failed=0
check() {  # check "what" command...
  local what=$1; shift
  if "$@"; then passed=$((passed + 1)); echo "ok: $what"; else failed=$((failed + 1)); echo "FAILED: $what"; fi
}

ip link set lo up
work=$(mktemp -d /tmp/torvane-package.XXXXXX)
for dir in usr etc var home; do
  mkdir -p "$work/$dir.upper" "$work/$dir.work"
  mount -t overlay overlay -o "lowerdir=/$dir,upperdir=$work/$dir.upper,workdir=$work/$dir.work" "/$dir"
done
# No service manager here: the maintainer scripts leave systemctl alone.
mount -t tmpfs tmpfs /run
rm -rf /home/root/torvane

mode_of() { stat -c %a "$1"; }

# A fresh machine: the package lays out the directories.
check "first install" dpkg -i "$deb"
check "binary installed" test -x /usr/sbin/torvane-web
check "unit installed" test -f /lib/systemd/system/torvane-web.service
check "unit file verifies" systemd-analyze verify /lib/systemd/system/torvane-web.service
check "certificate directory 0700" test "$(mode_of /home/root/torvane/certs)" = 700
check "configuration directory 0700" test "$(mode_of /home/root/torvane/config)" = 700
check "users and challenge directories" test -d /home/root/torvane/users -a -d /home/root/torvane/acme-challenges

# What the panel and earlier issuances left: it must come through untouched.
sqlite3 /home/root/torvane/config/torvane-web.db \
  "CREATE TABLE domain (bucket TEXT, domain TEXT, value TEXT, parent_domain TEXT, owner TEXT, PRIMARY KEY(bucket, domain));
   INSERT INTO domain VALUES ('Domains','example.com','{\"domain\":\"example.com\",\"owner\":\"root\",\"app_path\":\"site\"}','','root');"
echo '{"suspended":false}' > /home/root/torvane/users/alice.json
mkdir -p -m 0700 /home/root/torvane/certs/example.com
echo "chain" > /home/root/torvane/certs/example.com/fullchain.pem
echo "key" > /home/root/torvane/certs/example.com/privkey.pem
chmod 0600 /home/root/torvane/certs/example.com/privkey.pem
echo "account" > /home/root/torvane/config/acme_account.key
chmod 0755 /home/root/torvane/config  # as the panel may have made it
mkdir -p /home/root/site && echo "hello from the package" > /home/root/site/index.html
snapshot() { (cd /home/root/torvane && find . -path ./config/torvane-web.db-wal -prune -o -path ./config/torvane-web.db-shm -prune -o -path ./config/ipblocker.db -prune -o -print0 | sort -z | xargs -0 stat -c '%n %a %s' && sha256sum users/alice.json certs/example.com/*.pem config/acme_account.key 2>&1 || true); }
before=$(snapshot)

check "second install over the first" dpkg -i "$deb"
check "data untouched by reinstalling" test "$(snapshot)" = "$before"

# An upgrade: the same package with a higher version.
unpacked="$work/unpacked"
dpkg-deb -R "$deb" "$unpacked"
sed -i 's/^Version: .*/&.1/' "$unpacked/DEBIAN/control"
dpkg-deb -b "$unpacked" "$work/upgrade.deb" >/dev/null
check "upgrade" dpkg -i "$work/upgrade.deb"
check "data untouched by upgrading" test "$(snapshot)" = "$before"

# The installed binary serves.
/usr/sbin/torvane-web 2>"$work/server.log" &
server=$!
for _ in $(seq 100); do (exec 3<>/dev/tcp/127.0.0.1/80) 2>/dev/null && break; sleep 0.1; done
check "installed binary answers on port 80" \
  test "$(curl -s -H 'Host: example.com' http://127.0.0.1/)" = "hello from the package"
kill -TERM "$server"
status=0; wait "$server" || status=$?
check "SIGTERM ends it with status 0" test "$status" = 0
before=$(snapshot)  # serving opened the databases (WAL files, the blocker's database)

check "remove" dpkg -r torvane-web
check "binary gone after removal" test ! -e /usr/sbin/torvane-web
check "data untouched by removal" test "$(snapshot)" = "$before"
check "purge" dpkg -P torvane-web
check "data untouched by purge" test "$(snapshot)" = "$before"

echo "package: $passed passed, $failed failed"
[ "$failed" = 0 ]
