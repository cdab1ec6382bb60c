/*
 * End to end through nginx and PHP-FPM: what the agent receives from
 * recycled workers under concurrent load, verdicts reaching the request that
 * asked, descriptors that stay put over many requests, and an agent that
 * restarts while requests keep coming.
 */
#include <dirent.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent_run.h"
#include "fpm.h"
#include "harness.h"
#include "http.h"
#include "nginx.h"

using namespace vptest;

namespace {

/* An empty directory every worker may write in. */
void FreshMeetingDir(const std::string &path)
{
    RemoveTree(path);
    mkdir(path.c_str(), 0777);
    chmod(path.c_str(), 0777);
}

const char kHalt[] = "Vorlix Daduver: malware detected - execution halted";
const char kAgentAddress[] = "\0/tmp/vorlix-agent.socket";
const size_t kAgentAddressLen = sizeof(kAgentAddress) - 1;

/* The settings every test hands out: a verdict request whenever a script
 * changes itself. */
const char kSettings[] = R"("settings":{"config_id":1,"send_self_mutation":true})";

std::string Scenario(const std::string &rules, const std::string &more_settings = "")
{
    std::string settings = kSettings;
    if (!more_settings.empty()) settings.insert(settings.size() - 1, "," + more_settings);
    return "{" + settings + R"(,"rules":[)" + rules + "]}";
}

/* nginx on a document root holding nginx_work.php, in front of a pool. The
 * document root is also the scripts' scratch directory. */
class Site {
public:
    Site(const FpmOptions &fpm, int nginx_workers = 1) : pool_(fpm)
    {
        docroot_.Write("nginx_work.php", ReadFile(FixturePath("nginx_work.php")));
        if (!pool_.ready()) return;
        NginxOptions web;
        web.fpm_socket = pool_.socket_path();
        web.root = docroot_.path();
        web.workers = nginx_workers;
        nginx_.reset(new NginxServer(web));
    }

    bool ready() const { return pool_.ready() && nginx_ && nginx_->ready(); }
    FpmPool &pool() { return pool_; }
    NginxServer &nginx() { return *nginx_; }
    const std::string &dir() const { return docroot_.path(); }

    /* A request to nginx_work.php; extra is added to the query. */
    HttpRequest Work(const std::string &tag, const std::string &op, const std::string &extra = "") const
    {
        HttpRequest r;
        r.url = nginx_->Url("/nginx_work.php?tag=" + tag + "&dir=" + docroot_.path() + "&op=" + op + extra);
        r.timeout_ms = 20000;
        return r;
    }

    /* Stops nginx, then the pool (its processes send their last reports). */
    void Stop()
    {
        if (nginx_) {
            /* nginx met no trouble passing requests to the pool */
            for (const char *level : {"[error]", "[crit]", "[alert]", "[emerg]"})
                EXPECT_EQ(nginx_->ErrorLog().find(level), std::string::npos) << nginx_->ErrorLog();
            FpmStopResult r = nginx_->Stop();
            EXPECT_TRUE(r.clean && r.left_behind.empty()) << "nginx: exit " << r.exit_code << ", signal "
                                                          << r.term_signal << "\n" << nginx_->ErrorLog();
        }
        FpmStopResult r = pool_.Stop();
        EXPECT_TRUE(r.clean && r.left_behind.empty()) << "FPM: exit " << r.exit_code << ", signal " << r.term_signal
                                                      << "\n" << pool_.ErrorLog();
        /* no worker died badly or wrote to its standard streams; the only
         * warning allowed is a busy pool */
        std::istringstream log(pool_.ErrorLog());
        for (std::string line; std::getline(log, line);) {
            if (FpmWorkerForkedDuringShutdownLine(line)) continue;
            bool trouble = line.find("said into std") != std::string::npos ||
                           ((line.find("WARNING:") != std::string::npos || line.find("ERROR:") != std::string::npos ||
                             line.find("ALERT:") != std::string::npos) &&
                            line.find("max_children") == std::string::npos && line.find("seems busy") == std::string::npos);
            EXPECT_FALSE(trouble) << line;
        }
    }

private:
    TempDir docroot_;
    FpmPool pool_;
    std::unique_ptr<NginxServer> nginx_;
};

/* The pid nginx_work.php printed on its first line ("begin <tag> <pid>"). */
pid_t ServedBy(const HttpResult &r)
{
    size_t nl = r.body.find('\n');
    size_t sp = r.body.rfind(' ', nl);
    if (r.body.compare(0, 6, "begin ") != 0 || nl == std::string::npos || sp == std::string::npos) return -1;
    return (pid_t)atol(r.body.substr(sp + 1, nl - sp - 1).c_str());
}

bool Completed(const HttpResult &r, const std::string &tag)
{
    return r.ok && r.status == 200 && r.body.compare(0, 7 + tag.size(), "begin " + tag + " ") == 0 &&
           r.body.size() >= 5 + tag.size() && r.body.compare(r.body.size() - 5 - tag.size(), std::string::npos,
                                                             "end " + tag + "\n") == 0 &&
           r.body.find(kHalt) == std::string::npos;
}

/* One frame the agent recorded. */
struct Frame {
    int conn = 0;
    int type = 0;
    int terminator = -1;
    bool reserved_zero = false;
    pid_t peer = 0;
    const cJSON *json = nullptr;  /* null when the text was not JSON */

