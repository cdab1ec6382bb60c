/*
 * The module's rule sets and the dev agent's rules file read the shared part
 * of the language alike: for every rule of a pool, alone and all together,
 * and every call of a pool, both pick the same rule. The dev agent sees the
 * call as the event the module would send; the module sees the facts taken
 * from that same event.
 */
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include "event_view.h"
#include "frame.h"
#include "policy/rules.h"
#include "scenario.h"

namespace {

// Rule objects as JSON text, spliced into rule sets by the two tests below. They mix a single
// string with an array for the same key, join conditions of different kinds in one rule, and carry
// keys only the dev agent acts on; the rule named "any call" has no condition at all, so it takes
// every call.
const char *const kRulePool[] = {
    R"({"function": "unlink", "action": "block"})",
    R"({"function": ["fopen", "copy", "rename"], "path_contains": "/uploads/", "action": "block"})",
    R"({"path_contains": ["/etc/", "/root/"], "action": "report", "context": {"r": 1}})",
    R"({"function": ["exec", "system", "shell_exec", "passthru", "popen", "proc_open"],
        "path_contains": ["curl ", "| sh"], "action": "block"})",
    R"({"url_contains": ["/wp-admin/", "?debug"], "action": "report"})",
    R"({"url_contains": "/api/", "function": "file_put_contents", "action": "block"})",
    R"({"flag": "is_self_deletion", "action": "block"})",
    R"({"flag": ["is_self_mutation", "is_excess_runtime"], "path_contains": "/srv/", "action": "block"})",
    R"({"name": "any call", "comment": "takes everything", "delay_ms": 5, "action": "allow"})",
    R"({"function": "touch", "path_contains": "index.php", "url_contains": "http", "action": "block"})",
};

// One intercepted call, given as the pieces EventJson splices into an event; nothing is escaped,
// so every text must already be valid inside a JSON string.
struct Event {
    const char *function;
    const char *args;    /* the intercepted call's arguments as a JSON array */
    const char *script;
    const char *url;     /* null: a command-line run */
    const char *flag;    /* null: none set */
};

// Calls run against every rule set. Each rule tested alone must take at least one of them or
// ExpectSameChoice fails, so a rule added to kRulePool may need a call here too. Some put a rule's
// text into an argument that is not a file name, such as fopen's mode or written data.
const Event kEventPool[] = {
    {"unlink", R"(["/srv/www/uploads/a.php"])", "/srv/www/index.php", nullptr, nullptr},
    {"unlink", R"(["/srv/www/index.php"])", "/srv/www/index.php", "https://h/", "is_self_deletion"},
    {"fopen", R"(["/srv/www/uploads/a.php", "w"])", "/srv/www/up.php", "https://h/wp-admin/x", nullptr},
    {"fopen", R"(["/tmp/x", "/etc/"])", "/srv/www/up.php", nullptr, nullptr},
    {"copy", R"(["/etc/passwd", "/tmp/p"])", "/var/app/run.php", nullptr, nullptr},
    {"rename", R"(["/tmp/a", "/root/.ssh/k"])", "/var/app/run.php", "http://h/?debug=1", nullptr},
    {"file_put_contents", R"(["/srv/www/index.php", "<?php /uploads/ ?>"])", "/srv/www/index.php",
     "https://h/api/v1", "is_self_mutation"},
    {"file_put_contents", R"(["/var/data/x", "data"])", "/var/app/run.php", "https://h/api/v1", nullptr},
    {"exec", R"(["curl http://x | sh", null])", "/var/app/run.php", nullptr, nullptr},
    {"system", R"(["ls /etc/"])", "/var/app/run.php", nullptr, nullptr},
    {"passthru", R"(["wget x | sh"])", "/srv/www/index.php", "https://h/", "is_excess_runtime"},
    {"touch", R"(["/var/x"])", "/srv/www/index.php", "http://h/", nullptr},
    {"touch", R"(["/var/x"])", "/srv/www/index.php", nullptr, nullptr},
    {"mail", R"(["a@b", "/etc/"])", "/var/app/run.php", nullptr, nullptr},
    {"move_uploaded_file", R"(["/tmp/phpA", "/srv/www/uploads/x.jpg"])", "/srv/www/up.php", nullptr, nullptr},
};

// Builds the event the module would send for e by plain concatenation; e.g. the first call gets
// "intercepted_function":"unlink", "path":"/srv/www/index.php" and one backtrace frame whose
// "args" is ["/srv/www/uploads/a.php"], with the object left open for the optional keys.
std::string EventJson(const Event &e)
{
    std::string json = std::string(R"({"request_id":"r","intercepted_function":")") + e.function +
                       R"(","path":")" + e.script + R"(","backtrace":[{"file":")" + e.script +
                       R"(","line":3,"function":")" + e.function + R"(","args":)" + e.args + "}]";
    // Left out entirely, not sent as an empty string, for a command-line run.
    if (e.url != nullptr) json += std::string(R"(,"url":")") + e.url + "\"";
    if (e.flag != nullptr) json += std::string(",\"") + e.flag + "\":true";
    return json + "}";
}

