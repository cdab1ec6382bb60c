<?php
// ns per call of md5 on a short string, best of 7 rounds (hooked or not,
// depending on the agent's settings).
$n = (int)$argv[1];
$best = INF;
for ($round = 0; $round < 7; $round++) {
    $t = hrtime(true);
    for ($i = 0; $i < $n; $i++) { md5('x'); }
    $best = min($best, (hrtime(true) - $t) / $n);
}
printf("%.0f\n", $best);