    /* The request's tag, from the GET data of an event. */
    std::string Tag() const
    {
        const cJSON *user = cJSON_GetObjectItemCaseSensitive(json, "user_data");
        return StrOf(cJSON_GetObjectItemCaseSensitive(user, "GET"), "tag");
    }
};

/* Everything one agent recorded, split into connections and frames. */
class Recording {
public:
    explicit Recording(const TestAgent &agent) : all_(agent.Records())
    {
        const cJSON *record;
        cJSON_ArrayForEach(record, all_) {
            const std::string event = StrOf(record, "event");
            if (event == "connect") {
                conn_peer_[(int)IntOf(record, "conn")] = (pid_t)IntOf(record, "peer_pid");
                continue;
            }
            if (event != "<none>") continue;
            Frame f;
            f.conn = (int)IntOf(record, "conn");
            f.type = (int)IntOf(record, "type");
            f.terminator = (int)IntOf(record, "terminator");
            f.reserved_zero = cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(record, "reserved_zero"));
            f.peer = (pid_t)IntOf(record, "peer_pid");
            const cJSON *json = cJSON_GetObjectItemCaseSensitive(record, "json");
            f.json = cJSON_IsObject(json) ? json : nullptr;
            if (cJSON_GetObjectItemCaseSensitive(record, "raw") != nullptr) f.json = nullptr;
            frames_.push_back(f);
        }
    }
    ~Recording() { cJSON_Delete(all_); }
    Recording(const Recording &) = delete;
    Recording &operator=(const Recording &) = delete;

    const std::vector<Frame> &frames() const { return frames_; }
    /* Connection number -> pid of the process that connected. */
    const std::map<int, pid_t> &connections() const { return conn_peer_; }
    std::vector<int> ConnectionsOf(pid_t pid) const
    {
        std::vector<int> conns;
        for (const auto &c : conn_peer_)
            if (c.second == pid) conns.push_back(c.first);
        return conns;
    }
    std::vector<const Frame *> OfType(int type) const
    {
        std::vector<const Frame *> out;
        for (const Frame &f : frames_)
            if (f.type == type) out.push_back(&f);
        return out;
    }
    std::vector<const Frame *> OfTag(const std::string &tag) const
    {
        std::vector<const Frame *> out;
        for (const Frame &f : frames_)
            if (f.json != nullptr && f.Tag() == tag) out.push_back(&f);
        return out;
    }

    /* The message types of a request's events. */
    std::multiset<int> TypesOf(const std::string &tag) const
    {
        std::multiset<int> types;
        for (const Frame *f : OfTag(tag)) types.insert(f->type);
        return types;
    }

    /* Every frame whole: JSON text, zero reserved bytes, a known terminator,
     * sent over the connection of the process it names. A 0x00 terminator
     * is allowed only where zero_allowed says so (first frame of a
     * connection made after a failed attempt). */
    void ExpectIntact(bool zero_allowed) const
    {
        std::set<int> seen_conn;
        for (const Frame &f : frames_) {
            SCOPED_TRACE("connection " + std::to_string(f.conn) + ", type " + std::to_string(f.type));
            bool first_on_conn = seen_conn.insert(f.conn).second;
            EXPECT_NE(f.json, nullptr);
            EXPECT_TRUE(f.reserved_zero);
            if (zero_allowed && first_on_conn) {
                EXPECT_TRUE(f.terminator == 7 || f.terminator == 0) << f.terminator;
            } else {
                EXPECT_EQ(f.terminator, 7);
            }
            ASSERT_EQ(conn_peer_.count(f.conn), 1u);
            EXPECT_EQ(conn_peer_.at(f.conn), f.peer);
            if (f.json != nullptr && cJSON_GetObjectItemCaseSensitive(f.json, "pid") != nullptr) {
                EXPECT_EQ(IntOf(f.json, "pid"), f.peer);
            }
        }
    }

private:
    cJSON *all_;
    std::map<int, pid_t> conn_peer_;
    std::vector<Frame> frames_;
};

