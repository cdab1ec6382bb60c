#include <errno.h>
#include <net/if.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

/* A new network namespace has its loopback interface down; the servers the
 * end-to-end tests start listen on 127.0.0.1. */
static bool BringLoopbackUp()
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    struct ifreq ifr;
    memset(&ifr, 0, sizeof(ifr));
    strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
    if (ok) {
        ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
        ok = ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
    }
    close(fd);
    return ok;
}

int main(int argc, char **argv)
{
    testing::InitGoogleTest(&argc, argv);
    /* A private network namespace per test process: the agent's abstract
     * socket address is fixed, and tests run in parallel. */
    if (unshare(CLONE_NEWNET) != 0) {
        fprintf(stderr, "unshare(CLONE_NEWNET): %s (run the tests as root)\n", strerror(errno));
        return 1;
    }
    if (!BringLoopbackUp()) {
        fprintf(stderr, "cannot bring the loopback interface up: %s\n", strerror(errno));
        return 1;
    }
    return RUN_ALL_TESTS();
}
