/*
 * Runs child processes for tests and collects their output, exit code or signal. A scenario is a
 * named function inside the test binary itself: the binary is started again with QIV_SCENARIO set,
 * and dispatchScenario in the child finds the function and returns its result. Registrars must
 * therefore have filled the table before dispatchScenario is called. The public run functions
 * differ only in program, environment and kill request, and all go through runChild.
 */
#include "testing/Scenario.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <stdexcept>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace qivtest {

namespace {

// A function-local static is built on first use, so registrars that are static objects in other
// source files can fill it whatever the initialisation order.
std::map<std::string, ScenarioFn>& scenarios()
{
    static std::map<std::string, ScenarioFn> table;
    return table;
}

std::string selfPath()
{
    char buf[4096];
    // readlink does not terminate the string, so one byte is held back for the zero added below.
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    if (n <= 0)
        throw std::runtime_error("cannot resolve /proc/self/exe");
    buf[n] = '\0';
    return buf;
}

} // namespace

ScenarioRegistrar::ScenarioRegistrar(const char* name, ScenarioFn fn)
{
    // Registering a name twice keeps the later function.
    scenarios()[name] = fn;
}

int dispatchScenario(int argc, char** argv)
{
    const char* name = std::getenv("QIV_SCENARIO");
    if (!name || !*name)
        return NoScenario;
    // An unknown name ends with 97 instead of NoScenario, so a misspelt scenario is not mistaken
    // for a normal start.
    auto it = scenarios().find(name);
    if (it == scenarios().end())
        return 97;
    ::unsetenv("QIV_SCENARIO");
    return it->second(argc, argv);
}

namespace {

ChildResult runChild(const std::string& program, const std::vector<std::string>& args, const EnvList& env,
                     int timeoutSeconds, const KillAt* kill)
{
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e; ++e) {
        const char* eq = std::strchr(*e, '=');
        if (eq)
            vars[std::string(*e, static_cast<size_t>(eq - *e))] = eq + 1;
    }
    // Entries apply in order over the inherited environment, so the last one for a name wins. A
    // key such as "-HOME" removes HOME.
    for (const auto& [k, v] : env) {
        if (!k.empty() && k[0] == '-')
            vars.erase(k.substr(1));
        else
            vars[k] = v;
    }
    std::vector<std::string> envStrings;
    for (const auto& [k, v] : vars)
        envStrings.push_back(k + "=" + v);
    // These pointers refer into envStrings, which must be complete by now and stay unchanged until
    // execve.
    std::vector<char*> envp;
    for (auto& s : envStrings)
        envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> argStrings{program};
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : argStrings)
        argv.push_back(s.data());
    argv.push_back(nullptr);

    // Close-on-exec keeps the pipe ends out of the new program. The copies made by dup2 lack that
    // flag, so descriptors 1 and 2 survive.
    int outPipe[2], errPipe[2];
    if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    // All strings and arrays are built before the fork, because a child of a threaded process may
    // not safely allocate memory.
    const pid_t pid = ::fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        ::dup2(outPipe[1], 1);
        ::dup2(errPipe[1], 2);
        ::execve(program.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(outPipe[1]);
    ::close(errPipe[1]);

    ChildResult result;
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::seconds(timeoutSeconds);
    bool killArmed = false;
    bool killSent = false;
    Clock::time_point killTime;
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    int open = 2;
    // Runs until both pipes reach end of file or the deadline passes. After a requested kill it
    // goes on reading, so output written before the kill is kept.
    while (open > 0) {
        const auto now = Clock::now();
        if (killArmed && !killSent && now >= killTime) {
            ::kill(pid, SIGKILL);
            killSent = true;
        }
        if (now >= deadline) {
            result.timedOut = true;
            ::kill(pid, SIGKILL);
            break;
        }
        // Sleeps until the deadline or the pending kill, whichever is sooner. ppoll takes
        // nanoseconds, so a delay given in microseconds is not rounded to milliseconds.
        auto until = deadline;
        if (killArmed && !killSent && killTime < until)
            until = killTime;
        const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(until - now);
        const timespec wait{static_cast<time_t>(left.count() / 1000000000),
                            static_cast<long>(left.count() % 1000000000)};
        const int ready = ::ppoll(fds, 2, &wait, nullptr);
        if (ready < 0 && errno == EINTR)
            continue;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char buf[65536];
            const ssize_t n = ::read(fds[i].fd, buf, sizeof(buf));
            if (n > 0) {
                (i == 0 ? result.out : result.err).append(buf, static_cast<size_t>(n));
                // Searches everything received so far, since a marker may be split between two
                // reads. Only standard output is searched, and the delay counts from the moment
                // the marker is seen here.
                if (i == 0 && kill && !killArmed && result.out.find(kill->marker) != std::string::npos) {
                    killArmed = true;
                    killTime = Clock::now() + std::chrono::microseconds(kill->delayMicros);
                }
            } else if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) {
                ::close(fds[i].fd);
                // ppoll ignores a negative descriptor, so the other pipe can still be waited for.
                fds[i].fd = -1;
                --open;
            }
        }
    }
    for (auto& f : fds)
        if (f.fd >= 0)
            ::close(f.fd);
    int status = 0;
    // Reaps the child so that no zombie remains, and retries when a signal interrupts the wait.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status))
        result.exitCode = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        result.signal = WTERMSIG(status);
    return result;
}

} // namespace

ChildResult runProgram(const std::string& program, const std::vector<std::string>& args, const EnvList& env,
                       int timeoutSeconds)
{
    return runChild(program, args, env, timeoutSeconds, nullptr);
}

ChildResult runScenario(const std::string& name, const EnvList& env, const std::vector<std::string>& args,
                        int timeoutSeconds)
{
    EnvList all = env;
    // Added last, so it overrides a QIV_SCENARIO in the caller's list.
    all.emplace_back("QIV_SCENARIO", name);
    return runChild(selfPath(), args, all, timeoutSeconds, nullptr);
}

ChildResult runScenarioKilled(const std::string& name, const KillAt& kill, const EnvList& env,
                              const std::vector<std::string>& args, int timeoutSeconds)
{
    EnvList all = env;
    all.emplace_back("QIV_SCENARIO", name);
    return runChild(selfPath(), args, all, timeoutSeconds, &kill);
}

} // namespace qivtest