/* Events of one request: all carry the same request id, the pid of the
 * worker that served it, and the URL and client nginx passed on; returns the
 * request id. */
std::string ExpectOneRequest(const Recording &rec, Site &site, const std::string &tag, pid_t worker)
{
    const std::string url = site.nginx().Url("/nginx_work.php?tag=" + tag + "&");
    std::vector<const Frame *> frames = rec.OfTag(tag);
    EXPECT_FALSE(frames.empty()) << "no event of request " << tag;
    if (frames.empty()) return "";
    std::string id = StrOf(frames[0]->json, "request_id");
    EXPECT_EQ(id.size(), 35u) << id;
    for (const Frame *f : frames) {
        EXPECT_EQ(StrOf(f->json, "request_id"), id) << tag;
        EXPECT_EQ(IntOf(f->json, "pid"), worker) << tag;
        EXPECT_EQ(StrOf(f->json, "sapi"), "fpm-fcgi");
        EXPECT_EQ(StrOf(f->json, "url").compare(0, url.size(), url), 0) << StrOf(f->json, "url");
        EXPECT_EQ(StrOf(f->json, "ip"), "127.0.0.1");
        EXPECT_EQ(StrOf(f->json, "user_agent").compare(0, 5, "curl/"), 0) << StrOf(f->json, "user_agent");
    }
    return id;
}

/* Unix sockets of this network namespace: inode -> peer inode, for the
 * sockets bound to the agent's address (the listening one and those it
 * accepted). Their peers are the module's ends of agent connections. */
std::set<unsigned> AgentClientInodes()
{
    std::set<unsigned> clients;
    int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) {
        ADD_FAILURE() << "netlink socket: " << strerror(errno);
        return clients;
    }
    struct {
        struct nlmsghdr nlh;
        struct unix_diag_req req;
    } ask = {};
    ask.nlh.nlmsg_len = sizeof(ask);
    ask.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    ask.nlh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    ask.req.sdiag_family = AF_UNIX;
    ask.req.udiag_states = ~0u;
    ask.req.udiag_show = UDIAG_SHOW_NAME | UDIAG_SHOW_PEER;
    if (send(fd, &ask, sizeof(ask), 0) != (ssize_t)sizeof(ask)) {
        ADD_FAILURE() << "sock_diag request: " << strerror(errno);
        close(fd);
        return clients;
    }
    alignas(struct nlmsghdr) char buf[32768];
    for (bool done = false; !done;) {
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n <= 0) {
            ADD_FAILURE() << "sock_diag reply: " << strerror(errno);
            break;
        }
        for (struct nlmsghdr *h = (struct nlmsghdr *)buf; NLMSG_OK(h, (size_t)n); h = NLMSG_NEXT(h, n)) {
            if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) {
                EXPECT_EQ(h->nlmsg_type, NLMSG_DONE) << "sock_diag error";
                done = true;
                break;
            }
            struct unix_diag_msg *m = (struct unix_diag_msg *)NLMSG_DATA(h);
            int len = (int)(h->nlmsg_len - NLMSG_LENGTH(sizeof(*m)));
            bool agent_address = false;
            unsigned peer = 0;
            for (struct rtattr *a = (struct rtattr *)(m + 1); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
                if (a->rta_type == UNIX_DIAG_NAME)
                    agent_address = RTA_PAYLOAD(a) == kAgentAddressLen &&
                                    memcmp(RTA_DATA(a), kAgentAddress, kAgentAddressLen) == 0;
                if (a->rta_type == UNIX_DIAG_PEER) peer = *(unsigned *)RTA_DATA(a);
            }
            if (agent_address && peer != 0) clients.insert(peer);
        }
    }
    close(fd);
    return clients;
}

/* The open descriptors of a process, and which of them are agent
 * connections. */
struct Descriptors {
    size_t count = 0;
    std::set<unsigned> agent_sockets;  /* inodes */
};

Descriptors DescriptorsOf(pid_t pid, const std::set<unsigned> &agent_clients)
{
    Descriptors d;
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR *fds = opendir(dir.c_str());
    EXPECT_NE(fds, nullptr) << dir;
    if (fds == nullptr) return d;
    while (struct dirent *e = readdir(fds)) {
        if (e->d_name[0] == '.') continue;
        ++d.count;
        char link[256] = {0};
        ssize_t n = readlink((dir + "/" + e->d_name).c_str(), link, sizeof(link) - 1);
        unsigned inode = 0;
        if (n > 0 && sscanf(link, "socket:[%u]", &inode) == 1 && agent_clients.count(inode) != 0)
            d.agent_sockets.insert(inode);
    }
    closedir(fds);
    return d;
}

