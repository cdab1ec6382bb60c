#!/usr/bin/env bash
# The module's cost where it does work: a reported call (file_put_contents of
# 100 bytes with the agent reading, and with no agent; exec('true') with
# command reports on), a php-cgi request with 40 and 400 environment
# variables, and a PHP-FPM hello-world request. Instructions are callgrind's,
# as the difference of two runs of different lengths so that start-up and
# shut-down cancel out; wall times are medians. Run by scripts/bench.sh in its
# own network namespace.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
module=${VP_BENCH_MODULE:-$top/out/modules/vorlixprotect.so}
agent=$top/out/tools/agent/vorlix-dev-agent
work=$(mktemp -d)
agent_pid=
start_agent() {
  "$agent" --record /dev/null --ready-fd 3 3> >(cat >/dev/null) &
  agent_pid=$!
  sleep 0.3
}
stop_agent() {
  if [ -n "$agent_pid" ]; then kill "$agent_pid" 2>/dev/null; wait "$agent_pid" 2>/dev/null || true; fi
  agent_pid=
}
fpm_pid=
stop_fpm() {
  if [ -n "$fpm_pid" ]; then kill "$fpm_pid" 2>/dev/null; wait "$fpm_pid" 2>/dev/null || true; fi
  fpm_pid=
}
trap 'stop_agent; stop_fpm; rm -rf "$work"' EXIT

instructions() {
  valgrind --tool=callgrind --callgrind-out-file=/dev/null "$@" 2>&1 | awk '/Collected/ {print $4}'
}
# Instructions per iteration: (run of many - run of few) / (many - few).
# The command's iteration count is written as @N.
per_iteration() {
  local few=$1 many=$2
  shift 2
  local a b
  a=$(instructions "${@//@N/$few}")
  b=$(instructions "${@//@N/$many}")
  echo $(((b - a) / (many - few)))
}
row() {
  printf '%-58s %9s %9s %+8d   %9s %9s\n' "$1" "$2" "$3" "$(($3 - $2))" "$4" "$5"
}
header() {
  printf '%-58s %9s %9s %8s   %9s %9s\n' "$1" "without" "with" "added" "wall w/o" "wall with"
}
median_of() {
  # median of three runs of a command that prints one number
  local values=() v
  for _ in 1 2 3; do v=$("$@"); values+=("$v"); done
  printf '%s\n' "${values[@]}" | sort -n | sed -n 2p
}

php_plain=(php -n)
php_module=(php -n -d extension="$module")

# A row of a built-in called in a loop: label, the two loop lengths for
# callgrind, the loop length for the wall time, the script, then the
# module's further options.
call_row() {
  local label=$1 few=$2 many=$3 runs=$4 script=$5
  shift 5
  local without with
  without=$(per_iteration "$few" "$many" "${php_plain[@]}" "$script" @N)
  with=$(per_iteration "$few" "$many" "${php_module[@]}" "$@" "$script" @N)
  row "$label" "$without" "$with" "$(median_of "${php_plain[@]}" "$script" "$runs" t)" \
    "$(median_of "${php_module[@]}" "$@" "$script" "$runs" t)"
}

echo "== a reported call: instructions per call (callgrind, 3,000-call run minus 1,000-call run), median wall ns"
header "workload"
start_agent
call_row "file_put_contents, 100 bytes, agent connected" 1000 3000 20000 "$top/bench/put_bench.php"
call_row "exec('true'), command reports on, agent connected" 100 300 2000 "$top/bench/exec_bench.php" \
  -d vorlixprotect.log_all_commands=1
stop_agent
call_row "file_put_contents, 100 bytes, no agent listening" 1000 3000 20000 "$top/bench/put_bench.php"

