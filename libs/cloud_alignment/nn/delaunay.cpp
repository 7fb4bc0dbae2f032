// Delaunay record: built from the sweep-hull triangulation; point location by
// walking and the search for every triangle whose circumcircle contains a
// point.
#include "nn_internal.h"
#include "circle_inline.h"

#include "../src/text_format.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#ifndef CLOUD_ALIGNMENT_DEBUG_DIR
#define CLOUD_ALIGNMENT_DEBUG_DIR "."
#endif

using nn_internal::alloc_array;
using nn_internal::alloc_zeroed;

// Grid over the boxes of the circumcircles: the cells a box overlaps list its
// triangle, in increasing index order. It answers "the first triangle in
// index order whose circle contains p" by testing only the triangles whose
// box holds p, instead of every triangle.
struct nn_circle_grid {
    double x0 = 0, y0 = 0, x1 = 0, y1 = 0; // domain: the points' box
    double cw = 1, ch = 1;                 // cell size
    int nx = 1, ny = 1;
    std::vector<int> offsets; // nx * ny + 1 offsets into items
    std::vector<int> items;
    std::vector<int> wide;  // boxes over many cells, or not finite: always tested
    std::vector<int> outer; // boxes that reach outside the domain

    int column(double x) const {
        const double f = (x - x0) / cw;
        return f > 0.0 ? (f < nx ? static_cast<int>(f) : nx - 1) : 0;
    }
    int row(double y) const {
        const double f = (y - y0) / ch;
        return f > 0.0 ? (f < ny ? static_cast<int>(f) : ny - 1) : 0;
    }
};

// The circle search's own copy of the triangulation, renumbered so that
// triangles (and vertices) near each other lie near each other in memory: the
// flood then reads a few cache lines where the record's order scatters its
// reads. Every list keeps the record's order (a vertex's triangles by
// increasing record index), so the search meets and confirms the triangles in
// the same order as over the record.
//
// Per triangle its packed disc: the circle's centre and the squared
// distances below which a position inside the points' box is certainly in the
// circle and above which it is certainly out, by the bounds that
// triangle_circle_contains uses for any such position. Positions between the
// two (and circles the bounds do not cover) go to the full test, so every
// answer is the full test's.
struct alignas(32) nn_search_disc {
    double x, y, in2, out2;
};

// Everything the search and the weights read of one triangle, in two cache
// lines. The first is what the walk and the edge search read: the corners'
// x and y (the record's values, in the record's corner order), the
// neighbours as search numbers (-1 on the hull) and the record index. The
// second is what the circle tests and the weights read: the packed disc, the
// record's radius, the record's point indices and the search's vertex
// numbers, both in corner order.
struct alignas(64) nn_search_triangle {
    double x[3], y[3];
    int neighbour[3];
    int record;
    nn_search_disc disc;
    double r;
    int point[3];
    int v[3];
};
static_assert(sizeof(nn_search_triangle) == 128, "two cache lines per triangle");

struct nn_search_data {
    std::vector<nn_search_triangle> tri;      // by search triangle number
    std::vector<int> number;                  // record index -> search triangle number
    std::vector<int> offsets;                 // by search vertex number, + 1
    std::vector<int> lists;                   // search triangle numbers
    // Every interior edge passes the exact in-circle test, the hull is convex
    // and every circle test inside the box is exact: the edge search of
    // delaunay_circles_find gives the flood's result.
    bool edge_search = false;
    // The last search's triangles as search numbers, in the order returned.
    std::vector<int> found_numbers;
    bool found_valid = false;
    // last_seed when the search last set it, and its search number.
    int last_record = -1;
    int last_number = -1;
    // The search's visit marks as a generation number: no clearing between searches.
    std::vector<uint32_t> visited;
    uint32_t generation = 0;
    double x0, x1, y0, y1; // the points' box
};

