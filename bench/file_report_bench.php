<?php
// file_put_contents on one file, argv[1] times: each call is a file report.
$n = (int)$argv[1];
$file = sys_get_temp_dir() . '/vp-file-report-bench-' . getmypid();
for ($i = 0; $i < $n; $i++) { file_put_contents($file, 'data'); }
unlink($file);
