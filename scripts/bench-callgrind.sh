# Sourced by the benchmark scripts: instructions (callgrind) of a PHP run,
# and per file report: file_report_bench.php with 12,000 calls minus 2,000
# calls, over 10,000. Arguments go to php before the script; needs $top.
instructions() {
  valgrind --tool=callgrind --callgrind-out-file=/dev/null php -n "$@" 2>&1 | awk '/Collected/ {print $4}'
}
per_call() {
  local few many
  few=$(instructions "$@" "$top/bench/file_report_bench.php" 2000)
  many=$(instructions "$@" "$top/bench/file_report_bench.php" 12000)
  echo $(((many - few) / 10000))
}
