/*
 * One PHP run beside a test agent, and ways to look at what the agent got.
 */
#ifndef VP_TESTS_AGENT_RUN_H
#define VP_TESTS_AGENT_RUN_H

#include <string>
#include <vector>

#include <cjson/cJSON.h>

#include "harness.h"

namespace vptest {

class AgentRun {
public:
    /* Starts an agent with the scenario (may be empty), runs PHP, stops the agent. */
    AgentRun(const std::string &scenario, const PhpRun &run);
    ~AgentRun();
    AgentRun(const AgentRun &) = delete;
    AgentRun &operator=(const AgentRun &) = delete;

    const ProcResult &result() const { return result_; }
    /* The JSON of every event, in arrival order (statistics reports left out). */
    std::vector<cJSON *> Frames() const;
    std::vector<cJSON *> FramesOfType(int type) const;
    /* The message types of the events in arrival order (statistics reports left out). */
    std::vector<int> Types() const;
    /* Every record line of the agent: frames and connection events. */
    const cJSON *records() const { return records_; }

private:
    ProcResult result_;
    cJSON *records_ = nullptr;
};

/* The record lines (frames, with their "json") of one message type. */
std::vector<cJSON *> RecordsOfType(const cJSON *records, int type);

int64_t IntOf(const cJSON *object, const char *key);       /* -1 when absent */
std::string StrOf(const cJSON *object, const char *key);   /* "<none>" when absent */
std::vector<std::string> KeysOf(const cJSON *object);
std::string Compact(const cJSON *item);
/* Parses the run's output as JSON (the caller deletes it). */
cJSON *JsonOf(const std::string &text);

}  // namespace vptest

#endif
