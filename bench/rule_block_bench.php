<?php
// One call that a block rule stops (argv[1] is the blocked path): prints the
// microseconds from just before the call to the shutdown function, which
// runs once the halt has unwound the script. argv[2] calls to an allowed
// path come first, so that the event and send paths the halt shares with
// file reports are warm, as in a process that has served requests.
register_shutdown_function(function () {
    global $t;
    printf("\n%.1f\n", (hrtime(true) - $t) / 1000);
});
$path = $argv[1];
$warm = $path . '.warm';
for ($i = 0, $n = (int)($argv[2] ?? 0); $i < $n; $i++) { file_put_contents($warm, 'x'); }
@unlink($warm);
$t = hrtime(true);
file_put_contents($path, 'x');
