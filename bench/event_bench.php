<?php
// Times building, printing and sending one file-report event from a few
// frames deep (the test-only timing function of the developer build).
// Usage: php-cgi event_bench.php with QUERY_STRING n=<runs>
function runs($n) { return __vorlix_test_event_timing($n, '/srv/www/uploads/target.php', 'file_put_contents'); }
function handler($n) { return runs($n); }

$n = (int)($_GET['n'] ?? 2000);
handler(50);  // warm-up
$r = handler($n);
$ns = $r['ns'];
sort($ns);
$at = function ($q) use ($ns) { return $ns[min(count($ns) - 1, (int)floor($q * count($ns)))] / 1000; };
printf("runs %d  median %.1f us  p90 %.1f us  p99 %.1f us  json %d bytes\n",
       count($ns), $at(0.5), $at(0.9), $at(0.99), $r['bytes']);
