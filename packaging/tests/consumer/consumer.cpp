// An outside program built against the installed libraries: one call into each.
#include <cloud_alignment/math.h>
#include <hitcheck/hitcheck.h>
#include <qivdevs/proc_clock.h>
#include <surface_fit/surface_fit.h>

#include <cstdio>
#include <vector>

// Exits with 0 only when all four libraries give the expected answer, so a failure shows in the
// exit status as well as the printed line.
int main()
{
    float a0[3] = {0, 0, 0}, a1[3] = {1, 0, 0}, a2[3] = {0, 1, 0};
    // This triangle cuts the plane z = 0 from x = 0.2 to 0.6 at y = 0.2, inside the first one.
    float b0[3] = {0.2f, 0.2f, -1}, b1[3] = {0.2f, 0.2f, 1}, b2[3] = {0.6f, 0.2f, 0};
    const int hit = tri_tri_intersect(a0, a1, a2, b0, b1, b2);

    std::vector<double> values{3.0, 1.0, 2.0};
    const double median = cloud_alignment::math::compute_median(values);

    const bool aborted = surface_fit::aborted();

    proc_clock* clock = GetProcClock();
    const bool clockOk = clock != nullptr && clock->now().time_since_epoch().count() > 0;

    std::printf("hit=%d median=%g aborted=%d clock=%d\n", hit, median, aborted ? 1 : 0, clockOk ? 1 : 0);
    return (hit == 1 && median == 2.0 && !aborted && clockOk) ? 0 : 1;
}
