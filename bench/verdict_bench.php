<?php
// Time of each waited question (a verdict request and its answer), one at a
// time; prints the median and the 90th percentile in microseconds.
$n = (int)($argv[1] ?? 2000);
for ($i = 0; $i < 100; $i++) { __vorlix_test_send(8, '{"warm":1}', true); }
$times = [];
for ($i = 0; $i < $n; $i++) {
    $t = hrtime(true);
    __vorlix_test_send(8, '{"n":1}', true);
    $times[] = (hrtime(true) - $t) / 1000;
}
sort($times);
printf("median %.1f us, p90 %.1f us (%d questions)\n", $times[intdiv($n, 2)], $times[intdiv($n * 9, 10)], $n);
