/*
 * Runs one PHP invocation while a TestAgent listens and keeps the agent's record lines as a cJSON
 * array owned by the AgentRun. The constructor fixes the order: it starts the agent, runs PHP to
 * completion, stops the agent and only then reads the records. Frames, Types and FramesOfType hand
 * out pointers into records_, and those pointers are valid only while the AgentRun lives. The free
 * helpers read fields with fallbacks instead of failing.
 */
#include "agent_run.h"

#include <stdlib.h>

#include <gtest/gtest.h>

namespace vptest {

AgentRun::AgentRun(const std::string &scenario, const PhpRun &run)
{
    TestAgent agent(scenario);
    EXPECT_TRUE(agent.ready());
    result_ = RunPhp(run);
    // Stopping the agent before calling Records() takes the snapshot only after the agent has
    // handled everything PHP sent.
    agent.Stop();
    records_ = agent.Records();
}

// cJSON_Delete frees the whole array, so every pointer returned by the accessors dangles after
// this.
AgentRun::~AgentRun() { cJSON_Delete(records_); }

std::vector<cJSON *> AgentRun::Frames() const
{
    std::vector<cJSON *> frames;
    cJSON *record;
    cJSON_ArrayForEach(record, records_) {
        const cJSON *t = cJSON_GetObjectItemCaseSensitive(record, "type");
        // Records whose type is missing or not a number are skipped along with type 4. A kept
        // record that lacks "json" yields a null entry.
        if (cJSON_IsNumber(t) && t->valueint != 4) {
            frames.push_back(cJSON_GetObjectItemCaseSensitive(record, "json"));
        }
    }
    return frames;
}

std::vector<int> AgentRun::Types() const
{
    std::vector<int> types;
    cJSON *record;
    cJSON_ArrayForEach(record, records_) {
        const cJSON *t = cJSON_GetObjectItemCaseSensitive(record, "type");
        if (cJSON_IsNumber(t) && t->valueint != 4) types.push_back(t->valueint);
    }
    return types;
}

std::vector<cJSON *> RecordsOfType(const cJSON *records, int type)
{
    std::vector<cJSON *> frames;
    cJSON *record;
    cJSON_ArrayForEach(record, records) {
        const cJSON *t = cJSON_GetObjectItemCaseSensitive(record, "type");
        if (cJSON_IsNumber(t) && t->valueint == type) frames.push_back(record);
    }
    return frames;
}

std::vector<cJSON *> AgentRun::FramesOfType(int type) const
{
    std::vector<cJSON *> frames;
    for (cJSON *record : RecordsOfType(records_, type)) {
        frames.push_back(cJSON_GetObjectItemCaseSensitive(record, "json"));
    }
    return frames;
}

int64_t IntOf(const cJSON *object, const char *key)
{
    const cJSON *item = cJSON_GetObjectItemCaseSensitive(object, key);
    // The cast truncates toward zero, so 3.9 becomes 3. A stored -1 reads the same as an absent
    // key.
    return cJSON_IsNumber(item) ? (int64_t)item->valuedouble : -1;
}

std::string StrOf(const cJSON *object, const char *key)
{
    const cJSON *item = cJSON_GetObjectItemCaseSensitive(object, key);
    return cJSON_IsString(item) ? item->valuestring : "<none>";
}

std::vector<std::string> KeysOf(const cJSON *object)
{
    std::vector<std::string> keys;
    const cJSON *item;
    cJSON_ArrayForEach(item, object) keys.push_back(item->string ? item->string : "");
    return keys;
}

std::string Compact(const cJSON *item)
{
    if (item == nullptr) return "<none>";
    char *text = cJSON_PrintUnformatted(item);
    // cJSON_PrintUnformatted returns a malloc'd buffer, which is freed here once its text has been
    // copied.
    std::string out = text ? text : "";
    free(text);
    return out;
}

cJSON *JsonOf(const std::string &text)
{
    cJSON *doc = cJSON_Parse(text.c_str());
    // On a parse failure the test is marked failed with the text shown, and nullptr is returned.
    EXPECT_NE(doc, nullptr) << text;
    return doc;
}

}  // namespace vptest