std::map<pid_t, Descriptors> Snapshot(Site &site)
{
    std::set<unsigned> clients = AgentClientInodes();
    std::map<pid_t, Descriptors> all;
    all[site.pool().master_pid()] = DescriptorsOf(site.pool().master_pid(), clients);
    for (pid_t w : site.pool().WorkerPids()) all[w] = DescriptorsOf(w, clients);
    return all;
}

bool operator==(const Descriptors &a, const Descriptors &b)
{
    return a.count == b.count && a.agent_sockets == b.agent_sockets;
}

/* The descriptors once the pool is at rest. A worker whose response has
 * reached the client may still be closing that request's connection for a
 * moment, so a reading counts once a second one 100 ms later agrees; a leak
 * stays, a request's last steps do not. */
std::map<pid_t, Descriptors> SettledSnapshot(Site &site)
{
    std::map<pid_t, Descriptors> last = Snapshot(site);
    for (int i = 0; i < 30; ++i) {
        SleepMs(100);
        std::map<pid_t, Descriptors> now = Snapshot(site);
        if (now == last) return now;
        last = now;
    }
    return last;
}

std::string Tag(const std::string &prefix, int i) { return prefix + std::to_string(i); }

}  // namespace

/* A few dozen requests, some at the same time, while workers are recycled
 * every four requests: every frame arrives whole, each request's events carry
 * its own id and its worker's pid, each worker talks over its own
 * connection, and the start-up report comes from the master. */
TEST(E2eNginxFpm, RecycledWorkersUnderLoadReportWholeFrames)
{
    TestAgent agent(Scenario(R"({"type":8,"function":"touch","reply":{"action":1},"delay_ms":10})"));
    ASSERT_TRUE(agent.ready());
    FpmOptions fpm;
    fpm.pm = "dynamic";
    fpm.workers = 3;
    fpm.start_servers = 2;
    fpm.max_requests = 4;
    Site site(fpm, 2);
    ASSERT_TRUE(site.ready());
    const pid_t master = site.pool().master_pid();
    const std::vector<pid_t> initial = site.pool().WorkerPids();

    std::vector<std::string> tags;
    std::map<std::string, pid_t> served_by;
    for (int batch = 0; batch < 6; ++batch) {
        std::vector<HttpRequest> requests;
        std::vector<std::string> batch_tags;
        for (int i = 0; i < 6; ++i) {
            int n = batch * 6 + i;
            batch_tags.push_back(Tag("r", n));
            requests.push_back(site.Work(batch_tags.back(), n % 3 == 0 ? "touch" : "none"));
            if (n % 4 == 1) {
                requests.back().method = "POST";
                requests.back().body = "note=" + batch_tags.back();
            }
        }
        std::vector<HttpResult> results = HttpAll(requests);
        for (size_t i = 0; i < results.size(); ++i) {
            EXPECT_TRUE(Completed(results[i], batch_tags[i])) << results[i].status << "\n" << results[i].body;
            served_by[batch_tags[i]] = ServedBy(results[i]);
            tags.push_back(batch_tags[i]);
        }
    }
    site.Stop();
    agent.Stop();

    Recording rec(agent);
    rec.ExpectIntact(false);

    /* the start-up report: one, from the master, before any worker spoke */
    std::vector<const Frame *> stats = rec.OfType(4);
    std::vector<const Frame *> startup;
    for (const Frame *f : stats)
        if (StrOf(f->json, "status") == "startup") startup.push_back(f);
    ASSERT_EQ(startup.size(), 1u);
    EXPECT_EQ(startup[0]->peer, master);
    EXPECT_EQ(&rec.frames()[0], startup[0]);
    EXPECT_EQ(rec.ConnectionsOf(master).size(), 1u);

    /* every request: its own id, its worker's pid */
    std::set<std::string> ids;
    std::set<pid_t> workers;
    for (const std::string &tag : tags) {
        SCOPED_TRACE(tag);
        pid_t worker = served_by[tag];
        ASSERT_GT(worker, 0);
        EXPECT_NE(worker, master);
        workers.insert(worker);
        std::string id = ExpectOneRequest(rec, site, tag, worker);
        EXPECT_TRUE(ids.insert(id).second) << "request id " << id << " used twice";
    }
    /* the posted field arrived with its request */
    for (int n = 1; n < (int)tags.size(); n += 4) {
        for (const Frame *f : rec.OfTag(tags[n])) {
            const cJSON *post = cJSON_GetObjectItemCaseSensitive(cJSON_GetObjectItemCaseSensitive(f->json, "user_data"), "POST");
            EXPECT_EQ(StrOf(post, "note"), tags[n]);
        }
    }
    /* the new file; with touch also the new script, the verdict request and
     * the touch's own file report */
    for (int n = 0; n < (int)tags.size(); ++n) {
        std::multiset<int> want = n % 3 == 0 ? std::multiset<int>{3, 3, 8, 3} : std::multiset<int>{3};
        EXPECT_EQ(rec.TypesOf(tags[n]), want) << tags[n];
    }

    /* recycled: 36 requests at four per worker need at least nine workers,
     * each with one connection of its own, none of them the master's */
    EXPECT_GE(workers.size(), 9u);
    for (pid_t w : workers) EXPECT_EQ(rec.ConnectionsOf(w).size(), 1u) << "worker " << w;
    for (pid_t w : initial) EXPECT_EQ(rec.ConnectionsOf(w).size(), 1u) << "initial worker " << w;
    /* a worker the pool started but never gave a request says only that it
     * shuts down */
    for (const Frame &f : rec.frames()) {
        if (f.peer == master || workers.count(f.peer) != 0) continue;
        EXPECT_EQ(f.type, 4) << "from idle pid " << f.peer;
        EXPECT_EQ(StrOf(f.json, "status"), "shutdown") << "from idle pid " << f.peer;
    }
}

