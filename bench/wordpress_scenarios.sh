# shellcheck shell=bash
# WordPress scenarios added to the shared side-by-side harness by
# bench/wordpress.sh (sourced after its lib/scenarios.sh, inside the
# namespace). WordPress (Debian's package) is installed into the document
# root on a private MariaDB before any server starts; nginx gets its usual
# front-controller configuration, the candidate the .htaccess WordPress
# writes for pretty permalinks.

WP_DB_SOCK=/run/mysqld/mysqld.sock

# nginx with WordPress's usual configuration: index.php as the index and
# `try_files $uri $uri/ /index.php?$args` for every other path.
eval "wp_base_$(declare -f srv_nginx_start)"
srv_nginx_start() {
  eval "$(declare -f wp_base_srv_nginx_start | sed -e 's/^wp_base_srv_nginx_start/wp_nginx_start/' \
    -e 's|^\( *\)root \$W/www;|&\n\1index index.php;\n\1location / { try_files \\$uri \\$uri/ /index.php?\\$args; }|')"
  wp_nginx_start
}

wp_start_mariadb() {
  mkdir -p /run/mysqld "$W/mariadb"
  mariadb-install-db --no-defaults --datadir="$W/mariadb" --user=root \
    --auth-root-authentication-method=socket --skip-test-db >"$W/logs/mariadb-install.log" 2>&1
  taskset -c "$SERVER_CPU" mariadbd --no-defaults --datadir="$W/mariadb" --socket="$WP_DB_SOCK" \
    --skip-networking --user=root --pid-file=/run/mysqld/mariadb.pid \
    --log-error="$W/mariadb.log" --innodb-buffer-pool-size=64M &
  STARTED+=("$!")
  local i
  for ((i = 0; i < 300; i++)); do [ -S "$WP_DB_SOCK" ] && break; sleep 0.1; done
  mariadb --no-defaults -S "$WP_DB_SOCK" -u root -e "CREATE DATABASE wordpress;
    CREATE USER 'wp'@'localhost' IDENTIFIED BY 'wp-bench-password';
    GRANT ALL ON wordpress.* TO 'wp'@'localhost';"
}

wp_install_site() {
  cp -rL /usr/share/wordpress/. "$W/www/"
  cat >"$W/www/wp-config.php" <<PHP
<?php
define('DB_NAME', 'wordpress');
define('DB_USER', 'wp');
define('DB_PASSWORD', 'wp-bench-password');
define('DB_HOST', 'localhost:$WP_DB_SOCK');
define('DB_CHARSET', 'utf8mb4');
define('DB_COLLATE', '');
\$table_prefix = 'wp_';
define('DISABLE_WP_CRON', true);
define('AUTOMATIC_UPDATER_DISABLED', true);
define('WP_HTTP_BLOCK_EXTERNAL', true);
define('ABSPATH', __DIR__ . '/');
define('WP_CONTENT_DIR', __DIR__ . '/wp-content');
require_once ABSPATH . 'wp-settings.php';
PHP
  cat >"$W/www/.htaccess" <<'HTACCESS'
# BEGIN WordPress
<IfModule mod_rewrite.c>
RewriteEngine On
RewriteRule .* - [E=HTTP_AUTHORIZATION:%{HTTP:Authorization}]
RewriteBase /
RewriteRule ^index\.php$ - [L]
RewriteCond %{REQUEST_FILENAME} !-f
RewriteCond %{REQUEST_FILENAME} !-d
RewriteRule . /index.php [L]
</IfModule>
# END WordPress
HTACCESS
  (cd "$W/www" && php -d display_errors=stderr -r '
    define("WP_INSTALLING", true);
    $_SERVER["HTTP_HOST"] = "bench.test"; $_SERVER["REQUEST_URI"] = "/";
    require "./wp-load.php";
    require ABSPATH . "wp-admin/includes/upgrade.php";
    wp_install("Bench Blog", "admin", "admin@bench.test", false, "", "wp-bench-admin-password");
    update_option("siteurl", "http://bench.test");
    update_option("home", "http://bench.test");
    update_option("permalink_structure", "/%postname%/");
    flush_rewrite_rules(false);' >"$W/logs/wp-install.log" 2>&1) || { log "WordPress install failed"; exit 1; }
  chmod -R a+rX "$W/www"
}

eval "wp_base_$(declare -f cand_prepare)"
cand_prepare() {
  wp_base_cand_prepare
  wp_start_mariadb
  wp_install_site
}

# run_wp SERVER SCENARIO REP URL: the page's size is what the first answer
# gives (the same PHP output for every server), checked like the others.
# A WordPress page costs PHP milliseconds, so eight connections (twice the
# pool's children) keep the pool busy without a queue that outlives the
# warm-up and eats into the measured seconds.
run_wp() {
  local size
  size=$(curl -s --max-time 30 "$4" | wc -c)
  WRK_CONNS=${WP_CONNS:-8} run_wrk "$1" "$2" "$3" "$4" "$size"
}

# WordPress's front page (the latest posts), HTTP/1.1 keep-alive
scn_wp_front() { run_wp "$1" wp_front "$2" http://bench.test/; }
# a post by its pretty permalink: a miss on disk rewritten to index.php
scn_wp_post() { run_wp "$1" wp_post "$2" http://bench.test/hello-world/; }