namespace {

bool same_value(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

void free_output(sweephull_output& out) {
    std::free(out.pointlist);
    std::free(out.trianglelist);
    std::free(out.neighborlist);
    std::free(out.edgelist);
    create_sweephull_output(&out);
}

std::string debug_path(const char* name) { return std::string(CLOUD_ALIGNMENT_DEBUG_DIR) + "/" + name; }

void put_xyz(FILE* f, double x, double y, double z) {
    using cloud_alignment::text::fixed6;
    const std::string line = fixed6(x) + " " + fixed6(y) + " " + fixed6(z) + "\n";
    std::fputs(line.c_str(), f);
}

void put_vertex(FILE* f, double x, double y, double z) {
    std::fputs("v ", f);
    put_xyz(f, x, y, z);
}

int hint_cell(const delaunay* d, double x, double y) {
    const double fx = (x - d->xmin) / (d->xmax - d->xmin) * d->hint_nx;
    const double fy = (y - d->ymin) / (d->ymax - d->ymin) * d->hint_ny;
    const int cx = fx >= 0.0 ? (fx < d->hint_nx ? static_cast<int>(fx) : d->hint_nx - 1) : 0;
    const int cy = fy >= 0.0 ? (fy < d->hint_ny ? static_cast<int>(fy) : d->hint_ny - 1) : 0;
    return cy * d->hint_nx + cx;
}

// About two triangles per cell; each cell keeps a triangle whose centroid
// lies in it, or the last one met before it in row order. Sized and cleared
// here, noted per triangle while the triangles are built, then filled in.
bool prepare_hints(delaunay* d) {
    if (d->ntriangles <= 20 || !(d->xmax > d->xmin) || !(d->ymax > d->ymin))
        return false;
    const double aspect = (d->xmax - d->xmin) / (d->ymax - d->ymin);
    const double cells = std::max(1.0, d->ntriangles / 2.0);
    const double nx = std::clamp(std::sqrt(cells * aspect), 1.0, 4096.0);
    const double ny = std::clamp(cells / nx, 1.0, 4096.0);
    d->hint_nx = static_cast<int>(nx);
    d->hint_ny = static_cast<int>(ny);
    d->hint_cell_width = (d->xmax - d->xmin) / d->hint_nx;
    d->hint_cell_height = (d->ymax - d->ymin) / d->hint_ny;
    const std::size_t total = static_cast<std::size_t>(d->hint_nx) * static_cast<std::size_t>(d->hint_ny);
    d->hint_cells = alloc_array<int>(total);
    for (std::size_t c = 0; c < total; ++c)
        d->hint_cells[c] = -1;
    return true;
}

inline void note_hint(delaunay* d, int t, const nn::point& a, const nn::point& b, const nn::point& c) {
    const double x = (a.x + b.x + c.x) / 3.0;
    const double y = (a.y + b.y + c.y) / 3.0;
    int& cell = d->hint_cells[hint_cell(d, x, y)];
    if (cell < 0)
        cell = t;
}

void finish_hints(delaunay* d) {
    const std::size_t total = static_cast<std::size_t>(d->hint_nx) * static_cast<std::size_t>(d->hint_ny);
    int last = 0;
    for (std::size_t c = 0; c < total; ++c) {
        if (d->hint_cells[c] < 0)
            d->hint_cells[c] = last;
        else
            last = d->hint_cells[c];
    }
}

} // namespace

extern "C" {

delaunay* delaunay_build_with_sweephull(int np, nn::point* points) {
    std::cout << "delaunay_build_with_sweephull" << std::endl;
    if (np < 0)
        throw std::length_error("delaunay_build_with_sweephull: negative number of points");
    if (np == 0)
        return nullptr;

    delaunay* d = alloc_zeroed<delaunay>(1);
    d->xmin = DBL_MAX;
    d->xmax = -DBL_MAX;
    d->ymin = DBL_MAX;
    d->ymax = -DBL_MAX;
    d->last_seed = -1;

    sweephull_output out;
    create_sweephull_output(&out);
    double* coords = nullptr;

    try {
        coords = alloc_array<double>(2 * static_cast<std::size_t>(np));
        for (int i = 0; i < np; ++i) {
            coords[2 * i] = points[i].x;
            coords[2 * i + 1] = points[i].y;
        }
        sweephull_input in;
        in.pointlist = coords;
        in.numberofpoints = np;
        triangulate_with_sweephull(&out, &in);

        d->npoints = np;
        d->points = points;

        if (!(out.numberofpoints == d->npoints))
            nn_internal::fail_check("sweephull_out->numberofpoints == d->npoints");
        if (!(same_value(out.pointlist[2 * d->npoints - 2], d->points[d->npoints - 1].x) &&
              same_value(out.pointlist[2 * d->npoints - 1], d->points[d->npoints - 1].y)))
            nn_internal::fail_check(
                "sweephull_out->pointlist[2 * d->npoints - 2] == d->points[d->npoints - 1].x && "
                "sweephull_out->pointlist[2 * d->npoints - 1] == d->points[d->npoints - 1].y");

        // Points with a non-finite coordinate belong to no triangle and do not
        // widen the box.
        for (int i = 0; i < np; ++i) {
            const nn::point* p = &points[i];
            if (!std::isfinite(p->x) || !std::isfinite(p->y))
                continue;
            if (d->xmin > p->x)
                d->xmin = p->x;
            if (p->x > d->xmax)
                d->xmax = p->x;
            if (d->ymin > p->y)
                d->ymin = p->y;
            if (p->y > d->ymax)
                d->ymax = p->y;
        }

        if (nn_verbose) {
            std::fprintf(stderr, "input:\n");
            for (int i = 0; i < np; ++i)
                std::fprintf(stderr, "  %d: %15.7g %15.7g %15.7g\n", i, points[i].x, points[i].y, points[i].z);
        }

        const int nt = out.numberoftriangles;
        d->ntriangles = nt;
        if (nt > 0) {
            // The converter's lists become the record's, reordered in place.
            d->triangles = out.trianglelist;
            out.trianglelist = nullptr;
            d->neighbors = out.neighborlist;
            out.neighborlist = nullptr;
            d->circles = alloc_array<circle>(static_cast<std::size_t>(nt));
            d->point_triangle_counts = alloc_zeroed<int>(static_cast<std::size_t>(np));
            d->point_triangles = alloc_zeroed<int*>(static_cast<std::size_t>(np));
            d->flags = alloc_zeroed<int>(static_cast<std::size_t>(nt));
        }

        if (nn_verbose)
            std::fprintf(stderr, "triangles:\n");
        constexpr int kPrefetch = 16; // triangles ahead whose points are fetched early

        // One pass over the triangles: order, circle, per-point counts and
        // the walk hints.
        const bool hints = prepare_hints(d);
        for (int t = 0; t < nt; ++t) {
            int* tv = &d->triangles[3 * t];
            int* tn = &d->neighbors[3 * t];
            if (t + kPrefetch < nt) {
                // The points of a triangle are anywhere in the caller's array.
                const int* ahead = &d->triangles[3 * (t + kPrefetch)];
                for (int k = 0; k < 3; ++k) {
                    const int v = ahead[k];
                    if (v >= 0 && v < np) {
                        __builtin_prefetch(&points[v]);
                        __builtin_prefetch(&d->point_triangle_counts[v], 1);
                    }
                }
            }
            // Reversed: counter-clockwise, neighbour k still across from vertex k.
            std::swap(tv[0], tv[2]);
            std::swap(tn[0], tn[2]);
            for (int k = 0; k < 3; ++k)
                if (tv[k] < 0 || tv[k] >= np)
                    nn_internal::fail_check("triangle vertex index in range");
            // The triangulator's exact orientation test accepted the triangle, so
            // it has a circle, however thin it is.
            double slack;
            nn_internal::build_triangle_circle(&d->circles[t], &slack, &points[tv[0]], &points[tv[1]],
                                               &points[tv[2]]);
            if (std::isfinite(slack) && d->circles[t].r > 0.0)
                d->circle_slack_ratio = std::max(d->circle_slack_ratio, slack / d->circles[t].r);
            if (nn_verbose)
                std::fprintf(stderr, "  %d: (%d,%d,%d)\n", t, tv[0], tv[1], tv[2]);
            for (int k = 0; k < 3; ++k)
                d->point_triangle_counts[tv[k]]++;
            if (hints)
                note_hint(d, t, points[tv[0]], points[tv[1]], points[tv[2]]);
        }
        if (hints)
            finish_hints(d);

        if (nt > 0) {
            d->point_triangles_storage = alloc_array<int>(3 * static_cast<std::size_t>(nt));
            d->point_triangle_offsets = alloc_array<int>(static_cast<std::size_t>(np) + 1);
            std::size_t offset = 0;
            for (int i = 0; i < np; ++i) {
                d->point_triangle_offsets[i] = static_cast<int>(offset);
                if (d->point_triangle_counts[i] > 0) {
                    d->point_triangles[i] = d->point_triangles_storage + offset;
                    offset += static_cast<std::size_t>(d->point_triangle_counts[i]);
                }
                d->point_triangle_counts[i] = 0;
            }
            d->point_triangle_offsets[np] = static_cast<int>(offset);
            for (int t = 0; t < nt; ++t) {
                if (t + kPrefetch < nt)
                    for (int k = 0; k < 3; ++k) {
                        const int v = d->triangles[3 * (t + kPrefetch) + k];
                        __builtin_prefetch(&d->point_triangle_offsets[v]);
                        __builtin_prefetch(&d->point_triangle_counts[v], 1);
                    }
                for (int k = 0; k < 3; ++k) {
                    const int v = d->triangles[3 * t + k];
                    d->point_triangles_storage[d->point_triangle_offsets[v] + d->point_triangle_counts[v]++] = t;
                }
            }
        }

        if (out.numberofedges > 0) {
            d->edges = out.edgelist; // the converter's list, kept as it is
            out.edgelist = nullptr;
            d->nedges = out.numberofedges;
        }
    } catch (...) {
        std::free(coords);
        free_output(out);
        delaunay_destroy(d);
        throw;
    }

    std::free(coords);
    free_output(out);
    return d;
}

void delaunay_destroy(delaunay* d) {
    if (d == nullptr)
        return;
    std::free(d->point_triangles_storage);
    std::free(d->point_triangle_offsets);
    std::free(d->point_triangles);
    if (d->nedges > 0)
        std::free(d->edges);
    std::free(d->point_triangle_counts);
    std::free(d->flags);
    std::free(d->circles);
    std::free(d->neighbors);
    std::free(d->triangles);
    istack_destroy(d->search_stack);
    istack_destroy(d->found_stack);
    std::free(d->flagged);
    std::free(d->hint_cells);
    delete d->circle_grid;
    delete d->search_data;
    std::free(d);
}

namespace {

inline bool on_right(const nn::point* a, const nn::point* b, const nn::point* p) {
    return (b->x - p->x) * (a->y - p->y) > (a->x - p->x) * (b->y - p->y);
}

} // namespace

int delaunay_xytoi(delaunay* d, nn::point* p, int seed) {
    if (p->x < d->xmin || p->x > d->xmax || p->y < d->ymin || p->y > d->ymax)
        return -1;
    if (d->ntriangles <= 0)
        return -1;
    if (seed < 0 || seed > d->ntriangles - 1)
        seed = 0;
    if (d->hint_cells != nullptr) {
        // A seed far from the position would mean a long walk through memory
        // in no useful order: start from the grid's triangle instead.
        const nn::point* s0 = &d->points[d->triangles[3 * seed]];
        const double cw = d->hint_cell_width;
        const double ch = d->hint_cell_height;
        if (std::fabs(s0->x - p->x) > 2.0 * cw || std::fabs(s0->y - p->y) > 2.0 * ch)
            seed = d->hint_cells[hint_cell(d, p->x, p->y)];
    }

    int id = seed;
    // A visibility walk ends in a Delaunay triangulation; the bound guards
    // against cycles that rounding could cause on degenerate input.
    for (int steps = 0; steps <= d->ntriangles; ++steps) {
        const int* t = &d->triangles[3 * id];
        const nn::point* p0 = &d->points[t[0]];
        const nn::point* p1 = &d->points[t[1]];
        const nn::point* p2 = &d->points[t[2]];
        int next;
        if (on_right(p0, p1, p))
            next = d->neighbors[3 * id + 2];
        else if (on_right(p1, p2, p))
            next = d->neighbors[3 * id + 0];
        else if (on_right(p2, p0, p))
            next = d->neighbors[3 * id + 1];
        else
            return id;
        if (next < 0)
            return -1;
        id = next;
    }
    return -1;
}

} // extern "C"


namespace {

constexpr int kWideCells = 16;

nn_circle_grid* build_circle_grid(const delaunay* d) {
    auto* g = new nn_circle_grid;
    try {
        g->x0 = d->xmin;
        g->y0 = d->ymin;
        g->x1 = d->xmax;
        g->y1 = d->ymax;
        const double w = d->xmax - d->xmin, h = d->ymax - d->ymin;
        if (w > 0.0 && h > 0.0 && std::isfinite(w) && std::isfinite(h)) {
            const double cells = std::max(1.0, d->ntriangles / 2.0);
            const double nx = std::clamp(std::sqrt(cells * w / h), 1.0, 4096.0);
            const double ny = std::clamp(cells / nx, 1.0, 4096.0);
            g->nx = static_cast<int>(nx);
            g->ny = static_cast<int>(ny);
            g->cw = w / g->nx;
            g->ch = h / g->ny;
        }
        const std::size_t ncells = static_cast<std::size_t>(g->nx) * static_cast<std::size_t>(g->ny);
        struct Box {
            int c0, c1, r0, r1; // c0 < 0: wide
        };
        std::vector<Box> boxes(static_cast<std::size_t>(d->ntriangles));
        g->offsets.assign(ncells + 1, 0);
        for (int t = 0; t < d->ntriangles; ++t) {
            const circle& c = d->circles[t];
            Box& b = boxes[static_cast<std::size_t>(t)];
            b.c0 = -1;
            const double slack = d->circle_slack_ratio * c.r;
            if (!std::isfinite(c.x) || !std::isfinite(c.y) || !std::isfinite(c.r) || !std::isfinite(slack)) {
                g->wide.push_back(t);
                continue;
            }
            // Padded so that rounding never leaves out a point the circle
            // contains, nor one that the exact test finds inside.
            const double pad = (std::fabs(c.x) + std::fabs(c.y) + c.r) * 1e-14 + 2.0 * slack + 1e-300;
            const double lx = c.x - c.r - pad, hx = c.x + c.r + pad;
            const double ly = c.y - c.r - pad, hy = c.y + c.r + pad;
            if (lx < g->x0 || hx > g->x1 || ly < g->y0 || hy > g->y1)
                g->outer.push_back(t);
            const int c0 = g->column(lx), c1 = g->column(hx), r0 = g->row(ly), r1 = g->row(hy);
            if (static_cast<long>(c1 - c0 + 1) * static_cast<long>(r1 - r0 + 1) > kWideCells) {
                g->wide.push_back(t);
                continue;
            }
            b = {c0, c1, r0, r1};
            for (int r = r0; r <= r1; ++r)
                for (int k = c0; k <= c1; ++k)
                    g->offsets[static_cast<std::size_t>(r) * g->nx + k + 1]++;
        }
        for (std::size_t c = 0; c < ncells; ++c)
            g->offsets[c + 1] += g->offsets[c];
        g->items.resize(static_cast<std::size_t>(g->offsets[ncells]));
        std::vector<int> fill(g->offsets.begin(), g->offsets.end() - 1);
        for (int t = 0; t < d->ntriangles; ++t) {
            const Box& b = boxes[static_cast<std::size_t>(t)];
            if (b.c0 < 0)
                continue;
            for (int r = b.r0; r <= b.r1; ++r)
                for (int k = b.c0; k <= b.c1; ++k)
                    g->items[static_cast<std::size_t>(fill[static_cast<std::size_t>(r) * g->nx + k]++)] = t;
        }
    } catch (...) {
        delete g;
        throw;
    }
    return g;
}

// First entry of an ascending list below `limit` whose circle contains p, else limit.
int first_in(const delaunay* d, const int* list, std::size_t count, const nn::point* p, int limit) {
    for (std::size_t i = 0; i < count && list[i] < limit; ++i)
        if (nn_internal::triangle_circle_contains(d, list[i], p))
            return list[i];
    return limit;
}

} // namespace

int nn_internal::first_circle_containing(delaunay* d, const nn::point* p) {
    if (!std::isfinite(p->x) || !std::isfinite(p->y)) {
        for (int t = 0; t < d->ntriangles; ++t)
            if (nn_internal::triangle_circle_contains(d, t, p))
                return t;
        return -1;
    }
    if (d->circle_grid == nullptr)
        d->circle_grid = build_circle_grid(d);
    const nn_circle_grid* g = d->circle_grid;
    int best = d->ntriangles;
    if (p->x >= g->x0 && p->x <= g->x1 && p->y >= g->y0 && p->y <= g->y1) {
        const std::size_t cell = static_cast<std::size_t>(g->row(p->y)) * g->nx + g->column(p->x);
        const int begin = g->offsets[cell], end = g->offsets[cell + 1];
        best = first_in(d, g->items.data() + begin, static_cast<std::size_t>(end - begin), p, best);
    } else {
        best = first_in(d, g->outer.data(), g->outer.size(), p, best);
    }
    best = first_in(d, g->wide.data(), g->wide.size(), p, best);
    return best < d->ntriangles ? best : -1;
}

namespace {

// Interleaves the bits of two 16-bit numbers.
inline uint32_t interleave(uint32_t x, uint32_t y) {
    auto spread = [](uint32_t v) {
        v = (v | (v << 8)) & 0x00FF00FFu;
        v = (v | (v << 4)) & 0x0F0F0F0Fu;
        v = (v | (v << 2)) & 0x33333333u;
        v = (v | (v << 1)) & 0x55555555u;
        return v;
    };
    return spread(x) | (spread(y) << 1);
}

// Whether every interior edge is locally Delaunay by the exact in-circle test
// (the far corner of the triangle across the edge is not strictly inside the
// circle) and the neighbours are mutual, and whether every circle test of a
// position inside the box is exact (the exact test squares coordinate
// differences twice, which stays finite well below 1e75).
bool check_edge_search(const delaunay* d, const nn_search_data* sd) {
    const double box = std::fmax(std::fmax(std::fabs(d->xmin), std::fabs(d->xmax)),
                                 std::fmax(std::fabs(d->ymin), std::fabs(d->ymax)));
    if (!(box < 1e70))
        return false;
    const std::size_t n = sd->tri.size();
    for (std::size_t i = 0; i < n; ++i) {
        const nn_search_triangle& t = sd->tri[i];
        const nn_search_disc& c = sd->tri[i].disc;
        for (int k = 0; k < 3; ++k) {
            const int u = t.neighbour[k];
            if (u < 0)
                continue;
            const nn_search_triangle& w = sd->tri[static_cast<std::size_t>(u)];
            int m = 0;
            while (m < 3 && w.neighbour[m] != static_cast<int>(i))
                ++m;
            if (m == 3)
                return false;
            // The four points decide both sides alike: one side suffices.
            if (u < static_cast<int>(i))
                continue;
            const double qx = w.x[m], qy = w.y[m];
            const double dx = c.x - qx, dy = c.y - qy;
            const double d2 = dx * dx + dy * dy;
            if (d2 > c.out2 && d2 <= DBL_MAX)
                continue;
            // Clockwise order: negative strictly inside.
            if (sweephull::predicates::incircle_sign(t.x[2], t.y[2], t.x[1], t.y[1], t.x[0], t.y[0], qx, qy) < 0)
                return false;
        }
    }
    // The triangles must cover a convex region: the hull edges form one
    // cycle without a clockwise turn.
    const std::size_t nv = sd->offsets.size() - 1;
    std::vector<int> next(nv, -1);
    std::vector<int> from(nv, -1); // a triangle holding the edge's start
    std::size_t hull_edges = 0;
    for (std::size_t i = 0; i < n; ++i)
        for (int k = 0; k < 3; ++k)
            if (sd->tri[i].neighbour[k] < 0) {
                // Counter-clockwise corners: the edge opposite corner k runs from k + 1 to k + 2.
                const int a = sd->tri[i].v[(k + 1) % 3], b = sd->tri[i].v[(k + 2) % 3];
                if (next[static_cast<std::size_t>(a)] >= 0)
                    return false;
                next[static_cast<std::size_t>(a)] = b;
                from[static_cast<std::size_t>(a)] = static_cast<int>(i) * 3 + (k + 1) % 3;
                ++hull_edges;
            }
    if (hull_edges < 3)
        return false;
    auto at = [sd, &from](int v, double& x, double& y) {
        const int f = from[static_cast<std::size_t>(v)];
        x = sd->tri[static_cast<std::size_t>(f / 3)].x[f % 3];
        y = sd->tri[static_cast<std::size_t>(f / 3)].y[f % 3];
    };
    int start = -1;
    for (std::size_t v = 0; v < nv && start < 0; ++v)
        if (next[v] >= 0)
            start = static_cast<int>(v);
    int a = start;
    for (std::size_t e = 0; e < hull_edges; ++e) {
        const int b = next[static_cast<std::size_t>(a)];
        if (b < 0)
            return false;
        const int c = next[static_cast<std::size_t>(b)];
        if (c < 0)
            return false;
        double ax, ay, bx, by, cx, cy;
        at(a, ax, ay);
        at(b, bx, by);
        at(c, cx, cy);
        if (sweephull::predicates::orient_sign(ax, ay, bx, by, cx, cy) > 0)
            return false;
        a = b;
        if (a == start && e + 1 < hull_edges)
            return false; // more than one cycle
    }
    return a == start;
}

nn_search_data* build_search_data(const delaunay* d) {
    auto* sd = new nn_search_data;
    try {
        using nn_internal::kEps;
        const int nt = d->ntriangles;
        const std::size_t n = static_cast<std::size_t>(nt);
        sd->x0 = d->xmin;
        sd->x1 = d->xmax;
        sd->y0 = d->ymin;
        sd->y1 = d->ymax;

        // Triangles along a Z-order curve of their first corner.
        const double w = d->xmax - d->xmin, h = d->ymax - d->ymin;
        const double fx = w > 0.0 && std::isfinite(w) ? 65535.0 / w : 0.0;
        const double fy = h > 0.0 && std::isfinite(h) ? 65535.0 / h : 0.0;
        auto quantise = [](double f) { return f > 0.0 ? (f < 65535.0 ? static_cast<uint32_t>(f) : 65535u) : 0u; };
        std::vector<uint64_t> keys(n);
        for (int t = 0; t < nt; ++t) {
            const nn::point& a = d->points[d->triangles[3 * t]];
            const uint32_t key = interleave(quantise((a.x - d->xmin) * fx), quantise((a.y - d->ymin) * fy));
            keys[static_cast<std::size_t>(t)] = (static_cast<uint64_t>(key) << 32) | static_cast<uint32_t>(t);
        }
        std::sort(keys.begin(), keys.end());

        sd->number.resize(n);
        for (std::size_t i = 0; i < n; ++i)
            sd->number[static_cast<std::size_t>(keys[i] & 0xFFFFFFFFu)] = static_cast<int>(i);

        // One pass in search order over everything the search keeps of a
        // triangle, while the record's scattered entries are at hand.
        // The largest |x| + |y| in the box, as the full test sums it for a position there.
        const double extent = std::fmax(std::fabs(d->xmin), std::fabs(d->xmax)) +
                              std::fmax(std::fabs(d->ymin), std::fabs(d->ymax));
        constexpr std::size_t kAhead = 8; // triangles whose record entries are fetched early
        sd->tri.resize(n);
        std::vector<int> vertex_number(static_cast<std::size_t>(d->npoints), -1);
        std::vector<int> vertex_record; // search vertex number -> record point index
        for (std::size_t i = 0; i < n; ++i) {
            if (i + kAhead < n) {
                const int ahead = static_cast<int>(keys[i + kAhead] & 0xFFFFFFFFu);
                __builtin_prefetch(&d->triangles[3 * ahead]);
                __builtin_prefetch(&d->neighbors[3 * ahead]);
                __builtin_prefetch(&d->circles[ahead]);
            }
            const int t = static_cast<int>(keys[i] & 0xFFFFFFFFu);
            nn_search_triangle& w = sd->tri[i];
            w.record = t;
            for (int k = 0; k < 3; ++k) {
                const int v = d->triangles[3 * t + k];
                int& vn = vertex_number[static_cast<std::size_t>(v)];
                if (vn < 0) {
                    vn = static_cast<int>(vertex_record.size());
                    vertex_record.push_back(v);
                }
                w.v[k] = vn;
                w.point[k] = v;
                w.x[k] = d->points[v].x;
                w.y[k] = d->points[v].y;
                const int nb = d->neighbors[3 * t + k];
                w.neighbour[k] = nb >= 0 && nb < nt ? sd->number[static_cast<std::size_t>(nb)] : -1;
            }
            const circle& c = d->circles[t];
            w.r = c.r;
            nn_search_disc& disc = w.disc;
            disc = {c.x, c.y, -1.0, INFINITY};
            // The same operations as the full test's, with the position's term at its largest:
            // every rounding is monotonic, so these bounds are within the full test's.
            const double s = (d->circle_slack_ratio + 4.0 * kEps) * c.r + 4.0 * kEps * extent;
            if (!std::isfinite(c.x) || !std::isfinite(c.y) || !std::isfinite(s) || !(s < 0.5 * c.r))
                continue;
            const double lo = c.r - s, hi = c.r + s;
            if (!std::isfinite(hi * hi))
                continue;
            disc.in2 = lo * lo * (1.0 - 4.0 * kEps);
            disc.out2 = std::fmax(hi * hi * (1.0 + 4.0 * kEps), 1e-290);
        }
        sd->visited.assign(n, 0u);

        // A vertex's triangles in the record's order, as search numbers.
        const std::size_t nv = vertex_record.size();
        sd->offsets.resize(nv + 1);
        sd->lists.reserve(3 * n);
        for (std::size_t vn = 0; vn < nv; ++vn) {
            const int v = vertex_record[vn];
            sd->offsets[vn] = static_cast<int>(sd->lists.size());
            for (int j = d->point_triangle_offsets[v]; j < d->point_triangle_offsets[v + 1]; ++j)
                sd->lists.push_back(sd->number[static_cast<std::size_t>(d->point_triangles_storage[j])]);
        }
        sd->offsets[nv] = static_cast<int>(sd->lists.size());

        sd->edge_search = check_edge_search(d, sd);
    } catch (...) {
        delete sd;
        throw;
    }
    return sd;
}

inline bool on_right(double ax, double ay, double bx, double by, const nn::point* p) {
    return (bx - p->x) * (ay - p->y) > (ax - p->x) * (by - p->y);
}

// delaunay_xytoi over the walk's copy: the same start, the same tests in the
// same order, so the same triangle (as a record index), from one cache line
// per step instead of the record's scattered points.
int walk_to(const delaunay* d, const nn_search_data* sd, const nn::point* p, int seed, int seed_number,
            int* found_number) {
    if (p->x < d->xmin || p->x > d->xmax || p->y < d->ymin || p->y > d->ymax)
        return -1;
    if (d->ntriangles <= 0)
        return -1;
    if (seed < 0 || seed > d->ntriangles - 1)
        seed = 0;
    const nn_search_triangle* walk = sd->tri.data();
    int id = seed_number >= 0 ? seed_number : sd->number[static_cast<std::size_t>(seed)];
    if (d->hint_cells != nullptr) {
        const nn_search_triangle& s = walk[id];
        if (std::fabs(s.x[0] - p->x) > 2.0 * d->hint_cell_width || std::fabs(s.y[0] - p->y) > 2.0 * d->hint_cell_height)
            id = sd->number[static_cast<std::size_t>(d->hint_cells[hint_cell(d, p->x, p->y)])];
    }
    for (int steps = 0; steps <= d->ntriangles; ++steps) {
        const nn_search_triangle& t = walk[id];
        int next;
        if (on_right(t.x[0], t.y[0], t.x[1], t.y[1], p))
            next = t.neighbour[2];
        else if (on_right(t.x[1], t.y[1], t.x[2], t.y[2], p))
            next = t.neighbour[0];
        else if (on_right(t.x[2], t.y[2], t.x[0], t.y[0], p))
            next = t.neighbour[1];
        else {
            *found_number = id;
            return t.record;
        }
        if (next < 0)
            return -1;
        id = next;
    }
    return -1;
}

inline void push(istack* s, int v) {
    if (s->nentries < s->capacity)
        s->entries[s->nentries++] = v;
    else
        istack_push(s, v);
}

} // namespace

void nn_internal::prepare_circle_search(delaunay* d) {
    if (d->search_data == nullptr && d->ntriangles > 20)
        d->search_data = build_search_data(d);
}

extern "C" {

void delaunay_circles_find(delaunay* d, nn::point* p, int* n, int** out) {
    if (d->search_stack == nullptr) {
        d->search_stack = istack_create();
        d->found_stack = istack_create();
    }

    if (d->ntriangles <= 20) {
        istack_reset(d->found_stack);
        for (int t = 0; t < d->ntriangles; ++t)
            if (nn_internal::triangle_circle_contains(d, t, p))
                push(d->found_stack, t);
        *n = d->found_stack->nentries;
        *out = *n > 0 ? d->found_stack->entries : nullptr;
        return;
    }

    nn_internal::prepare_circle_search(d);
    nn_search_data* sd = d->search_data;
    sd->found_valid = false;
    sd->found_numbers.clear();
    const nn_search_triangle* tri = sd->tri.data();
    const int* number = sd->number.data();
    // Inside the box (also false for NaN) the packed bounds decide most tests.
    const bool in_box = p->x >= sd->x0 && p->x <= sd->x1 && p->y >= sd->y0 && p->y <= sd->y1;
    const double px = p->x, py = p->y;
    // By search triangle number.
    const auto inside = [d, p, tri, in_box, px, py](int i) {
        if (in_box) {
            const nn_search_disc& c = tri[i].disc;
            const double dx = c.x - px, dy = c.y - py;
            const double d2 = dx * dx + dy * dy;
            if (d2 < c.in2 && d2 > 1e-290)
                return true;
            if (d2 > c.out2 && d2 <= DBL_MAX)
                return false;
        }
        return nn_internal::triangle_circle_contains(d, tri[i].record, p);
    };
    // By record index.
    const auto contains = [&inside, number](int t) { return inside(number[t]); };

    int seed = -1;
    bool seed_inside = false; // known to contain p (or to be the triangle holding it)
    bool seed_tested = false; // its circle was tested and contains p
    // The search number of last_seed without a look-up in record order.
    const int last_number =
        d->last_seed >= 0 && d->last_seed == sd->last_record && d->last_seed < d->ntriangles ? sd->last_number : -1;
    int seed_number = -1;
    if (d->last_seed >= 0 && (last_number >= 0 ? inside(last_number) : contains(d->last_seed))) {
        seed = d->last_seed;
        seed_number = last_number;
        seed_inside = true;
        seed_tested = true;
    } else {
        d->last_seed = walk_to(d, sd, p, d->last_seed, last_number, &seed_number);
        if (d->last_seed >= 0) {
            seed = d->last_seed;
            seed_inside = true;
        } else {
            for (int i = 0; i < d->found_stack->nentries; ++i) {
                const int t = d->found_stack->entries[i];
                if (contains(t)) {
                    seed = d->last_seed = t;
                    break;
                }
            }
            if (seed < 0) {
                const int t = nn_internal::first_circle_containing(d, p);
                if (t >= 0)
                    seed = d->last_seed = t;
            }
            if (seed < 0) {
                istack_reset(d->found_stack);
                *n = 0;
                *out = nullptr;
                return;
            }
        }
    }

    istack* search = d->search_stack;
    istack* found = d->found_stack;
    uint32_t* visited = sd->visited.data();
    const int first = seed_number >= 0 ? seed_number : number[seed];
    sd->last_record = seed;
    sd->last_number = first;
    const int* offsets = sd->offsets.data();
    const int* lists = sd->lists.data();

    // Where the triangulation is Delaunay by exact tests and every circle
    // test is exact, the triangles whose circles contain a position inside
    // the triangulated region are connected across edges: going from any of
    // them straight towards p, each edge crossed leads to a triangle whose
    // circle contains p as well (the far corner lies outside the first
    // circle, so on p's side the second circle covers the first), ending at
    // the triangle that holds p. The same walk from the seed towards a p
    // outside would leave through a hull edge, so a connected set that
    // reaches no hull edge proves p inside and is the whole set. The flood
    // over shared vertices then finds exactly that set; the pass below
    // replays its order over the known set without testing circles again.
    const auto edge_search = [&]() {
        constexpr int kMost = 32;
        // Marks: g tested and outside, g + 1 in the set.
        if (sd->generation > UINT32_MAX - 3) {
            std::fill(sd->visited.begin(), sd->visited.end(), 0u);
            sd->generation = 0;
        }
        const uint32_t g = sd->generation + 1;
        sd->generation += 2;
        int member[kMost]; // search numbers, the seed first
        int count = 1;
        member[0] = first;
        visited[first] = g + 1;
        for (int a = 0; a < count; ++a) {
            const nn_search_triangle& w = tri[member[a]];
            // Ahead of the tests' unpredictable branches: what a neighbour
            // that joins the set is read for next.
            for (int k = 0; k < 3; ++k) {
                const int u = w.neighbour[k];
                if (u >= 0) {
                    __builtin_prefetch(&tri[u]);
                    __builtin_prefetch(&tri[u].disc);
                    __builtin_prefetch(&visited[u]);
                }
            }
            for (int k = 0; k < 3; ++k) {
                const int u = w.neighbour[k];
                if (u < 0)
                    return false;
                if (visited[u] >= g)
                    continue;
                if (!inside(u)) {
                    visited[u] = g;
                    continue;
                }
                if (count == kMost)
                    return false;
                visited[u] = g + 1;
                member[count++] = u;
            }
        }
        // A vertex's list runs in increasing record index, so the flood meets
        // the set's triangles around a vertex in that order: rank them so.
        int rank[kMost]; // member index by rank
        int record[kMost];
        for (int a = 0; a < count; ++a) {
            record[a] = tri[member[a]].record;
            int b = a;
            while (b > 0 && record[rank[b - 1]] > record[a]) {
                rank[b] = rank[b - 1];
                --b;
            }
            rank[b] = a;
        }
        // Per distinct vertex the ranks of the members around it.
        int vertex[3 * kMost];
        uint32_t around[3 * kMost];
        int nvertices = 0;
        int slot[kMost][3]; // by rank
        int seed_rank = 0;
        for (int r = 0; r < count; ++r) {
            const int a = rank[r];
            if (a == 0)
                seed_rank = r;
            const nn_search_triangle& c = tri[member[a]];
            for (int k = 0; k < 3; ++k) {
                int x = 0;
                while (x < nvertices && vertex[x] != c.v[k])
                    ++x;
                if (x == nvertices) {
                    vertex[nvertices] = c.v[k];
                    around[nvertices++] = 0u;
                }
                around[x] |= 1u << r;
                slot[r][k] = x;
            }
        }
        istack_reset(search);
        istack_reset(found);
        int confirmed[kMost]; // ranks in the order confirmed
        uint32_t pushed = 1u << seed_rank;
        push(search, seed_rank);
        while (search->nentries > 0) {
            const int r = search->entries[--search->nentries];
            confirmed[found->nentries] = r;
            push(found, record[rank[r]]);
            for (int k = 0; k < 3; ++k) {
                uint32_t next = around[slot[r][k]] & ~pushed;
                pushed |= next;
                while (next != 0u) {
                    push(search, __builtin_ctz(next));
                    next &= next - 1u;
                }
            }
        }
        if (found->nentries != count) {
            istack_reset(found);
            return false;
        }
        for (int i = 0; i < count; ++i)
            sd->found_numbers.push_back(member[rank[confirmed[i]]]);
        return true;
    };

    // Flood over shared vertices. A triangle is tested when it is first met
    // and only those whose circle contains p go onto the search stack: the
    // others would be popped and dropped unexpanded, so leaving them out keeps
    // the order in which triangles are confirmed.
    const auto flood = [&]() {
        if (++sd->generation == 0) {
            std::fill(sd->visited.begin(), sd->visited.end(), 0u);
            sd->generation = 1;
        }
        const uint32_t generation = sd->generation;
        istack_reset(search);
        istack_reset(found);
        visited[first] = generation;
        if (seed_inside || inside(first))
            push(search, first);
        while (search->nentries > 0) {
            const int i = search->entries[--search->nentries];
            const nn_search_triangle& c = tri[i];
            push(found, c.record);
            sd->found_numbers.push_back(i);
            for (int k = 0; k < 3; ++k) {
                const int v = c.v[k];
                const int end = offsets[v + 1];
                for (int j = offsets[v]; j < end; ++j) {
                    const int ii = lists[j];
                    if (visited[ii] == generation)
                        continue;
                    visited[ii] = generation;
                    if (inside(ii))
                        push(search, ii);
                }
            }
        }
    };

    try {
        // A seed from the walk counts as containing p untested: the shortcut
        // needs it to pass the test.
        const bool shortcut = sd->edge_search && in_box && seed_inside && (seed_tested || inside(first));
        if (!shortcut || !edge_search()) {
            sd->found_numbers.clear();
            flood();
        }
        sd->found_valid = static_cast<int>(sd->found_numbers.size()) == found->nentries;
    } catch (...) {
        istack_reset(found);
        sd->found_numbers.clear();
        throw;
    }

    *n = found->nentries;
    *out = *n > 0 ? found->entries : nullptr;
}

} // extern "C"

void nn_internal::found_triangles(const delaunay* d, int n, const int* tids, found_triangle* out) {
    const nn_search_data* sd = d->search_data;
    if (sd != nullptr && sd->found_valid && static_cast<int>(sd->found_numbers.size()) == n) {
        for (int i = 0; i < n; ++i) {
            const std::size_t s = static_cast<std::size_t>(sd->found_numbers[static_cast<std::size_t>(i)]);
            const nn_search_triangle& w = sd->tri[s];
            // The heights are read once the weights are done.
            for (int k = 0; k < 3; ++k)
                __builtin_prefetch(&d->points[w.point[k]].z);
            found_triangle& f = out[i];
            for (int k = 0; k < 3; ++k) {
                f.x[k] = w.x[k];
                f.y[k] = w.y[k];
                f.point[k] = w.point[k];
            }
            f.c = {w.disc.x, w.disc.y, w.r};
        }
        return;
    }
    for (int i = 0; i < n; ++i) {
        const int t = tids[i];
        found_triangle& f = out[i];
        for (int k = 0; k < 3; ++k) {
            const int v = d->triangles[3 * t + k];
            f.x[k] = d->points[v].x;
            f.y[k] = d->points[v].y;
            f.point[k] = v;
        }
        f.c = d->circles[t];
    }
}

extern "C" {

int write_delaunay_to_obj(delaunay* d) {
    FILE* f = std::fopen(debug_path("delaunay_output.obj").c_str(), "w");
    if (f == nullptr) {
        std::cout << "Error opening file!" << std::endl;
        return -1;
    }
    for (int i = 0; i < d->npoints; ++i)
        put_vertex(f, d->points[i].x, d->points[i].y, d->points[i].z);
    for (int t = 0; t < d->ntriangles; ++t)
        std::fprintf(f, "f %d %d %d\n", d->triangles[3 * t] + 1, d->triangles[3 * t + 1] + 1,
                     d->triangles[3 * t + 2] + 1);
    std::fclose(f);

    f = std::fopen(debug_path("delaunay_neighbors.obj").c_str(), "w");
    if (f == nullptr) {
        std::cout << "Error opening file!" << std::endl;
        return -1;
    }
    for (int i = 0; i < d->npoints; ++i)
        put_vertex(f, d->points[i].x, d->points[i].y, d->points[i].z);
    for (int t = 0; t < d->ntriangles; ++t) {
        for (int k = 0; k < 3; ++k) {
            const int nb = d->neighbors[3 * t + k];
            if (nb < 0) {
                if (k == 2)
                    std::cout << "index2 < 0 , index2 = " << nb << " " << std::endl;
                else
                    std::cout << "index" << k << " < 0" << std::endl;
                continue;
            }
            if (nb >= d->ntriangles) {
                std::cout << "index" << k << " < d->ntriangles" << std::endl;
                continue;
            }
            std::fprintf(f, "f %d %d %d\n", d->triangles[3 * nb] + 1, d->triangles[3 * nb + 1] + 1,
                         d->triangles[3 * nb + 2] + 1);
        }
    }
    return std::fclose(f);
}

void write_sweephull_to_obj(sweephull_output* out) {
    std::cout << "writing triangle to obj file" << std::endl;
    FILE* f = std::fopen(debug_path("sweephull_output.obj").c_str(), "w");
    if (f == nullptr) {
        std::cout << "Error opening file!" << std::endl;
        return;
    }
    for (int i = 0; i < out->numberofpoints; ++i) {
        using cloud_alignment::text::fixed6;
        const std::string line =
            "v " + fixed6(out->pointlist[2 * i]) + " " + fixed6(out->pointlist[2 * i + 1]) + " 0.0\n";
        std::fputs(line.c_str(), f);
    }
    for (int t = 0; t < out->numberoftriangles; ++t)
        std::fprintf(f, "f %d %d %d\n", out->trianglelist[3 * t] + 1, out->trianglelist[3 * t + 1] + 1,
                     out->trianglelist[3 * t + 2] + 1);
    std::fclose(f);

    auto write_triangle = [out](const std::string& name, int t) {
        FILE* tf = std::fopen(debug_path(name.c_str()).c_str(), "w");
        if (tf == nullptr)
            return;
        for (int k = 0; k < 3; ++k) {
            const int v = out->trianglelist[3 * t + k];
            put_xyz(tf, out->pointlist[2 * v], out->pointlist[2 * v + 1], 0.0);
        }
        std::fclose(tf);
    };

    std::cout << "writing neigbors to seperate xyz files" << std::endl;
    for (int t = 0; t < out->numberoftriangles; ++t) {
        const int m = 3 * t;
        write_triangle(std::to_string(m) + ".xyz", t);
        for (int k = 0; k < 3; ++k) {
            const int nb = out->neighborlist[3 * t + k];
            if (nb >= 0 && nb < out->numberoftriangles)
                write_triangle(std::to_string(m) + "_" + std::to_string(k) + ".xyz", nb);
        }
    }

    std::cout << "writing neigbor list to file" << std::endl;
    f = std::fopen(debug_path("sweephull_neigbor_list.txt").c_str(), "w");
    if (f == nullptr) {
        std::cout << "Error opening file!" << std::endl;
        return;
    }
    for (int t = 0; t < out->numberoftriangles; ++t) {
        std::fprintf(f, "---------\n");
        for (int k = 0; k < 3; ++k)
            std::fprintf(f, "%d\n", out->neighborlist[3 * t + k]);
    }
    std::fclose(f);
}

} // extern "C"
