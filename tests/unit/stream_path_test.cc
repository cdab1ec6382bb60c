/*
 * Taking a stream path apart as PHP's stream layer does: the scheme PHP sees,
 * and the path each wrapper that leads to a local file opens next.
 */
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "policy/stream_path.h"

namespace {

size_t Scheme(const std::string &path)
{
    return vp_stream_scheme_length(path.data(), path.size());
}

/* "not local", or "plain:<inner>", or "nested:<inner>". */
std::string Inner(const std::string &path, int use)
{
    const char *inner = nullptr;
    size_t length = 0;
    const int kind = vp_stream_inner_path(path.data(), path.size(), Scheme(path), use, &inner, &length);
    if (kind == VP_STREAM_NOT_LOCAL) {
        EXPECT_EQ(inner, nullptr);
        return "not local";
    }
    EXPECT_TRUE(inner >= path.data() && inner + length == path.data() + path.size()) << "inner is the path's tail";
    return std::string(kind == VP_STREAM_PLAIN ? "plain:" : "nested:") + std::string(inner, length);
}

}  // namespace

TEST(StreamPath, SchemeAsPhpSeesIt)
{
    const struct {
        const char *path;
        size_t scheme;
    } cases[] = {
        {"/var/www/x.php", 0},
        {"x.php", 0},
        {"file:///x", 4},
        {"php://filter/resource=x", 3},
        {"compress.zlib://x", 13},
        {"a+b-c.d://x", 7},
        {"x://y", 0},          /* one letter is a drive, not a scheme */
        {"ab:/x", 0},          /* one slash */
        {"ab:", 0},
        {"ab://", 2},
        {"data:text/plain,x", 4},
        {"DATA:text/plain,x", 0},
        {"da_ta://x", 0},      /* "_" ends the scheme before the colon */
        {"dir/file://x", 0},
        {"", 0},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(Scheme(c.path), c.scheme) << c.path;
    }
}

TEST(StreamPath, WhatEachWrapperReaches)
{
    const struct {
        const char *path;
        int use;
        const char *reaches;
    } cases[] = {
        /* file:// when opening: localhost, remote hosts, the slashes */
        {"file:///srv/x.php", VP_PATH_OPENED, "plain:/srv/x.php"},
        {"file:////srv/x.php", VP_PATH_OPENED, "plain:/srv/x.php"},
        {"FILE://localhost/srv/x.php", VP_PATH_OPENED, "plain:/srv/x.php"},
        {"file://LOCALHOST//srv/x.php", VP_PATH_OPENED, "plain:/srv/x.php"},
        {"file://evil.example/srv/x.php", VP_PATH_OPENED, "not local"},
        {"file://", VP_PATH_OPENED, "plain:/"},
        /* file:// when unlinking, renaming, touching: seven bytes off */
        {"file:///srv/x.php", VP_PATH_CHANGED, "plain:/srv/x.php"},
        {"file://localhost/srv/x.php", VP_PATH_CHANGED, "plain:localhost/srv/x.php"},
        {"file://srv/x.php", VP_PATH_CHANGED, "plain:srv/x.php"},
        /* php://filter: after the first "/resource=", nested */
        {"php://filter/resource=/srv/x.php", VP_PATH_OPENED, "nested:/srv/x.php"},
        {"PHP://FILTER/write=string.rot13/resource=x.php", VP_PATH_OPENED, "nested:x.php"},
        {"php://filter/read=a|b/write=c/resource=compress.zlib:///x", VP_PATH_OPENED,
         "nested:compress.zlib:///x"},
        {"php://filter/resource=/a/resource=/b", VP_PATH_OPENED, "nested:/a/resource=/b"},
        {"php://filter/RESOURCE=/x", VP_PATH_OPENED, "not local"},
        {"php://filter/read=a", VP_PATH_OPENED, "not local"},
        {"php://filterx/resource=/x", VP_PATH_OPENED, "not local"},
        {"php://memory", VP_PATH_OPENED, "not local"},
        {"php://fd/3", VP_PATH_OPENED, "not local"},
        {"php://filter/resource=/x", VP_PATH_CHANGED, "not local"},
        /* the compression wrappers */
        {"compress.zlib:///srv/x.php", VP_PATH_OPENED, "nested:/srv/x.php"},
        {"Compress.Zlib://x.php", VP_PATH_OPENED, "nested:x.php"},
        {"compress.bzip2://php://filter/resource=/x", VP_PATH_OPENED, "nested:php://filter/resource=/x"},
        {"compress.zlib:///x", VP_PATH_CHANGED, "not local"},
        /* wrappers that reach no local file */
        {"http://example/x.php", VP_PATH_OPENED, "not local"},
        {"phar:///srv/a.phar/x.php", VP_PATH_OPENED, "not local"},
        {"data:text/plain,x", VP_PATH_OPENED, "not local"},
        {"/srv/x.php", VP_PATH_OPENED, "not local"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(Inner(c.path, c.use), c.reaches) << c.path << (c.use == VP_PATH_OPENED ? " opened" : " changed");
    }
}

/* The filter's search for "/resource=" stops at a NUL, as PHP's does on its
 * copy of the path. */
TEST(StreamPath, ANulEndsTheSearchForTheResource)
{
    const std::string path("php://filter/x\0/resource=/srv/x.php", 36);
    EXPECT_EQ(Inner(path, VP_PATH_OPENED), "not local");
}

TEST(StreamPath, DotPartsAreWholeParts)
{
    const struct {
        const char *path;
        bool has;
    } cases[] = {
        {"/srv/www/missing/../index.php", true},
        {"/srv/./index.php", true},
        {"./index.php", true},
        {"..", true},
        {"/srv/www/..", true},
        {"/srv//www/./", true},
        {"/srv/www/.htaccess", false},
        {"/srv/www/..hidden/x", false},
        {"/srv/www/x..", false},
        {"/srv/www/index.php", false},
        {"index.php", false},
        {"", false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(vp_path_has_dot_part(c.path), c.has) << c.path;
    }
}

TEST(StreamPath, TheKeyTheEnginesRealpathCacheIsAskedFor)
{
    const struct {
        const char *path;
        bool key;
    } cases[] = {
        {"/srv/www/index.php", true},
        {"/srv/www/.htaccess", true},
        {"/srv/www/..x", true},
        {"/x", true},
        /* asked as written: the engine looks the whole path up first */
        {"/srv//www/index.php", true},
        {"/srv/./www/index.php", true},
        {"/srv/www/missing/../index.php", true},
        /* taken off the end before the engine asks */
        {"/srv/www/", false},
        {"/srv/www/..", false},
        {"/srv/www/.", false},
        {"/", false},
        {"", false},
        /* made absolute first */
        {"srv/www/index.php", false},
        {"./index.php", false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(vp_path_is_cache_key(c.path, strlen(c.path)), c.key) << c.path;
    }
    const std::string nul("/srv/x\0y", 8);
    EXPECT_FALSE(vp_path_is_cache_key(nul.data(), nul.size()));
}
