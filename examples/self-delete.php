<?php
// A script that tries to delete itself: the agent is asked first, and blocks it.
echo "about to delete myself... ";
unlink(__FILE__);
echo "deleted (this line never runs)\n";
