<?php
// A request that makes 50 waited calls (a script changing its own file)
// while the agent never answers; the whole run is timed by the caller.
__vorlix_test_set('send_self_mutation', 1);
for ($i = 0; $i < 50; $i++) { touch(__FILE__); }
