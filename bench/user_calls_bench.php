<?php
// A million calls of a one-line user function.
function one($i) { return $i + 1; }
$x = 0;
for ($i = 0; $i < 1000000; $i++) {
    $x = one($x);
}
echo $x, "\n";
