#!/usr/bin/env bash
# Measures the service beside the fastest peers on this machine and prints one table: every
# figure taken in this run next to its anchor, taken in the same run, as a ratio.
#
#   bench/run.sh
#
# It installs what it needs from Debian's packages, builds the release preset, and starts
# and stops every server itself, on 127.0.0.1 only: the service on its fixed port 47890 and
# nginx on two other loopback ports. When it may (as root, or with user namespaces), it runs
# the servers in a network namespace of their own, so that nothing else on the machine that
# uses those ports is disturbed and nothing outside can reach them. It reports; it never
# fails a build.
#
# Knobs (environment):
#   BENCH_DURATION=10        seconds of each HTTP load run
#   BENCH_ROUNDS=1           load runs per figure and side; the best one counts
#   BENCH_WRK_THREADS=4      load generator threads (wrk, h2load)
#   BENCH_HASH_MIB=1024      size of the hashed file
#   BENCH_CAPTURE_LINES=10000000
#   BENCH_STARTS=200         starts for the start-to-reply figure
#   BENCH_LARGE_MIB=200      size of the large allowed program (the fixture child, padded)
#   BENCH_LARGE_STARTS=10    starts of it per form of launch
#   BENCH_IDLE_CONNECTIONS=10000
#   BENCH_NGINX_PORT=47891   nginx's HTTP/1.1 port; its HTTP/2 port is the next one
#   BENCH_BUILD_DIR=build/release
set -uo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

: "${BENCH_DURATION:=10}" "${BENCH_ROUNDS:=1}" "${BENCH_WRK_THREADS:=4}" "${BENCH_HASH_MIB:=1024}"
: "${BENCH_CAPTURE_LINES:=10000000}" "${BENCH_STARTS:=200}" "${BENCH_IDLE_CONNECTIONS:=10000}"
: "${BENCH_NGINX_PORT:=47891}" "${BENCH_BUILD_DIR:=build/release}"
: "${BENCH_LARGE_MIB:=200}" "${BENCH_LARGE_STARTS:=10}"
export BENCH_DURATION BENCH_ROUNDS BENCH_WRK_THREADS BENCH_HASH_MIB BENCH_CAPTURE_LINES \
  BENCH_STARTS BENCH_IDLE_CONNECTIONS BENCH_NGINX_PORT BENCH_BUILD_DIR BENCH_LARGE_MIB \
  BENCH_LARGE_STARTS

log() { echo "== $*" >&2; }

# ---------------------------------------------------------------------------------------------
# Set-up and build, in the machine's own network namespace (apt-get needs the network).
# ---------------------------------------------------------------------------------------------
if [ "${1:-}" != "--measure" ]; then
  log "setting up this machine"
  bash scripts/setup.sh --bench || { echo "bench: set-up failed" >&2; exit 1; }
  log "building the release preset"
  { cmake --preset release >/dev/null && cmake --build --preset release -j4; } >&2 ||
    { echo "bench: the release build failed; nothing measured" >&2; exit 1; }
  child="$BENCH_BUILD_DIR/bench/tamber-bench-child"
  if [ ! -x "$child" ]; then
    echo "bench: $child was not built; nothing measured" >&2
    exit 1
  fi
  # The service allows one program, fixed at build time. For the logs and capture figures it
  # must run the bench child, so a second release build allows that one.
  digest=$(sha256sum "$child" | cut -d' ' -f1)
  log "building the service that allows the bench child ($digest)"
  { cmake -S . -B build/bench-product -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DTAMBER_HELPER_BUILD_TESTS=OFF -DTAMBER_HELPER_BUILD_BENCH=OFF \
      -DTAMBER_HELPER_EXPECTED_SHA256="$digest" >/dev/null &&
    cmake --build build/bench-product -j4 --target tamber-helper; } >&2 ||
    { echo "bench: the bench build of the service failed; nothing measured" >&2; exit 1; }
  export BENCH_PRODUCT="$root/build/bench-product/src/tamber-helper"
  export BENCH_CHILD="$root/$child"

  if [ "$(id -u)" -eq 0 ] && unshare --net true 2>/dev/null; then
    exec unshare --net -- bash "$0" --measure
  elif unshare --user --map-root-user --net true 2>/dev/null; then
    exec unshare --user --map-root-user --net -- bash "$0" --measure
  fi
  log "no network namespace available: measuring on the machine's own loopback"
  exec bash "$0" --measure