/* Concurrent requests wait for verdicts at the same time: exactly those
 * that rewrite their script are halted (with their own halt report), the
 * others complete; a worker that halted a request serves the next one. */
TEST(E2eNginxFpm, ConcurrentVerdictsReachTheirOwnRequests)
{
    TestAgent agent(Scenario(
        R"({"type":8,"function":"file_put_contents","reply":{"action":2,"context":{"rule":"rewrite"}},"delay_ms":40},)"
        R"({"type":8,"function":"touch","reply":{"action":1},"delay_ms":15})"));
    ASSERT_TRUE(agent.ready());
    FpmOptions fpm;
    fpm.workers = 4;
    Site site(fpm);
    ASSERT_TRUE(site.ready());

    /* blocked requests per round of four: a different mix each time */
    const char *const rounds[] = {"wtwt", "twwt", "tttw", "wwwt", "wttt", "wwww"};
    std::set<std::string> blocked;
    std::map<std::string, pid_t> served_by;
    int n = 0;
    for (const char *round : rounds) {
        SCOPED_TRACE(round);
        std::vector<HttpRequest> requests;
        std::vector<std::string> tags;
        for (int i = 0; i < 4; ++i, ++n) {
            tags.push_back(Tag("v", n));
            requests.push_back(site.Work(tags.back(), round[i] == 'w' ? "write" : "touch", "&meet=4"));
        }
        /* the requests meet in dir/meet: a fresh one for each round, made
         * here, so that no request reports making it */
        FreshMeetingDir(site.dir() + "/meet");
        std::vector<HttpResult> results = HttpAll(requests);
        std::set<pid_t> round_workers;
        for (int i = 0; i < 4; ++i) {
            const HttpResult &r = results[i];
            const std::string &tag = tags[i];
            served_by[tag] = ServedBy(r);
            round_workers.insert(ServedBy(r));
            if (round[i] == 'w') {
                blocked.insert(tag);
                EXPECT_EQ(r.status, 200);
                EXPECT_EQ(r.body.compare(0, 7 + tag.size(), "begin " + tag + " "), 0) << r.body;
                EXPECT_NE(r.body.find(kHalt), std::string::npos) << tag << ": " << r.body;
                EXPECT_EQ(r.body.find("end " + tag), std::string::npos) << r.body;
            } else {
                EXPECT_TRUE(Completed(r, tag)) << tag << ": " << r.body;
            }
        }
        /* the four met, so four workers served them */
        EXPECT_EQ(round_workers.size(), 4u);
    }
    site.Stop();
    agent.Stop();

    Recording rec(agent);
    rec.ExpectIntact(false);
    std::set<std::string> halted;
    for (const Frame *f : rec.OfType(2)) {
        std::string tag = f->Tag();
        EXPECT_TRUE(halted.insert(tag).second) << "two halt reports for " << tag;
        EXPECT_EQ(StrOf(f->json, "intercepted_function"), "file_put_contents");
        EXPECT_EQ(Compact(cJSON_GetObjectItemCaseSensitive(f->json, "context")), R"({"rule":"rewrite"})");
    }
    EXPECT_EQ(halted, blocked);
    /* the meeting file, the new file and script, the verdict request, then
     * the halt report, or the touch's file report; a blocked write never
     * ran, so it has no file report */
    for (const auto &request : served_by) {
        const std::string &tag = request.first;
        SCOPED_TRACE(tag);
        ExpectOneRequest(rec, site, tag, request.second);
        EXPECT_EQ(rec.TypesOf(tag), (std::multiset<int>{3, 3, 3, 8, blocked.count(tag) != 0 ? 2 : 3}));
    }
}

