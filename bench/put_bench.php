<?php
// file_put_contents of 100 bytes on one file, argv[1] times: a file report each
// call. With a second argument, prints the median wall time of a call in ns.
$n = (int)$argv[1];
$file = sys_get_temp_dir() . '/vp-put-bench-' . getmypid();
$data = str_repeat('x', 100);
$times = [];
for ($i = 0; $i < $n; $i++) {
    $t = hrtime(true);
    file_put_contents($file, $data);
    $times[] = hrtime(true) - $t;
}
unlink($file);
if (isset($argv[2])) { sort($times); echo $times[intdiv($n, 2)], "\n"; }
