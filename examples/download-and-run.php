<?php
// A script that fetches code and pipes it into a shell: the agent is asked
// before the command runs, and its rules block it.
echo "fetching an installer... ";
echo shell_exec('curl -s http://127.0.0.1:9/install.sh | sh');
echo "ran it (this line never runs)\n";
