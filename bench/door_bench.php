<?php
// One kind of file call, argv[2] times: "read" (file_get_contents),
// "fopen_r" (fopen for reading), "include", "put" (file_put_contents, an
// intercepted built-in) or "error_log" (error_log to a file, a door).
$kind = $argv[1];
$n = (int)$argv[2];
$file = sys_get_temp_dir() . '/vp-door-bench-' . getmypid();
file_put_contents($file, '<?php return 1;');
switch ($kind) {
    case 'read':
        for ($i = 0; $i < $n; $i++) { file_get_contents($file); }
        break;
    case 'fopen_r':
        for ($i = 0; $i < $n; $i++) { fclose(fopen($file, 'r')); }
        break;
    case 'include':
        for ($i = 0; $i < $n; $i++) { include $file; }
        break;
    case 'put':
        for ($i = 0; $i < $n; $i++) { file_put_contents($file, 'data'); }
        break;
    case 'error_log':
        for ($i = 0; $i < $n; $i++) { error_log('data', 3, $file); }
        break;
}
unlink($file);