/* A block that comes after the module stopped waiting is not taken for the
 * verdict of the worker's next request: the late reply is discarded, the
 * request that asked went on, and so do the later ones. */
TEST(E2eNginxFpm, LateVerdictIsNotTakenForTheNextRequest)
{
    TestAgent agent(Scenario(R"({"type":8,"function":"file_put_contents","reply":{"action":2},"delay_ms":200},)"
                             R"({"type":8,"function":"touch","reply":{"action":1}})"));
    ASSERT_TRUE(agent.ready());
    FpmOptions fpm;
    fpm.workers = 1;
    Site site(fpm);
    ASSERT_TRUE(site.ready());

    const char *const ops[] = {"write", "touch", "write", "touch"};
    for (int i = 0; i < 4; ++i) {
        std::string tag = Tag("l", i);
        HttpResult r = Http(site.Work(tag, ops[i]));
        EXPECT_TRUE(Completed(r, tag)) << tag << ": " << r.body;
        /* the late block reaches the worker's connection before the next
         * request asks */
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
    }
    site.Stop();
    agent.Stop();
    Recording rec(agent);
    rec.ExpectIntact(false);
    EXPECT_TRUE(rec.OfType(2).empty());
    EXPECT_EQ(rec.OfType(8).size(), 4u);
}

/* Descriptors of the master and of each worker stay as they were after
 * warm-up over many requests, with the agent answering, absent, or silent
 * (every verdict wait times out). The master keeps only its own agent
 * connection, and no worker holds the master's. A wait that times out closes
 * its connection, so with a silent agent a worker holds one connection, not
 * always the same one. */
