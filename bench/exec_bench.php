<?php
// exec('true'), argv[1] times: a command report each call when commands are
// reported. With a second argument, prints the median wall time of a call in ns.
$n = (int)$argv[1];
$times = [];
for ($i = 0; $i < $n; $i++) {
    $t = hrtime(true);
    exec('true');
    $times[] = hrtime(true) - $t;
}
if (isset($argv[2])) { sort($times); echo $times[intdiv($n, 2)], "\n"; }
