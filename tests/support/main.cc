#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <errno.h>

#include <gtest/gtest.h>

int main(int argc, char **argv)
{
    testing::InitGoogleTest(&argc, argv);
    /* A private network namespace per test process: the agent's abstract
     * socket address is fixed, and tests run in parallel. */
    if (unshare(CLONE_NEWNET) != 0) {
        fprintf(stderr, "unshare(CLONE_NEWNET): %s (run the tests as root)\n", strerror(errno));
        return 1;
    }
    return RUN_ALL_TESTS();
}