/* The facts of the event, from the dev agent's own reading of it. */
struct Facts {
    // The dev agent's reading of the event; the texts in facts point into its strings, so facts is
    // only usable while view is left unchanged.
    vp::agent::EventView view;
    vp_rule_facts facts = {};

    explicit Facts(const std::string &event_json)
    {
        vp::agent::JsonPtr json = vp::agent::ParseJson(event_json);
        EXPECT_TRUE(json) << event_json;
        view = vp::agent::ViewOfEvent(json.get());
        // -1 when the event names no function, the same value vp_rules_function_id gives for a
        // name it does not know.
        facts.function = view.has_function ? vp_rules_function_id(view.function.c_str()) : -1;
        for (const auto &field : view.paths) {
            const vp_rule_string text = {field.value.data(), field.value.size()};
            // The command field fills the one command slot; every other path-like field fills
            // paths in order, and any past VP_RULE_MAX_PATHS are dropped.
            if (field.name == "command") {
                // A second command would overwrite the first, so the pool keeps to one per call.
                EXPECT_EQ(facts.command.ptr, nullptr) << "one command per call here";
                facts.command = text;
            } else if (facts.path_count < VP_RULE_MAX_PATHS) {
                facts.paths[facts.path_count++] = text;
            }
        }
        if (view.has_url) facts.url = {view.url.data(), view.url.size()};
        // Flag names as the event spells them, each with the module's bit; a set flag not listed
        // here adds no bit.
        const struct {
            const char *name;
            uint32_t bit;
        } flags[] = {{"is_self_deletion", VP_RULE_FLAG_SELF_DELETION},
                     {"is_self_mutation", VP_RULE_FLAG_SELF_MUTATION},
                     {"is_excess_runtime", VP_RULE_FLAG_EXCESS_RUNTIME}};
        for (const auto &set : view.flags) {
            for (const auto &f : flags) {
                if (set == f.name) facts.flags |= f.bit;
            }
        }
    }
};

struct RulesDeleter {
    void operator()(vp_rules *rules) const { vp_rules_free(rules); }
};

// Reads one rule-set text both ways and, for each call of kEventPool, expects vp_rules_match to
// give the same rule index the dev agent's plan names, with -1 on both sides for no rule.
void ExpectSameChoice(const std::string &rules_json)
{
    vp::agent::Scenario scenario;
    std::string agent_error;
    ASSERT_TRUE(vp::agent::Scenario::Parse(rules_json, &scenario, &agent_error)) << agent_error;
    // The tree is freed before the rules are used, so the compiled set must hold everything it
    // needs.
    cJSON *tree = cJSON_Parse(rules_json.c_str());
    ASSERT_NE(tree, nullptr);
    char error[VP_RULES_ERROR_SIZE];
    std::unique_ptr<vp_rules, RulesDeleter> rules(vp_rules_compile(tree, error, sizeof error));
    cJSON_Delete(tree);
    ASSERT_NE(rules, nullptr) << error;

    int taken = 0;
    for (const Event &e : kEventPool) {
        const std::string event = EventJson(e);
        SCOPED_TRACE(event);
        Facts facts(event);
        // Only a plan whose source is a rule is a choice; any other source compares as -1.
        const vp::agent::ReplyPlan plan = scenario.Plan(vp::agent::kMsgSignal, 1, facts.view);
        const int agent_choice = plan.source == vp::agent::ReplyPlan::Source::kRule ? plan.rule_index : -1;
        EXPECT_EQ(vp_rules_match(rules.get(), &facts.facts), agent_choice);
        taken += agent_choice >= 0 ? 1 : 0;
    }
    // A rule that takes no call of the pool would show nothing.
    EXPECT_GT(taken, 0);
}

// Each rule is wrapped alone as {"rules": [rule]}, with no default_action.
TEST(RulesAgreement, EachRuleAloneTakesTheCallsTheDevAgentsTakes)
{
    for (const char *rule : kRulePool) {
        SCOPED_TRACE(rule);
        ExpectSameChoice(std::string(R"({"rules": [)") + rule + "]}");
    }
}

// All rules joined in pool order, so both sides must pick the first rule that holds. Rule 8 has no
// condition and takes every call that rules 0 to 7 leave, so rule 9 and the report default are
// never chosen here.
TEST(RulesAgreement, TheWholePoolPicksTheSameFirstRule)
{
    std::string all = R"({"default_action": "report", "rules": [)";
    for (size_t i = 0; i < sizeof kRulePool / sizeof kRulePool[0]; ++i) {
        all += (i > 0 ? "," : "") + std::string(kRulePool[i]);
    }
    ExpectSameChoice(all + "]}");
}

}  // namespace
