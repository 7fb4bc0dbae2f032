#pragma once

// Stage profile of a run, behind the SURFACE_FIT_PROFILE environment switch.
//
// What bounds the thread speed-up is the work the calling thread does outside the
// parallel loops: a ProfileMark records the wall clock, the calling thread's CPU
// time, the process CPU time and the parallel loops run so far (with the calling
// thread's wall and CPU time inside them); the difference of two marks gives a
// stage's serial CPU time, which a busy machine does not inflate the way it does
// wall times.

#include <string>

namespace surface_fit {

// True when SURFACE_FIT_PROFILE is set to anything but "" or "0" (read once).
bool ProfileEnabled();

struct ProfileMark
{
    double wall = 0, callerCpu = 0, processCpu = 0;
    long long loops = 0;
    double loopWall = 0, loopCallerCpu = 0;

    // The current figures (all zero when profiling is off).
    static ProfileMark now();
    ProfileMark operator-(const ProfileMark& start) const;
    ProfileMark& operator+=(const ProfileMark& other);
    // Calling-thread CPU time outside the parallel loops.
    double serialCpu() const { return callerCpu - loopCallerCpu; }
};

// "profile <label>: wall .. s, serial cpu .. s, caller cpu .. s, process cpu .. s, loops .., in loops .. s\n"
std::string FormatProfileLine(const char* label, const ProfileMark& m);

// Profiling: records the line of a step inside a stage (the figures since `mark`,
// which then restarts), for the stage's timer to print after its own line.
void ProfileStep(const char* label, ProfileMark& mark);
// Records a step line with the given figures (a step summed over several parts).
void ProfileStepLine(const char* label, const ProfileMark& figures);
// Profiling: adds the figures since `mark` to `sum` and restarts `mark`.
void ProfileAdd(ProfileMark& sum, ProfileMark& mark);
// The recorded step lines, in order; clears them.
std::string TakeProfileSteps();

// Thread CPU time of the calling thread, in seconds.
double ThreadCpuTime();

namespace detail {
// Adds one parallel loop run by the calling thread as the pool's owner.
void CountLoop(double wall, double callerCpu);
} // namespace detail

} // namespace surface_fit
