#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/env_copy.h"

namespace {

const vp_env_name kNames[] = {
    {"HTTP_HOST", 9}, {"HTTPS", 5}, {"REQUEST_URI", 11}, {"REMOTE_ADDR", 11}, {"HTTP_X_FORWARDED_FOR", 20},
};
constexpr size_t kNameCount = sizeof(kNames) / sizeof(kNames[0]);

/* The values of kNames in the copy, "-" for none. */
std::vector<std::string> Found(const vp_env_copy &copy)
{
    const char *values[kNameCount];
    vp_env_find(copy.slots, copy.count, kNames, kNameCount, values);
    std::vector<std::string> found;
    for (const char *value : values) found.push_back(value != nullptr ? value : "-");
    return found;
}

}  // namespace

/* The copy reads the environment as it was when taken, whatever is done to
 * the array afterwards: a slot given a new text (putenv of a variable that
 * was there), an entry added after the last one and one taken out with the
 * rest moved down (unsetenv). */
TEST(EnvCopy, KeepsTheEnvironmentAsItWasWhenTaken)
{
    char host[] = "HTTP_HOST=site.example";
    char uri[] = "REQUEST_URI=/a?b=1";
    char addr[] = "REMOTE_ADDR=192.0.2.1";
    char forged_host[] = "HTTP_HOST=forged.example";
    char forged_https[] = "HTTPS=on";
    char *env[8] = {host, uri, addr, nullptr};
    vp_env_copy copy = {};
    ASSERT_TRUE(vp_env_copy_reserve(&copy, 3));
    ASSERT_TRUE(vp_env_copy_take(&copy, env));
    EXPECT_TRUE(copy.taken);
    EXPECT_EQ(copy.count, 3u);

    env[0] = forged_host;
    env[3] = forged_https;
    env[4] = nullptr;
    memmove(&env[1], &env[2], 4 * sizeof(char *));   /* REQUEST_URI taken out */
    EXPECT_EQ(Found(copy), (std::vector<std::string>{"site.example", "-", "/a?b=1", "192.0.2.1", "-"}));
    vp_env_copy_release(&copy);
    EXPECT_EQ(copy.slots, nullptr);
}

/* The length of an array copied before is reused only while its last entry
 * and terminator are where they were; an array that shrank, grew in place or
 * was replaced is counted again. */
TEST(EnvCopy, LengthOfTheArrayAsItIsNow)
{
    static char a[] = "A=1", b[] = "B=2", c[] = "C=3", d[] = "D=4";
    char *env[6] = {a, b, c, nullptr, nullptr, nullptr};
    char *other[3] = {d, nullptr, nullptr};
    vp_env_copy copy = {};
    ASSERT_TRUE(vp_env_copy_reserve(&copy, 4));
    const struct {
        const char *change;
        char **array;
        void (*apply)(char **env);
        size_t count;
    } steps[] = {
        {"first copy", env, [](char **) {}, 3},
        {"unchanged", env, [](char **) {}, 3},
        {"a slot replaced", env, [](char **e) { e[1] = d; }, 3},
        {"last entry taken out", env, [](char **e) { e[2] = nullptr; }, 2},
        {"two added in place", env, [](char **e) { e[2] = c; e[3] = a; e[4] = nullptr; }, 4},
        {"first taken out, rest moved down", env, [](char **e) { memmove(e, e + 1, 4 * sizeof(char *)); }, 3},
        {"another array", other, [](char **) {}, 1},
        {"back to the first", env, [](char **) {}, 3},
    };
    for (const auto &step : steps) {
        step.apply(step.array);
        ASSERT_TRUE(vp_env_copy_take(&copy, step.array)) << step.change;
        EXPECT_EQ(copy.count, step.count) << step.change;
        EXPECT_EQ(memcmp(copy.slots, step.array, (step.count + 1) * sizeof(char *)), 0) << step.change;
    }
    ASSERT_TRUE(vp_env_copy_take(&copy, nullptr));
    EXPECT_EQ(copy.count, 0u);
    EXPECT_EQ(copy.slots[0], nullptr);
    vp_env_copy_release(&copy);
}

/* Taking the copy allocates nothing: an environment larger than the room
 * made is not taken, and no room at all takes nothing. */
TEST(EnvCopy, NotTakenWhenItDoesNotFit)
{
    static char a[] = "A=1", b[] = "B=2";
    char *env[] = {a, b, nullptr};
    vp_env_copy copy = {};
    EXPECT_FALSE(vp_env_copy_take(&copy, env));
    EXPECT_FALSE(copy.taken);
    ASSERT_TRUE(vp_env_copy_reserve(&copy, 1));
    EXPECT_FALSE(vp_env_copy_take(&copy, env));
    EXPECT_FALSE(copy.taken);
    ASSERT_TRUE(vp_env_copy_reserve(&copy, 2));
    EXPECT_TRUE(vp_env_copy_take(&copy, env));
    EXPECT_EQ(copy.count, 2u);
    vp_env_copy_release(&copy);
}

/* Only whole names before an '=' match, the first entry of a name wins, and
 * values may be empty or hold further '='. */
TEST(EnvCopy, FindsWholeNamesInOnePass)
{
    const struct {
        std::vector<const char *> entries;
        std::vector<std::string> found;   /* HTTP_HOST, HTTPS, REQUEST_URI, REMOTE_ADDR, HTTP_X_FORWARDED_FOR */
    } cases[] = {
        {{}, {"-", "-", "-", "-", "-"}},
        {{"HTTP_HOST=h", "HTTPS=on", "REQUEST_URI=/u?a=b=c", "REMOTE_ADDR=", "HTTP_X_FORWARDED_FOR=1.2.3.4, 5.6.7.8"},
         {"h", "on", "/u?a=b=c", "", "1.2.3.4, 5.6.7.8"}},
        {{"HTTP_HOST=first", "HTTP_HOST=second"}, {"first", "-", "-", "-", "-"}},
        {{"HTTP_HOSTS=x", "HTTP_HOS=x", "HTTPS_X=1", "HTTP=1", "HTTPS", "http_host=x", "=x", "", "H"},
         {"-", "-", "-", "-", "-"}},
        {{"HTTP_X_FORWARDED_FOR_EXTRA=x", "REQUEST_URI_X=1", "REMOTE_ADDRESS=1", "REMOTE_ADDR=ok"},
         {"-", "-", "-", "ok", "-"}},
        {{"PATH=/bin", "HTTP_X_BENCH_1=v", "HTTPS=", "Z=HTTP_HOST=no"}, {"-", "", "-", "-", "-"}},
    };
    for (const auto &c : cases) {
        std::vector<std::string> texts(c.entries.begin(), c.entries.end());
        std::vector<char *> env;
        for (std::string &text : texts) env.push_back(&text[0]);
        env.push_back(nullptr);
        vp_env_copy copy = {};
        ASSERT_TRUE(vp_env_copy_reserve(&copy, texts.size()));
        ASSERT_TRUE(vp_env_copy_take(&copy, env.data()));
        EXPECT_EQ(Found(copy), c.found) << (c.entries.empty() ? "(empty)" : c.entries[0]);
        vp_env_copy_release(&copy);
    }
}