TEST(E2eNginxFpm, NoDescriptorLeakOverManyRequests)
{
    struct Case {
        const char *name;
        bool agent;
        const char *rules;
    };
    const Case cases[] = {
        {"answering", true, R"({"type":8,"function":"touch","reply":{"action":1}})"},
        {"absent", false, ""},
        {"silent", true, R"({"type":8,"function":"touch"})"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<TestAgent> agent;
        if (c.agent) {
            agent.reset(new TestAgent(Scenario(c.rules)));
            ASSERT_TRUE(agent->ready());
        }
        FpmOptions fpm;
        fpm.workers = 2;
        Site site(fpm);
        ASSERT_TRUE(site.ready());
        const pid_t master = site.pool().master_pid();

        int n = 0;
        auto load = [&](int pairs) {
            for (int i = 0; i < pairs; ++i, n += 2) {
                std::vector<HttpResult> results =
                    HttpAll({site.Work(Tag("d", n), "touch"), site.Work(Tag("d", n + 1), "touch")});
                for (int k = 0; k < 2; ++k)
                    EXPECT_TRUE(Completed(results[k], Tag("d", n + k))) << results[k].body;
            }
        };
        load(4);
        std::map<pid_t, Descriptors> before = SettledSnapshot(site);
        load(25);
        std::map<pid_t, Descriptors> after = SettledSnapshot(site);

        ASSERT_EQ(before.size(), 3u);
        ASSERT_EQ(after.size(), 3u);
        std::set<unsigned> master_sockets = before[master].agent_sockets;
        for (const auto &p : before) {
            pid_t pid = p.first;
            SCOPED_TRACE(pid == master ? "master" : "worker " + std::to_string(pid));
            ASSERT_EQ(after.count(pid), 1u) << "the process went away";
            EXPECT_EQ(after[pid].count, p.second.count);
            if (strcmp(c.name, "silent") != 0 || pid == master) {
                EXPECT_EQ(after[pid].agent_sockets, p.second.agent_sockets);
            }
            EXPECT_LE(after[pid].agent_sockets.size(), c.agent ? 1u : 0u);
            EXPECT_EQ(p.second.agent_sockets.size(), c.agent ? 1u : 0u);
            if (pid != master) {
                for (unsigned inode : p.second.agent_sockets)
                    EXPECT_EQ(master_sockets.count(inode), 0u) << "a worker holds the master's connection";
            }
        }
        site.Stop();
        if (!agent) continue;
        agent->Stop();
        /* the master spoke at start-up and shut-down only, on one connection */
        Recording rec(*agent);
        rec.ExpectIntact(false);
        EXPECT_EQ(rec.ConnectionsOf(master).size(), 1u);
        std::vector<std::string> master_reports;
        for (const Frame &f : rec.frames())
            if (f.peer == master) master_reports.push_back(std::to_string(f.type) + " " + StrOf(f.json, "status"));
        EXPECT_EQ(master_reports, (std::vector<std::string>{"4 startup", "4 shutdown"}));
    }
}

/* An agent that drops the connection instead of answering: the waiting
 * request goes on at once, the worker connects again and reports the broken
 * wait (error 1010) with that request's id over the new connection. */
TEST(E2eAgentRestart, ConnectionDroppedDuringAWait)
{
    TestAgent agent(Scenario(R"({"type":8,"function":"touch","close":true})"));
    ASSERT_TRUE(agent.ready());
    FpmOptions fpm;
    fpm.workers = 2;
    Site site(fpm);
    ASSERT_TRUE(site.ready());

    /* three requests per worker, the two of a round meeting so that each
     * worker serves one: after the third unanswered wait in a row a worker
     * stops waiting for a while (and so has no broken wait to report) */
    std::vector<std::string> tags;
    for (int i = 0; i < 6; i += 2) {
        FreshMeetingDir(site.dir() + "/meet");
        std::vector<HttpResult> results = HttpAll(
            {site.Work(Tag("c", i), "touch", "&meet=2"), site.Work(Tag("c", i + 1), "touch", "&meet=2")});
        EXPECT_NE(ServedBy(results[0]), ServedBy(results[1]));
        for (int k = 0; k < 2; ++k) {
            tags.push_back(Tag("c", i + k));
            EXPECT_TRUE(Completed(results[k], tags.back())) << results[k].body;
        }
    }
    site.Stop();
    agent.Stop();

    Recording rec(agent);
    rec.ExpectIntact(true);
    for (const std::string &tag : tags) {
        SCOPED_TRACE(tag);
        std::vector<const Frame *> verdicts, errors;
        for (const Frame *f : rec.OfType(8))
            if (f->Tag() == tag) verdicts.push_back(f);
        ASSERT_EQ(verdicts.size(), 1u);
        const std::string id = StrOf(verdicts[0]->json, "request_id");
        for (const Frame *f : rec.OfType(11))
            if (StrOf(f->json, "request_id") == id) errors.push_back(f);
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(IntOf(errors[0]->json, "type"), 1010);
        /* the wait ended because the agent closed, not at a time limit */
        EXPECT_EQ(StrOf(errors[0]->json, "message"), "Connection closed by the agent while waiting for the reply in ReadAUDS");
        EXPECT_EQ(errors[0]->peer, verdicts[0]->peer);
        EXPECT_GT(errors[0]->conn, verdicts[0]->conn);
    }
}

namespace {

/* One run of E2eAgentRestart.RequestsRideThroughAnAgentRestart. */
void RideThroughAgentRestart(const std::string &pm, int max_requests)
{
    const std::string scenario =
        Scenario(R"({"type":8,"function":"touch","reply":{"action":1},"delay_ms":50})", R"("stats_interval_secs":1)");
    std::unique_ptr<TestAgent> first(new TestAgent(scenario));
    ASSERT_TRUE(first->ready());
    FpmOptions fpm;
    fpm.workers = 3;
    fpm.pm = pm;
    fpm.max_requests = max_requests;
    Site site(fpm);
    ASSERT_TRUE(site.ready());
    const pid_t master = site.pool().master_pid();
    const std::vector<pid_t> workers = site.pool().WorkerPids();

    enum Phase { kFirst, kGone, kSecond };
    struct Done {
        std::string tag;
        Phase phase;
        HttpResult result;
    };
    std::mutex mu;
    std::vector<Done> done;
    std::atomic<int> phase(kFirst);
    std::atomic<bool> stop(false);
    std::atomic<int> next(0);
    auto stream = [&] {
        while (!stop) {
            std::string tag = Tag("s", next++);
            Phase at = (Phase)phase.load();
            HttpResult r = Http(site.Work(tag, "touch"));
            std::lock_guard<std::mutex> lock(mu);
            done.push_back({tag, at, r});
        }
    };
    auto count_in = [&](Phase p) {
        std::lock_guard<std::mutex> lock(mu);
        int n = 0;
        for (const Done &d : done) n += d.phase == p;
        return n;
    };
    auto wait_for = [&](Phase p, int n) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (count_in(p) < n && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    };
    std::vector<std::thread> streams;
    for (int i = 0; i < 3; ++i) streams.emplace_back(stream);

    wait_for(kFirst, 30);
    first->Stop();  /* lets it serve a while longer, then ends it */
    const long long gone_at = NowMs();
    phase = kGone;
    wait_for(kGone, 10);
    TestAgent second(scenario);
    /* A worker that found no agent tries again once per back-off period,
     * which doubles from 1 s: the next attempt comes at most the time of the
     * absence plus 1 s after the agent is back. */
    SleepMs((int)(NowMs() - gone_at) + 1500);
    phase = kSecond;
    wait_for(kSecond, 30);
    stop = true;
    for (std::thread &t : streams) t.join();
    ASSERT_TRUE(second.ready());
    EXPECT_GE(count_in(kFirst), 30);
    EXPECT_GE(count_in(kGone), 10);
    EXPECT_GE(count_in(kSecond), 30);
    site.Stop();
    second.Stop();

    /* Each request waits for one verdict (at most 500 ms by the module's
     * rules, with 2 ms for the connection check) and may send a running
     * statistics report (100 ms); the scripts themselves are quick. */
    const long long kBoundMs = 3000;
    for (const Done &d : done) {
        SCOPED_TRACE(d.tag + " in phase " + std::to_string(d.phase));
        EXPECT_TRUE(Completed(d.result, d.tag)) << d.result.status << "\n" << d.result.body << d.result.proc.err;
        EXPECT_LT(d.result.elapsed_ms, kBoundMs);
    }

    Recording old_rec(*first), new_rec(second);
    old_rec.ExpectIntact(false);
    new_rec.ExpectIntact(true);
    std::set<pid_t> talked_to_old, talked_to_new;
    for (const Frame &f : old_rec.frames()) talked_to_old.insert(f.peer);
    for (const Frame &f : new_rec.frames()) {
        if (f.peer != master) talked_to_new.insert(f.peer);
    }
    /* the master's shut-down report reached the new agent too */
    std::vector<const Frame *> master_frames;
    for (const Frame &f : new_rec.frames())
        if (f.peer == master) master_frames.push_back(&f);
    ASSERT_EQ(master_frames.size(), 1u);
    EXPECT_EQ(StrOf(master_frames[0]->json, "status"), "shutdown");
    EXPECT_FALSE(talked_to_new.empty());
    /* One connection each. On a busy machine an answer may come after its
     * wait ran out; the worker then takes a new connection, so that the
     * late answer cannot pass for the next one: a worker never has more
     * connections than waits it made, plus one. */
    for (pid_t w : talked_to_new) {
        size_t waits = 0;
        for (const Frame &f : new_rec.frames()) waits += f.peer == w && (f.type == 8 || f.type == 4);
        const size_t connections = new_rec.ConnectionsOf(w).size();
        EXPECT_GE(connections, 1u) << "worker " << w;
        EXPECT_LE(connections, 1 + waits) << "worker " << w;
    }
    /* without recycling, the workers that talk to the new agent are the
     * ones that had talked to the old one */
    if (max_requests == 0) {
        for (pid_t w : talked_to_new) {
            SCOPED_TRACE(w);
            EXPECT_NE(std::find(workers.begin(), workers.end(), w), workers.end()) << "not one of the pool's workers";
            EXPECT_EQ(talked_to_old.count(w), 1u) << "this worker never talked to the first agent";
        }
    }
    /* every request started after the new agent was up (and the back-off
     * period of the workers over) asked it */
    std::set<std::string> asked_new;
    for (const Frame *f : new_rec.OfType(8)) asked_new.insert(f->Tag());
    int second_phase = 0, answered = 0;
    for (const Done &d : done) {
        if (d.phase != kSecond) continue;
        ++second_phase;
        answered += asked_new.count(d.tag);
    }
    EXPECT_GT(second_phase, 0);
    EXPECT_EQ(answered, second_phase);
}

}  // namespace

/* A steady stream of requests, each waiting for a verdict, while the agent
 * is stopped and started again: no request waits longer than the module's
 * bounded waits allow, all complete with their whole output, and the
 * workers that had talked to the old agent reconnect to the new one;
 * workers forked after the old agent went connect to the new one as well. */
TEST(E2eAgentRestart, RequestsRideThroughAnAgentRestart)
{
    struct Case {
        const char *name;
        const char *pm;
        int max_requests;  /* recycled workers are forked from a master whose connection broke */
    };
    const Case cases[] = {{"same workers", "static", 0}, {"recycled workers", "dynamic", 5}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RideThroughAgentRestart(c.pm, c.max_requests);
    }
}