fi

# ---------------------------------------------------------------------------------------------
# Measuring.
# ---------------------------------------------------------------------------------------------
if [ "$(cat /sys/class/net/lo/operstate 2>/dev/null)" = "down" ] ||
  ! ip -4 addr show lo 2>/dev/null | grep -q 127.0.0.1; then
  ip link set lo up 2>/dev/null
fi
ulimit -n "$(ulimit -Hn)" 2>/dev/null

bin="$root/$BENCH_BUILD_DIR"
inproc="$bin/bench/tamber-bench"
holder="$bin/bench/tamber-hold-connections"
workers=$(getconf _NPROCESSORS_ONLN)
port=47890
nginx_port=$BENCH_NGINX_PORT
nginx_h2_port=$((BENCH_NGINX_PORT + 1))
duration=$BENCH_DURATION
threads=$BENCH_WRK_THREADS

tmp=$(mktemp -d /tmp/tamber-bench.XXXXXX)
chmod 755 "$tmp"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

rows=()  # figure|ours|anchor|ratio|goal|met
row() { rows+=("$1|$2|$3|$4|$5|$6"); }
na="n/a"

calc() { awk "BEGIN { printf \"%s\", $1 }" 2>/dev/null; }
fmt() { awk -v v="$1" -v f="$2" 'BEGIN { if (v == "") print "n/a"; else printf f, v }'; }
# 1 when the awk condition holds.
holds() { awk "BEGIN { exit !($1) }" 2>/dev/null && echo yes || echo no; }
now_ns() { date +%s%N; }

wait_for_port() {  # port
  for _ in $(seq 100); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
    sleep 0.05
  done
  return 1
}

rss_kib() {  # pids...: total resident set
  local total=0 p v
  for p in "$@"; do
    v=$(awk '/^VmRSS:/ { print $2 }' "/proc/$p/status" 2>/dev/null)
    total=$((total + ${v:-0}))
  done
  echo "$total"
}
nginx_pids() { echo "$nginx_pid" $(pgrep -P "$nginx_pid" 2>/dev/null); }

# wrk: "REQS P99_US ERRORS"
run_wrk() {  # url connections
  local out reqs p99 errors
  out=$(wrk -t"$threads" -c"$2" -d"${duration}s" --latency -H "x-tamber-helper-token: $token" \
    "$1" 2>&1) || return 1
  reqs=$(awk '/^Requests\/sec:/ { print $2 }' <<<"$out")
  p99=$(awk '$1 == "99%" {
      v = $2; u = v; sub(/[0-9.]+/, "", u); sub(/[a-z]+$/, "", v)
      if (u == "us") m = 1; else if (u == "ms") m = 1000; else if (u == "s") m = 1000000; else m = 0
      print v * m }' <<<"$out")
  errors=$(awk '/Non-2xx or 3xx responses:/ { n += $NF } /Socket errors:/ {
      for (i = 1; i <= NF; i++) if ($i ~ /^[0-9]+,?$/) { gsub(",", "", $i); n += $i } }
      END { print n + 0 }' <<<"$out")
  echo "$reqs $p99 $errors"
}

# h2load: "REQS ERRORS"
run_h2load() {  # url
  local out
  out=$(h2load -t"$threads" -c64 -m16 -D"$duration" --warm-up-time=1 \
    -H "x-tamber-helper-token: $token" "$1" 2>&1) || return 1
  awk '/^finished in/ { for (i = 1; i <= NF; i++) if ($(i + 1) ~ /^req\/s/) r = $i; gsub(",", "", r) }
       /^requests:/ { e = $10 + $12 }
       /^status codes:/ { bad = $7 + $9 }
       END { print r, e + bad }' <<<"$out"
}

