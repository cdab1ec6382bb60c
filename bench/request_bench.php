<?php
// Module time of one request end plus start (test-only hook of the developer build).
$ns = __vorlix_test_request_cycle_ns((int)($_GET['n'] ?? $argv[1] ?? 20000));
sort($ns);
$at = function ($q) use ($ns) { return $ns[min(count($ns) - 1, (int)floor($q * count($ns)))] / 1000; };
printf("request end+start: runs %d  median %.2f us  p90 %.2f us\n", count($ns), $at(0.5), $at(0.9));
