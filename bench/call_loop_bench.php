<?php
// n calls of one kind, each loop inside a function so that the JIT compiles
// it: a one-line user function, strrev of a short string called directly,
// or strrev through a variable function name. The string comes in as an
// argument: a literal would let the optimizer compute strrev('abc') ahead.
function one($i) { return $i + 1; }
function run_user($n, $s) { $x = 0; for ($i = 0; $i < $n; $i++) { $x = one($x); } return $x; }
function run_direct($n, $s) { $r = ''; for ($i = 0; $i < $n; $i++) { $r = strrev($s); } return $r; }
function run_variable($n, $s) { $f = 'strrev'; $r = ''; for ($i = 0; $i < $n; $i++) { $r = $f($s); } return $r; }
$run = 'run_' . $argv[1];
echo $run((int)$argv[2], $argv[3] ?? 'abc'), "\n";
