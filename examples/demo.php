<?php
// A small script doing what the module watches: writing, copying, renaming
// and deleting files, and running commands.
$dir = sys_get_temp_dir() . '/vorlixprotect-demo';
@mkdir($dir);
file_put_contents("$dir/page.html", "<h1>hello</h1>\n");
copy("$dir/page.html", "$dir/page-copy.html");
rename("$dir/page-copy.html", "$dir/page-old.html");
$f = fopen("$dir/log.txt", 'w');
fwrite($f, "written through fopen\n");
fclose($f);
touch("$dir/stamp");
echo 'date says: ', exec('date -u +%Y'), "\n";
unlink("$dir/page-old.html");
echo "demo script done\n";
