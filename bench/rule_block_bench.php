<?php
// One call that a block rule stops (argv[1] is the blocked path): prints the
// microseconds from just before the call to the shutdown function, which
// runs once the halt has unwound the script.
register_shutdown_function(function () {
    global $t;
    printf("\n%.1f\n", (hrtime(true) - $t) / 1000);
});
$path = $argv[1];
$t = hrtime(true);
file_put_contents($path, 'x');