echo
echo "== php-cgi -T N hello.php: instructions per request (callgrind, 2,000 minus 1,000 requests), median wall us per request"
header "workload"
for count in 40 400; do
  vars=(PATH=/usr/bin:/bin REQUEST_URI=/hello.php HTTP_HOST=bench.example REMOTE_ADDR=192.0.2.10)
  for ((i = ${#vars[@]}; i < count; i++)); do vars+=("HTTP_X_BENCH_$i=value-of-header-number-$i"); done
  # the environment is set before valgrind, which then measures php-cgi itself
  cgi_instructions() {
    env -i "${vars[@]}" valgrind --tool=callgrind --callgrind-out-file=/dev/null php-cgi -n "$@" 2>&1 >/dev/null |
      awk '/Collected/ {print $4}'
  }
  cgi_per_request() {
    local a b
    a=$(cgi_instructions "$@" -T 1000 "$top/bench/hello.php")
    b=$(cgi_instructions "$@" -T 2000 "$top/bench/hello.php")
    echo $(((b - a) / 1000))
  }
  cgi_wall() {
    local start end
    start=$(date +%s%N)
    env -i "${vars[@]}" php-cgi -n "$@" -T 2000 "$top/bench/hello.php" >/dev/null 2>&1
    end=$(date +%s%N)
    awk -v ns=$((end - start)) 'BEGIN { printf "%.1f\n", ns / 2000 / 1000 }'
  }
  without=$(cgi_per_request)
  with=$(cgi_per_request -d extension="$module")
  row "php-cgi hello.php, $count environment variables" "$without" "$with" \
    "$(median_of cgi_wall)" "$(median_of cgi_wall -d extension="$module")"
done

echo
echo "== PHP-FPM hello world, one static worker, agent connected: instructions of the worker per request (callgrind,"
echo "   1,300 minus 300 requests, two alternating rounds), worker CPU ns per request (schedstat, 20,000 requests,"
echo "   lowest of 3) and median wall us per request (last run)"
fpm_binary=$(ls /usr/sbin/php-fpm8.* | head -1)
fpm_config() {
  cat > "$work/fpm.conf" <<CONF
[global]
error_log = $work/fpm.log
daemonize = no
[bench]
listen = $work/fpm.sock
user = root
group = root
pm = static
pm.max_children = 1
clear_env = yes
CONF
  rm -f "$work/fpm.sock"
}
wait_for_socket() {
  for _ in $(seq 600); do [ -S "$work/fpm.sock" ] && return; sleep 0.05; done
}
# instructions of the worker after N requests: fpm_worker_instructions N [php options]
fpm_worker_instructions() {
  local n=$1
  shift
  fpm_config
  rm -f "$work"/cg.*
  valgrind --tool=callgrind --trace-children=yes --callgrind-out-file="$work/cg.%p" \
    "$fpm_binary" -n -R "$@" -y "$work/fpm.conf" -F 2>/dev/null &
  fpm_pid=$!
  wait_for_socket
  python3 "$top/bench/fcgi_bench.py" "$work/fpm.sock" "$top/bench/hello.php" "$n" >/dev/null
  kill -QUIT "$fpm_pid"
  wait "$fpm_pid" 2>/dev/null || true
  rm -f "$work/cg.$fpm_pid"
  fpm_pid=
  awk '/^summary:|^totals:/ {print $2; exit}' "$work"/cg.*
}
fpm_per_request() {
  local a b
  a=$(fpm_worker_instructions 300 "$@")
  b=$(fpm_worker_instructions 1300 "$@")
  echo $(((b - a) / 1000))
}
# prints "cpu_ns_per_request median_wall_us"
fpm_cpu() {
  fpm_config
  "$fpm_binary" -n -R "$@" -y "$work/fpm.conf" -F &
  fpm_pid=$!
  wait_for_socket
  python3 "$top/bench/fcgi_bench.py" "$work/fpm.sock" "$top/bench/hello.php" 500 >/dev/null
  local worker before after wall
  worker=$(pgrep -P "$fpm_pid" | head -1)
  before=$(cut -d' ' -f1 "/proc/$worker/schedstat")
  wall=$(python3 "$top/bench/fcgi_bench.py" "$work/fpm.sock" "$top/bench/hello.php" 20000)
  after=$(cut -d' ' -f1 "/proc/$worker/schedstat")
  stop_fpm
  echo "$(((after - before) / 20000)) $wall"
}
header "workload"
start_agent
for round in 1 2; do
  without=$(fpm_per_request)
  with=$(fpm_per_request -d extension="$module")
  row "php-fpm hello.php, instructions, round $round" "$without" "$with" "" ""
done
without_cpu=999999999 with_cpu=999999999
for _ in 1 2 3; do
  read -r cpu without_wall < <(fpm_cpu)
  [ "$cpu" -lt "$without_cpu" ] && without_cpu=$cpu
  read -r cpu with_wall < <(fpm_cpu -d extension="$module")
  [ "$cpu" -lt "$with_cpu" ] && with_cpu=$cpu
done
stop_agent
row "php-fpm hello.php, worker CPU ns" "$without_cpu" "$with_cpu" "$without_wall" "$with_wall"
