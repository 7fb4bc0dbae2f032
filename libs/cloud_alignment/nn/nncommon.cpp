// Settings, fatal-error reporting and point-array utilities of the
// natural-neighbour library.
#include "nn_internal.h"

#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

using nn_internal::alloc_array;
using nn_internal::alloc_zeroed;
using nn_internal::realloc_array;

extern "C" {

// Process-wide switches, read during each call, so a change also reaches interpolators that
// already exist. A nonzero nn_verbose turns on listings on standard error. In those, a
// nn_test_vertice of -1 prints the whole weight list and another value prints only that vertex's
// weight. nn_rule 0 selects Sibson weights and 1 the non-Sibsonian ones.
int nn_verbose = 0;
int nn_test_vertice = -1;
int nn_rule = 0;
const char* nn_version = "1.86.2";

// Never returns: the formatted text, cut to 1023 characters if longer, goes to standard error and
// then travels in the exception. Callers must release what they hold before calling, unless a
// catch block or destructor does it for them.
void nn_quit(const char* format, ...) {
    char message[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(message, sizeof message, format, args);
    va_end(args);

    // Flushed first so that ordinary output already produced appears ahead of the error text.
    std::fflush(stdout);
    std::fprintf(stderr, "  error: libnn: %s", message);
    std::fflush(stderr);
    throw std::runtime_error(message);
}

// Returns 1 on success and 0 with *value set to NaN otherwise. Only a token with no leading number
// fails: "12abc" gives 12, because the position where parsing stopped is compared with the start
// of the token and not with its end.
int str2double(char* token, double* value) {
    if (token == nullptr) {
        *value = NAN;
        return 0;
    }
    char* end = nullptr;
    const double v = nn_internal::strtod_c(token, &end);
    if (end == token) {
        *value = NAN;
        return 0;
    }
    *value = v;
    return 1;
}

// Reads one point per line into a malloc'd array that the caller frees. The outputs are cleared
// before anything can fail, so an unsupported dim, an input without usable lines or an exception
// leaves a count of 0 and a null array.
void points_read(char* fname, int dim, int* n, nn::point** points) {
    *n = 0;
    *points = nullptr;
    if (dim != 2 && dim != 3)
        return;

    const bool from_stdin = fname == nullptr || std::strcmp(fname, "stdin") == 0 || std::strcmp(fname, "-") == 0;
    FILE* f = from_stdin ? stdin : std::fopen(fname, "r");
    if (f == nullptr)
        nn_quit("%s: %s\n", fname, std::strerror(errno));

    int count = 0;
    int capacity = 1024;
    nn::point* pts = nullptr;
    try {
        pts = alloc_array<nn::point>(capacity);
        char line[1024];
        while (std::fgets(line, sizeof line, f) != nullptr) {
            // Growing before the line is parsed guarantees that pts[count] is writable below. The
            // capacity is doubled only after the reallocation succeeded, and the check against
            // half of INT32_MAX keeps that doubling from overflowing an int.
            if (count == capacity) {
                if (capacity > INT32_MAX / 2)
                    throw std::bad_alloc();
                pts = realloc_array(pts, static_cast<std::size_t>(capacity) * 2);
                capacity *= 2;
            }
            if (line[0] == '#')
                continue;

            static const char seps[] = " ,;\t";
            char* save = nullptr;
            // The line is parsed straight into the next free slot, and count moves on only when
            // every wanted field was read. A header, a blank line or a line with too few numbers
            // therefore leaves a slot that the next line overwrites. With dim 2, z keeps this NaN.
            nn::point* p = &pts[count];
            p->z = NAN;
            char* token = strtok_r(line, seps, &save);
            if (token == nullptr || !str2double(token, &p->x))
                continue;
            token = strtok_r(nullptr, seps, &save);
            if (token == nullptr || !str2double(token, &p->y))
                continue;
            if (dim == 3) {
                token = strtok_r(nullptr, seps, &save);
                if (token == nullptr || !str2double(token, &p->z))
                    continue;
            }
            ++count;
        }
    } catch (...) {
        std::free(pts);
        if (!from_stdin)
            std::fclose(f);
        throw;
    }

    if (count == 0) {
        std::free(pts);
        pts = nullptr;
    } else {
        pts = realloc_array(pts, static_cast<std::size_t>(count));
    }

    if (!from_stdin && std::fclose(f) != 0) {
        // errno is saved before the call to free, which may change it.
        const int err = errno;
        std::free(pts);
        nn_quit("%s: %s\n", fname, std::strerror(err));
    }
    *n = count;
    *points = pts;
}

// Fills an nx by ny grid row by row, x running fastest. Only x and y are written; z stays
// uninitialised until the caller sets it. A grid without cells gives a null array, and a total
// beyond INT32_MAX throws because the count is returned as an int.
void points_generate(int nx, int ny, int* n, nn::point** points, double xmin, double xmax, double ymin,
                     double ymax) {
    if (nx <= 0 || ny <= 0) {
        *n = 0;
        *points = nullptr;
        return;
    }
    const std::size_t total = static_cast<std::size_t>(nx) * static_cast<std::size_t>(ny);
    if (total > static_cast<std::size_t>(INT32_MAX))
        throw std::bad_alloc();

    // The end points belong to the grid, so there is one step fewer than there are points: nx = 3
    // over 0 to 10 gives a step of 5 and x = 0, 5, 10. A single column would divide by zero and is
    // placed at the middle instead, x = 5.
    const double stepx = nx >= 2 ? (xmax - xmin) / (nx - 1) : 0.0;
    const double stepy = ny >= 2 ? (ymax - ymin) / (ny - 1) : 0.0;
    const double x0 = nx >= 2 ? xmin : (xmin + xmax) / 2.0;
    const double y0 = ny >= 2 ? ymin : (ymin + ymax) / 2.0;

    nn::point* pts = alloc_array<nn::point>(total);
    double y = y0;
    for (int j = 0; j < ny; ++j, y += stepy) {
        double x = x0;
        for (int i = 0; i < nx; ++i, x += stepx) {
            nn::point* p = &pts[static_cast<std::size_t>(j) * nx + i];
            p->x = x;
            p->y = y;
        }
    }
    *n = static_cast<int>(total);
    *points = pts;
}

// NaN in a limit asks for it to be computed from the points. A limit that already holds a number
// is left alone, and a null pointer is skipped. The four requests are noted up front because the
// limits are overwritten with starting values next.
void points_getrange(int n, nn::point* points, double* xmin, double* xmax, double* ymin, double* ymax,
                     double zoom) {
    const bool fxmin = xmin != nullptr && std::isnan(*xmin);
    const bool fxmax = xmax != nullptr && std::isnan(*xmax);
    const bool fymin = ymin != nullptr && std::isnan(*ymin);
    const bool fymax = ymax != nullptr && std::isnan(*ymax);

    if (fxmin)
        *xmin = DBL_MAX;
    if (fxmax)
        *xmax = -DBL_MAX;
    if (fymin)
        *ymin = DBL_MAX;
    if (fymax)
        *ymax = -DBL_MAX;

    for (int i = 0; i < n; ++i) {
        const nn::point* p = &points[i];
        if (fxmin && p->x < *xmin)
            *xmin = p->x;
        if (fxmax && p->x > *xmax)
            *xmax = p->x;
        if (fymin && p->y < *ymin)
            *ymin = p->y;
        if (fymax && p->y > *ymax)
            *ymax = p->y;
    }

    // The zoom stretches an axis about its centre, and only when both of its ends were computed
    // here, so limits given by the caller are never moved. For x from 0 to 10 and a zoom of 1.2, c
    // is 5 and h is 6, giving -1 to 11.
    if (zoom > 0.0 && zoom != 1.0) {
        if (fxmin && fxmax) {
            const double c = (*xmax + *xmin) / 2.0;
            const double h = (*xmax - *xmin) / 2.0 * zoom;
            *xmin = c - h;
            *xmax = h + c;
        }
        if (fymin && fymax) {
            const double c = (*ymax + *ymin) / 2.0;
            const double h = (*ymax - *ymin) / 2.0 * zoom;
            *ymin = c - h;
            *ymax = h + c;
        }
    }
}

} // extern "C"

namespace {

// Cell index of coordinate v along an axis of `cells` cells of width `width`
// starting at `origin`. A zero width (every point on one line) or a
// coordinate that is not a number falls into cell 0; the result is always a
// valid cell.
int cell_index(double v, double origin, double width, int cells) {
    if (cells == 1 || !(width > 0.0))
        return 0;
    const double f = (v - origin) / width;
    // Written as a negated comparison so that NaN also ends here, as converting it to int would be
    // undefined.
    if (!(f >= 0.0))
        return 0;
    // A quotient that rounding left a hair under a whole number is taken as that number, so a
    // point on a cell border does not slip into the cell before.
    const double r = std::rint(f);
    double idx = std::fabs(r - f) < 1e-15 ? r : std::floor(f);
    // The largest coordinate lies on the far border: with 4 cells of width 2.5 from 0, v = 10
    // gives f = 4, which is put back into cell 3.
    if (idx >= cells)
        idx = cells - 1;
    return static_cast<int>(idx);
}

} // namespace

extern "C" {

// Replaces the points by one mean point per occupied cell of an nx by ny grid over their bounding
// box, in row order. The input array must come from malloc, as it is freed and *ppoints then
// refers to a new one. A NaN z makes the mean z of its cell NaN.
void points_thingrid(int* pn, nn::point** ppoints, int nx, int ny) {
    const int n = *pn;
    nn::point* points = *ppoints;

    if (nn_verbose)
        std::fprintf(stderr, "thinned: %d points -> ", n);

    if (nx <= 0 || ny <= 0) {
        std::free(points);
        *ppoints = nullptr;
        *pn = 0;
        if (nn_verbose)
            std::fprintf(stderr, "0 points\n");
        return;
    }

    double xmin = DBL_MAX, xmax = -DBL_MAX, ymin = DBL_MAX, ymax = -DBL_MAX;
    for (int i = 0; i < n; ++i) {
        const nn::point* p = &points[i];
        if (p->x < xmin)
            xmin = p->x;
        if (p->x > xmax)
            xmax = p->x;
        if (p->y < ymin)
            ymin = p->y;
        if (p->y > ymax)
            ymax = p->y;
    }
    const double stepx = (xmax - xmin) / nx;
    const double stepy = (ymax - ymin) / ny;

    const std::size_t ncells = static_cast<std::size_t>(nx) * static_cast<std::size_t>(ny);
    double* sumx = alloc_zeroed<double>(ncells);
    double* sumy = nullptr;
    double* sumz = nullptr;
    int* count = nullptr;
    nn::point* out = nullptr;
    try {
        sumy = alloc_zeroed<double>(ncells);
        sumz = alloc_zeroed<double>(ncells);
        count = alloc_zeroed<int>(ncells);

        for (int i = 0; i < n; ++i) {
            const nn::point* p = &points[i];
            const int col = cell_index(p->x, xmin, stepx, nx);
            const int row = cell_index(p->y, ymin, stepy, ny);
            const std::size_t c = static_cast<std::size_t>(row) * nx + col;
            sumx[c] += p->x;
            sumy[c] += p->y;
            sumz[c] += p->z;
            count[c]++;
        }

        int nnew = 0;
        for (std::size_t c = 0; c < ncells; ++c)
            if (count[c] > 0)
                ++nnew;
        out = alloc_array<nn::point>(static_cast<std::size_t>(nnew));
        int k = 0;
        for (std::size_t c = 0; c < ncells; ++c) {
            if (count[c] > 0) {
                out[k].x = sumx[c] / count[c];
                out[k].y = sumy[c] / count[c];
                out[k].z = sumz[c] / count[c];
                ++k;
            }
        }
        std::free(sumx);
        std::free(sumy);
        std::free(sumz);
        std::free(count);
        if (nn_verbose)
            std::fprintf(stderr, "%d points\n", nnew);
        // The input is given up only here, after the last step that can throw, so a failed
        // allocation leaves the caller's array and count as they were.
        std::free(points);
        *ppoints = out;
        *pn = nnew;
    } catch (...) {
        std::free(sumx);
        std::free(sumy);
        std::free(sumz);
        std::free(count);
        std::free(out);
        throw;
    }
}

// Thins points that follow a track, replacing runs of consecutive points by their mean. A point
// with NaN in any coordinate acts as a separator: it ends the current run and is not copied. The
// array in *pin is freed and replaced, by null when nothing is emitted.
void points_thinlin(int* nin, nn::point** pin, double rmax) {
    const int n = *nin;
    nn::point* points = *pin;

    int nout = 0;
    int capacity = 1024;
    nn::point* out = alloc_array<nn::point>(static_cast<std::size_t>(capacity));

    try {
        auto emit = [&](double sx, double sy, double sz, int cnt) {
            if (nout == capacity) {
                if (capacity > INT32_MAX / 2)
                    throw std::bad_alloc();
                out = realloc_array(out, static_cast<std::size_t>(capacity) * 2);
                capacity *= 2;
            }
            out[nout].x = sx / cnt;
            out[nout].y = sy / cnt;
            out[nout].z = sz / cnt;
            ++nout;
        };

        bool open = false;
        double sx = 0.0, sy = 0.0, sz = 0.0, length = 0.0;
        int cnt = 0;
        const nn::point* prev = nullptr;
        for (int i = 0; i < n; ++i) {
            const nn::point* p = &points[i];
            if (std::isnan(p->x) || std::isnan(p->y) || std::isnan(p->z)) {
                if (open)
                    emit(sx, sy, sz, cnt);
                open = false;
                continue;
            }
            if (!open) {
                sx = p->x;
                sy = p->y;
                sz = p->z;
                cnt = 1;
                length = 0.0;
                prev = p;
                open = true;
                continue;
            }
            // The length is measured along the track from the first point of the run, not between
            // neighbours. With rmax = 1, points at x = 0, 0.4 and 0.8 stay together, and their
            // mean is 0.4.
            length += std::hypot(p->x - prev->x, p->y - prev->y);
            if (length > rmax) {
                emit(sx, sy, sz, cnt);
                open = false;
                continue;
            }
            sx += p->x;
            sy += p->y;
            sz += p->z;
            ++cnt;
            prev = p;
        }

        std::free(points);
        if (nout == 0) {
            std::free(out);
            out = nullptr;
        } else {
            out = realloc_array(out, static_cast<std::size_t>(nout));
        }
        *nin = nout;
        *pin = out;
    } catch (...) {
        std::free(out);
        throw;
    }
}

// Rescales y in place so that the y extent equals the x extent, and returns the divisor. NaN is
// returned, with the points untouched, when there are none or when either extent is zero.
double points_scaletosquare(int n, nn::point* points) {
    if (n <= 0)
        return NAN;
    double xmin = points[0].x, xmax = points[0].x, ymin = points[0].y, ymax = points[0].y;
    for (int i = 1; i < n; ++i) {
        const nn::point* p = &points[i];
        if (p->x < xmin)
            xmin = p->x;
        else if (p->x > xmax)
            xmax = p->x;
        if (p->y < ymin)
            ymin = p->y;
        else if (p->y > ymax)
            ymax = p->y;
    }
    if (xmin == xmax || ymin == ymax)
        return NAN;
    // For x from 0 to 10 and y from 0 to 5, k is 0.5 and a y of 5 becomes 10.
    const double k = (ymax - ymin) / (xmax - xmin);
    for (int i = 0; i < n; ++i)
        points[i].y /= k;
    return k;
}

// Applies a factor from points_scaletosquare to another set, so that data and output positions
// share one scale. Passing 1/k undoes it.
void points_scale(int n, nn::point* points, double k) {
    for (int i = 0; i < n; ++i)
        points[i].y /= k;
}

} // extern "C"
