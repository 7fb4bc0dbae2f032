#pragma once

// Runs a test scenario in a child process: the test binary re-executes itself
// with QIV_SCENARIO=<name>, and the shared test main runs that scenario instead
// of the tests. Used where a test would otherwise disturb the test process
// (redirected standard streams, process exit codes, global singletons).

#include <string>
#include <utility>
#include <vector>

namespace qivtest {

using ScenarioFn = int (*)(int argc, char** argv);

struct ScenarioRegistrar
{
    ScenarioRegistrar(const char* name, ScenarioFn fn);
};

struct ChildResult
{
    int exitCode = -1;       // exit status when the child exited normally
    int signal = 0;          // terminating signal, 0 when it exited normally
    bool timedOut = false;
    std::string out;         // everything the child wrote to standard output
    std::string err;         // and to standard error
};

using EnvList = std::vector<std::pair<std::string, std::string>>;

// Runs the registered scenario `name` in a child copy of this binary. `env`
// adds or overrides environment variables ("" value with name "-X" removes X);
// `args` become the scenario's argv[1..].
ChildResult runScenario(const std::string& name, const EnvList& env = {}, const std::vector<std::string>& args = {},
                        int timeoutSeconds = 120);

// Runs an arbitrary program (absolute path, no shell) the same way.
ChildResult runProgram(const std::string& program, const std::vector<std::string>& args, const EnvList& env = {},
                       int timeoutSeconds = 120);

// A SIGKILL sent to the child `delayMicros` after the first occurrence of
// `marker` in its standard output (a child that ends earlier is not killed).
// ChildResult::signal tells whether the kill landed.
struct KillAt
{
    std::string marker;
    long long delayMicros = 0;
};
ChildResult runScenarioKilled(const std::string& name, const KillAt& kill, const EnvList& env = {},
                              const std::vector<std::string>& args = {}, int timeoutSeconds = 120);

// Called by the test main: runs the scenario named in QIV_SCENARIO and returns
// its exit code, or returns -1000 when none was requested.
constexpr int NoScenario = -1000;
int dispatchScenario(int argc, char** argv);

} // namespace qivtest

#define QIV_SCENARIO(name)                                                                                         \
    static int qiv_scenario_##name(int argc, char** argv);                                                          \
    static const ::qivtest::ScenarioRegistrar qiv_scenario_reg_##name(#name, &qiv_scenario_##name);                \
    static int qiv_scenario_##name([[maybe_unused]] int argc, [[maybe_unused]] char** argv)
