<?php
// Wall time per call of a built-in, in a loop: fopen of an existing file in
// read mode (nothing sent), or file_put_contents (a file report each call).
$what = $argv[1];
$n = (int)$argv[2];
$dir = sys_get_temp_dir() . '/vp-call-bench-' . getmypid();
@mkdir($dir);
$file = "$dir/existing.txt";
file_put_contents($file, 'data');
$best = INF;
for ($round = 0; $round < 7; $round++) {
    $t = hrtime(true);
    if ($what === 'fopen') {
        for ($i = 0; $i < $n; $i++) { fclose(fopen($file, 'r')); }
    } else {
        for ($i = 0; $i < $n; $i++) { file_put_contents($file, 'data'); }
    }
    $best = min($best, (hrtime(true) - $t) / $n);
}
unlink($file);
rmdir($dir);
printf("%.0f\n", $best);