# The best of BENCH_ROUNDS runs of a load figure for both sides, alternating between them.
best_of() {  # field-index cmd... -> best value of that field (highest)
  local field=$1 best="" line v
  shift
  for _ in $(seq "$BENCH_ROUNDS"); do
    line=$("$@") || continue
    v=$(awk -v f="$field" '{ print $f }' <<<"$line")
    if [ -z "$best" ] || [ "$(holds "$v > $best")" = yes ]; then best_line=$line; best=$v; fi
  done
  echo "${best_line:-}"
  best_line=""
}

# In-process figures: "name counter value" lines from Google Benchmark's CSV.
run_inproc() {  # filter [options]
  [ -x "$inproc" ] || return 1
  "$inproc" --benchmark_filter="$1" --benchmark_format=csv "${@:2}" 2>/dev/null | awk -F, '
    /^name,/ { for (i = 1; i <= NF; i++) { gsub(/"/, "", $i); col[i] = $i }; header = 1; next }
    header { gsub(/"/, "", $1); sub(/\/.*/, "", $1)
             for (i = 2; i <= NF; i++) if ($i != "") print $1, col[i], $i }'
}
inproc_value() {  # output name counter
  awk -v n="$2" -v c="$3" '$1 == n && $2 == c { print $3; exit }' <<<"$1"
}

# ---------------------------------------------------------------------------------------------
log "starting the service and nginx ($workers worker threads and processes)"
token=$(head -c 24 /dev/urandom | base64 | tr -d '/+=\n')
printf '%s' "$token" >"$tmp/token"
chmod 600 "$tmp/token"

"$BENCH_PRODUCT" --auth-token-file "$tmp/token" >"$tmp/service.log" 2>&1 &
service_pid=$!
pids+=("$service_pid")
if ! wait_for_port "$port"; then
  echo "bench: the service did not open 127.0.0.1:$port:" >&2
  cat "$tmp/service.log" >&2
  exit 1
fi
curl -s -o /dev/null -H "x-tamber-helper-token: $token" "http://127.0.0.1:$port/ping"

mkdir -p "$tmp/nginx/www" "$tmp/nginx/logs"
chmod -R a+rX "$tmp/nginx"
cat >"$tmp/nginx/nginx.conf" <<EOF
worker_processes $workers;
worker_rlimit_nofile $(ulimit -n);
daemon off;
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx/logs/error.log warn;
events { worker_connections $((BENCH_IDLE_CONNECTIONS + 1000)); }
http {
  access_log off;
  sendfile on;
  tcp_nodelay on;
  keepalive_timeout 300s;
  keepalive_requests 1000000000;
  open_file_cache max=16;
  client_body_temp_path $tmp/nginx/body;
  proxy_temp_path $tmp/nginx/proxy;
  fastcgi_temp_path $tmp/nginx/fastcgi;
  uwsgi_temp_path $tmp/nginx/uwsgi;
  scgi_temp_path $tmp/nginx/scgi;
  server {
    listen 127.0.0.1:$nginx_port;
    listen 127.0.0.1:$nginx_h2_port http2;
    root $tmp/nginx/www;
    location = /ping { default_type "text/plain; charset=utf-8"; return 200 "ok"; }
    location = /logs { default_type "text/plain"; }
  }
}
EOF
nginx -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf" -e "$tmp/nginx/logs/error.log" 2>"$tmp/nginx.err" &
nginx_pid=$!
pids+=("$nginx_pid")
nginx_ok=yes
if ! wait_for_port "$nginx_port"; then
  echo "bench: nginx did not start:" >&2
  cat "$tmp/nginx.err" "$tmp/nginx/logs/error.log" >&2
  nginx_ok=no
fi
sleep 0.5

# --- memory ----------------------------------------------------------------------------------
log "memory, idle and with $BENCH_IDLE_CONNECTIONS idle keep-alive connections"
hold() {  # port path [token] -> prints RSS of the given pids with the connections held
  local port_=$1 path=$2 tok=${3:-} fifo="$tmp/hold.$1" holder_pid ready
  shift 3
  mkfifo "$fifo"
  "$holder" "$port_" "$BENCH_IDLE_CONNECTIONS" "$path" $tok <"$fifo" >"$tmp/hold.out" 2>&1 &
  holder_pid=$!
  exec 4>"$fifo"
  ready=""
  for _ in $(seq 600); do
    if grep -q '^held' "$tmp/hold.out"; then ready=yes; break; fi
    kill -0 "$holder_pid" 2>/dev/null || break
    sleep 0.05
  done
  sleep 0.3
  local rss=""
  [ -n "$ready" ] && rss=$(rss_kib "$@")
  [ -z "$ready" ] && cat "$tmp/hold.out" >&2
  exec 4>&-
  wait "$holder_pid" 2>/dev/null
  rm -f "$fifo"
  echo "$rss"
}
ours_idle=$(rss_kib "$service_pid")
ours_held=$(hold "$port" /ping "$token" "$service_pid")
if [ "$nginx_ok" = yes ]; then
  nginx_idle=$(rss_kib $(nginx_pids))
  nginx_held=$(hold "$nginx_port" /ping "" $(nginx_pids))
fi
mib() { [ -n "$1" ] && calc "$1 / 1024"; }
ours_idle_mib=$(mib "$ours_idle")
nginx_idle_mib=$(mib "${nginx_idle:-}")
ours_more_mib=""
nginx_more_mib=""
[ -n "$ours_held" ] && ours_more_mib=$(calc "($ours_held - $ours_idle) / 1024")
[ -n "${nginx_held:-}" ] && nginx_more_mib=$(calc "($nginx_held - $nginx_idle) / 1024")

# --- HTTP load -------------------------------------------------------------------------------
ours_url="http://127.0.0.1:$port"
nginx_url="http://127.0.0.1:$nginx_port"
for c in 64 256; do
  log "ping, HTTP/1.1, $c connections, ${duration}s a side"
  o=$(best_of 1 run_wrk "$ours_url/ping" "$c")
  n=""
  [ "$nginx_ok" = yes ] && n=$(best_of 1 run_wrk "$nginx_url/ping" "$c")
  eval "ping${c}_ours=\"\$o\" ping${c}_nginx=\"\$n\""
done

log "filling the log ring: 100 lines of 80 bytes"
curl -s -o "$tmp/start.reply" -H "x-tamber-helper-token: $token" \
  -H "content-type: application/json" \
  --data "{\"path\":\"$BENCH_CHILD\",\"arg\":\"100,80\"}" "$ours_url/start"
if [ -s "$tmp/start.reply" ]; then
  echo "bench: the service did not start the bench child: $(cat "$tmp/start.reply")" >&2
fi
for _ in $(seq 100); do
  curl -s -o "$tmp/nginx/www/logs" -H "x-tamber-helper-token: $token" "$ours_url/logs"
  [ "$(grep -c . "$tmp/nginx/www/logs")" -ge 100 ] && break
  sleep 0.05
done
chmod a+r "$tmp/nginx/www/logs"
logs_bytes=$(stat -c %s "$tmp/nginx/www/logs")
log "logs, HTTP/1.1, 64 connections, $logs_bytes-byte body"
logs_ours=$(best_of 1 run_wrk "$ours_url/logs" 64)
logs_nginx=""
[ "$nginx_ok" = yes ] && logs_nginx=$(best_of 1 run_wrk "$nginx_url/logs" 64)
if [ "$nginx_ok" = yes ] &&
  ! cmp -s <(curl -s "$nginx_url/logs") <(curl -s -H "x-tamber-helper-token: $token" "$ours_url/logs"); then
  echo "bench: nginx's logs body differs from the service's" >&2
fi

log "ping, HTTP/2 prior knowledge, 64 connections x 16 streams"
h2_ours=$(best_of 1 run_h2load "$ours_url/ping")
h2_nginx=""
[ "$nginx_ok" = yes ] && h2_nginx=$(best_of 1 run_h2load "http://127.0.0.1:$nginx_h2_port/ping")

kill "$nginx_pid" 2>/dev/null

# --- hashing ---------------------------------------------------------------------------------
log "hashing a $BENCH_HASH_MIB MiB file"
big="$tmp/big.bin"
head -c "$((BENCH_HASH_MIB * 1048576))" /dev/urandom >"$big"
cat "$big" >/dev/null  # every side reads it from the page cache
best_seconds() {  # runs... -> fastest wall time of a command, in seconds
  local best="" t0 t1 s
  for _ in 1 2 3; do
    t0=$(now_ns)
    "$@" >/dev/null 2>&1 || return 1
    t1=$(now_ns)
    s=$(calc "($t1 - $t0) / 1e9")
    if [ -z "$best" ] || [ "$(holds "$s < $best")" = yes ]; then best=$s; fi
  done
  echo "$best"
}
openssl_s=$(best_seconds openssl dgst -sha256 "$big")
sha256sum_s=$(best_seconds sha256sum "$big")
start_hash() {
  curl -s -o "$tmp/hash.reply" -H "x-tamber-helper-token: $token" \
    -H "content-type: application/json" --data "{\"path\":\"$big\",\"arg\":\"\"}" "$ours_url/start"
}
route_s=$(best_seconds start_hash)
want=$(sha256sum "$big" | cut -d' ' -f1)
if ! grep -q "is: $want\." "$tmp/hash.reply" 2>/dev/null; then
  echo "bench: the start route's mismatch reply does not name the file's digest:" >&2
  cat "$tmp/hash.reply" >&2
  route_s=""
fi
hash_out=$(TAMBER_BENCH_HASH_FILE="$big" run_inproc '^BM_file_sha256/')
inproc_hash_bps=$(inproc_value "$hash_out" BM_file_sha256 bytes_per_second)
mibps() { [ -n "$1" ] && calc "$BENCH_HASH_MIB / $1"; }
openssl_mibps=$(mibps "$openssl_s")
sha256sum_mibps=$(mibps "$sha256sum_s")
route_mibps=$(mibps "$route_s")
inproc_hash_mibps=""
[ -n "$inproc_hash_bps" ] && inproc_hash_mibps=$(calc "$inproc_hash_bps / 1048576")
faster_mibps=$(awk -v a="$openssl_mibps" -v b="$sha256sum_mibps" 'BEGIN { print (a > b ? a : b) }')
faster_name=$(awk -v a="$openssl_mibps" -v b="$sha256sum_mibps" \
  'BEGIN { print (a > b ? "openssl dgst" : "sha256sum") }')
rm -f "$big"

kill "$service_pid" 2>/dev/null

# --- capture ---------------------------------------------------------------------------------
lines=$BENCH_CAPTURE_LINES
log "capture of $lines lines of 16 bytes"
count_lines() { "$BENCH_CHILD" "$lines,16" 2>&1 >/dev/null | wc -l; }
wc_s=$(best_seconds count_lines)
wc_lps=""
[ -n "$wc_s" ] && wc_lps=$(calc "$lines / $wc_s")
cap_out=$(TAMBER_BENCH_CHILD="$BENCH_CHILD" TAMBER_BENCH_CAPTURE_LINES="$lines" \
  run_inproc '^BM_capture_lines')
cap_lps=$(inproc_value "$cap_out" BM_capture_lines lines_per_second)

# --- start to reply --------------------------------------------------------------------------
log "start to reply over $BENCH_STARTS starts"
start_out="$(TAMBER_BENCH_STARTS="$BENCH_STARTS" run_inproc '^BM_start_to_reply')
$(TAMBER_BENCH_STARTS="$BENCH_STARTS" run_inproc '^BM_bare_spawn')"
sv() { inproc_value "$start_out" "$1" "$2"; }
start_med=$(sv BM_start_to_reply median_us)
start_p99=$(sv BM_start_to_reply p99_us)
bare_med=$(sv BM_bare_spawn median_us)
bare_p99=$(sv BM_bare_spawn p99_us)
fixture_hash=$(sv BM_start_to_reply hash_median_us)

# --- a large program -------------------------------------------------------------------------
# The fixture child padded to BENCH_LARGE_MIB, started from its own file and from the sealed
# copy, beside openssl dgst of it plus a bare spawn of it; and the shared memory (Shmem) that
# the running child holds.
log "starting a $BENCH_LARGE_MIB MiB program, $BENCH_LARGE_STARTS times per form"
fixture="$bin/tests/tamber-fixture-child"
large="$tmp/large-child"
large_out=""
large_openssl_s=""
if [ -x "$fixture" ]; then
  cp "$fixture" "$large"
  head -c "$((BENCH_LARGE_MIB * 1048576 - $(stat -c %s "$fixture")))" /dev/urandom >>"$large"
  chmod 755 "$large"
  cat "$large" >/dev/null  # from the page cache, as for every side
  large_openssl_s=$(best_seconds openssl dgst -sha256 "$large")
  large_out=$(TAMBER_BENCH_LARGE_CHILD="$large" TAMBER_BENCH_LARGE_STARTS="$BENCH_LARGE_STARTS" \
    run_inproc '^BM_(start_large_|bare_spawn_large)')
  rm -f "$large"
fi
lv() { inproc_value "$large_out" "$1" "$2"; }
large_bare=$(lv BM_bare_spawn_large median_us)
large_anchor=""
[ -n "$large_openssl_s" ] && [ -n "$large_bare" ] &&
  large_anchor=$(calc "$large_openssl_s * 1e6 + $large_bare")

# --- log ring --------------------------------------------------------------------------------
log "log ring push and text"
ring_out=$(run_inproc '^BM_log_ring_' --benchmark_min_time=0.2)
rv() { inproc_value "$ring_out" "$1" items_per_second; }
rb() { inproc_value "$ring_out" "$1" bytes_per_second; }

# ---------------------------------------------------------------------------------------------
field() { awk -v f="$2" '{ print $f }' <<<"$1"; }
ratio() { [ -n "$1" ] && [ -n "$2" ] && calc "$1 / $2" || true; }
r2() { fmt "$1" "%.2f"; }
k() { fmt "$1" "%.0f"; }
errors_note() {
  local e
  e=$(field "$1" "$2")
  [ -n "$e" ] && [ "$e" != 0 ] && echo " ($e errors)"
}

for c in 64 256; do
  eval "o=\$ping${c}_ours n=\$ping${c}_nginx"
  or=$(field "$o" 1)
  nr=$(field "$n" 1)
  q=$(ratio "$or" "$nr")
  row "ping h1, $c conn, req/s" "$(k "$or")$(errors_note "$o" 3)" "$(k "$nr")$(errors_note "$n" 3)" \
    "$(r2 "$q")" ">= 1.0" "$([ -n "$q" ] && holds "$q >= 1.0" || echo "$na")"
  op=$(field "$o" 2)
  np=$(field "$n" 2)
  q=$(ratio "$op" "$np")
  row "ping h1, $c conn, p99 us" "$(k "$op")" "$(k "$np")" "$(r2 "$q")" "<= 1.0" \
    "$([ -n "$q" ] && holds "$q <= 1.0" || echo "$na")"
done
or=$(field "$h2_ours" 1)
nr=$(field "$h2_nginx" 1)
q=$(ratio "$or" "$nr")
row "ping h2, 64 conn x 16 streams, req/s" "$(k "$or")$(errors_note "$h2_ours" 2)" \
  "$(k "$nr")$(errors_note "$h2_nginx" 2)" "$(r2 "$q")" ">= 1.0" \
  "$([ -n "$q" ] && holds "$q >= 1.0" || echo "$na")"
or=$(field "$logs_ours" 1)
nr=$(field "$logs_nginx" 1)
q=$(ratio "$or" "$nr")
row "logs h1 (100 x 80 B), 64 conn, req/s" "$(k "$or")$(errors_note "$logs_ours" 3)" \
  "$(k "$nr")$(errors_note "$logs_nginx" 3) static file" "$(r2 "$q")" ">= 0.8" \
  "$([ -n "$q" ] && holds "$q >= 0.8" || echo "$na")"
for side in route inproc; do
  if [ $side = route ]; then v=$route_mibps name="hash ${BENCH_HASH_MIB} MiB, start route, MiB/s"
  else v=$inproc_hash_mibps name="hash ${BENCH_HASH_MIB} MiB, file_sha256, MiB/s"; fi
  q=$(ratio "$v" "$faster_mibps")
  row "$name" "$(k "$v")" "$(k "$faster_mibps") $faster_name" "$(r2 "$q")" ">= 0.9" \
    "$([ -n "$q" ] && holds "$q >= 0.9" || echo "$na")"
done
row "  openssl dgst / sha256sum, MiB/s" "" "$(k "$openssl_mibps") / $(k "$sha256sum_mibps")" "" "" ""
q=$(ratio "$cap_lps" "$wc_lps")
row "capture $((lines / 1000000))M lines, lines/s" "$(k "$cap_lps")" "$(k "$wc_lps") wc -l" "$(r2 "$q")" \
  ">= 0.5" "$([ -n "$q" ] && holds "$q >= 0.5" || echo "$na")"
for stat in med p99; do
  eval "s=\${start_$stat:-} b=\${bare_$stat:-}"
  over=""
  [ -n "$s" ] && [ -n "$b" ] && [ -n "$fixture_hash" ] && over=$(calc "$s - $b - $fixture_hash")
  q=$(ratio "$s" "$b")
  row "start to reply, $stat us" "$(k "$s")" "$(k "$b") bare spawn" "$(r2 "$q")" \
    "+$(k "$over") us over spawn+hash < 1000" "$([ -n "$over" ] && holds "$over < 1000" || echo "$na")"
done
row "  hashing the fixture child, median us" "$(k "$fixture_hash")" "" "" "" ""
for form in own_file sealed_copy; do
  v=$(lv "BM_start_large_$form" median_us)
  q=$(ratio "$v" "$large_anchor")
  row "start ${BENCH_LARGE_MIB} MiB program, ${form/_/ }, med us" "$(k "$v")" \
    "$(k "$large_anchor") openssl dgst + bare spawn" "$(r2 "$q")" "<= 1.2" \
    "$([ -n "$q" ] && holds "$q <= 1.2" || echo "$na")"
done
own_shmem=$(lv BM_start_large_own_file shmem_growth_kib)
copy_shmem=$(lv BM_start_large_sealed_copy shmem_growth_kib)
row "  Shmem while it runs, own file / sealed copy, MiB more" \
  "$(fmt "$(calc "$own_shmem / 1024")" "%.1f") / $(fmt "$(calc "$copy_shmem / 1024")" "%.1f")" "" "" \
  "own file: no growth" "$([ -n "$own_shmem" ] && holds "$own_shmem < 1024" || echo "$na")"
q=$(ratio "$ours_idle_mib" "$nginx_idle_mib")
row "memory idle, MiB RSS" "$(fmt "$ours_idle_mib" "%.1f")" "$(fmt "$nginx_idle_mib" "%.1f") nginx" \
  "$(r2 "$q")" "< 8" "$([ -n "$ours_idle_mib" ] && holds "$ours_idle_mib < 8" || echo "$na")"
q=$(ratio "$ours_more_mib" "$nginx_more_mib")
row "memory +${BENCH_IDLE_CONNECTIONS} idle conn, MiB more" "$(fmt "$ours_more_mib" "%.1f")" \
  "$(fmt "$nginx_more_mib" "%.1f") nginx" "$(r2 "$q")" "< 64" \
  "$([ -n "$ours_more_mib" ] && holds "$ours_more_mib < 64" || echo "$na")"
q=$(ratio "$(rv BM_log_ring_push)" "$(rv BM_log_ring_push_anchor)")
row "log ring push (full ring), pushes/s" "$(k "$(rv BM_log_ring_push)")" \
  "$(k "$(rv BM_log_ring_push_anchor)") deque+mutex" "$(r2 "$q")" "" ""
q=$(ratio "$(rb BM_log_ring_text)" "$(rb BM_log_ring_text_anchor)")
row "log ring text (full ring), MiB/s" "$(k "$(calc "$(rb BM_log_ring_text) / 1048576")")" \
  "$(k "$(calc "$(rb BM_log_ring_text_anchor) / 1048576")") plain join" "$(r2 "$q")" "" ""

echo
echo "Tamber helper benchmarks, $(date -u '+%Y-%m-%d %H:%M UTC'), $workers cores ($(
  grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//')), ${duration}s load runs, best of $BENCH_ROUNDS"
echo
printf '| %s | %s | %s | %s | %s | %s |\n' figure ours anchor ratio goal met
printf '|---|---|---|---|---|---|\n'
for r in "${rows[@]}"; do
  IFS='|' read -r a b c d e f <<<"$r"
  printf '| %s | %s | %s | %s | %s | %s |\n' "$a" "${b:-}" "${c:-}" "${d:-}" "${e:-}" "${f:-}"
done
exit 0
