/*
 * Turns clock readings and loop counters into per-stage text lines. A caller takes a mark, does
 * its work, and takes another; subtracting the two leaves the figures for that stretch alone. Loop
 * counts and pending step lines live in thread-local storage, so marks, loop counting and
 * collection of the lines have to happen on one thread to belong together. With the switch off,
 * marks stay zero and no step line is stored.
 */
#include "core/Profile.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "core/Platform.h"

namespace surface_fit {

namespace {
// Loops counted on the thread that owned the pool for them: one run at a time
// profiles meaningfully, so plain thread-local counters suffice.
thread_local long long tLoops = 0;
thread_local double tLoopWall = 0, tLoopCpu = 0;
thread_local std::string tSteps;

double ClockSeconds(clockid_t id)
{
    timespec t;
    if (clock_gettime(id, &t) != 0)
        return 0;
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}
} // namespace

bool ProfileEnabled()
{
    // The lambda runs once, on the first call, so changing the variable later in the process has
    // no effect.
    static const bool enabled = [] {
        const char* v = std::getenv("SURFACE_FIT_PROFILE");
        return v && *v && std::strcmp(v, "0") != 0;
    }();
    return enabled;
}

double ThreadCpuTime() { return ClockSeconds(CLOCK_THREAD_CPUTIME_ID); }

ProfileMark ProfileMark::now()
{
    ProfileMark m;
    if (!ProfileEnabled())
        return m;
    m.wall = WallTime();
    m.callerCpu = ThreadCpuTime();
    m.processCpu = ClockSeconds(CLOCK_PROCESS_CPUTIME_ID);
    m.loops = tLoops;
    m.loopWall = tLoopWall;
    m.loopCallerCpu = tLoopCpu;
    return m;
}

ProfileMark ProfileMark::operator-(const ProfileMark& s) const
{
    // Counters only grow, so subtracting an earlier mark isolates one stage: 5 s of caller CPU
    // with 3 s of it in loops leaves 2 s serial.
    ProfileMark d;
    d.wall = wall - s.wall;
    d.callerCpu = callerCpu - s.callerCpu;
    d.processCpu = processCpu - s.processCpu;
    d.loops = loops - s.loops;
    d.loopWall = loopWall - s.loopWall;
    d.loopCallerCpu = loopCallerCpu - s.loopCallerCpu;
    return d;
}

ProfileMark& ProfileMark::operator+=(const ProfileMark& o)
{
    wall += o.wall;
    callerCpu += o.callerCpu;
    processCpu += o.processCpu;
    loops += o.loops;
    loopWall += o.loopWall;
    loopCallerCpu += o.loopCallerCpu;
    return *this;
}

std::string FormatProfileLine(const char* label, const ProfileMark& m)
{
    char buffer[512];
    // Output is cut at 511 characters, so a very long label would lose the last figures and the
    // newline.
    std::snprintf(buffer, sizeof(buffer),
                  "profile %s: wall %.3f s, serial cpu %.3f s, caller cpu %.3f s, process cpu %.3f s, loops %lld, "
                  "in loops %.3f s\n",
                  label, m.wall, m.serialCpu(), m.callerCpu, m.processCpu, m.loops, m.loopWall);
    return buffer;
}

void ProfileStep(const char* label, ProfileMark& mark)
{
    if (!ProfileEnabled())
        return;
    // One reading both ends this step and starts the next, so the time spent formatting the line
    // is charged to the next step.
    ProfileMark now = ProfileMark::now();
    tSteps += FormatProfileLine((std::string("  ") + label).c_str(), now - mark);
    mark = now;
}

void ProfileStepLine(const char* label, const ProfileMark& figures)
{
    if (ProfileEnabled())
        tSteps += FormatProfileLine((std::string("  ") + label).c_str(), figures);
}

void ProfileAdd(ProfileMark& sum, ProfileMark& mark)
{
    if (!ProfileEnabled())
        return;
    ProfileMark now = ProfileMark::now();
    sum += now - mark;
    mark = now;
}

std::string TakeProfileSteps()
{
    std::string s;
    // Swapping with an empty string hands over the text and clears the store together, so no line
    // is returned twice.
    s.swap(tSteps);
    return s;
}

namespace detail {
void CountLoop(double wall, double callerCpu)
{
    tLoops++;
    tLoopWall += wall;
    tLoopCpu += callerCpu;
}
} // namespace detail

} // namespace surface_fit
