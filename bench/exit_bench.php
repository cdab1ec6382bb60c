<?php
// The engine's own way to stop a script, timed as rule_block_bench.php times
// a blocked call: the same message, flushed, then exit(); prints the
// microseconds from just before it to the shutdown function. argv[2] calls
// to a file under argv[1] come first, as there.
register_shutdown_function(function () {
    global $t;
    printf("\n%.1f\n", (hrtime(true) - $t) / 1000);
});
$warm = $argv[1] . '.warm';
for ($i = 0, $n = (int)($argv[2] ?? 0); $i < $n; $i++) { file_put_contents($warm, 'x'); }
@unlink($warm);
$t = hrtime(true);
echo "Vorlix Daduver: malware detected - execution halted";
flush();
exit();
