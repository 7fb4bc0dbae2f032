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

inline void push(istack* s, int v) {
    if (s->nentries < s->capacity)
        s->entries[s->nentries++] = v;
    else
        istack_push(s, v);
}

inline void flag_triangle(delaunay* d, int t) {
    if (d->nflagged == d->flagged_capacity) {
        if (d->flagged_capacity > INT32_MAX - 100)
            throw std::bad_alloc();
        d->flagged = nn_internal::realloc_array(d->flagged, static_cast<std::size_t>(d->flagged_capacity) + 100);
        d->flagged_capacity += 100;
    }
    d->flags[t] = 1;
    d->flagged[d->nflagged++] = t;
}

void clear_flags(delaunay* d) {
    for (int i = 0; i < d->nflagged; ++i)
        d->flags[d->flagged[i]] = 0;
    d->nflagged = 0;
}

} // namespace

extern "C" {

void delaunay_circles_find(delaunay* d, nn::point* p, int* n, int** out) {
    const auto contains = [d, p](int t) { return nn_internal::triangle_circle_contains(d, t, p); };
    if (d->search_stack == nullptr) {
        d->search_stack = istack_create();
        d->found_stack = istack_create();
    }

    if (d->ntriangles <= 20) {
        istack_reset(d->found_stack);
        for (int t = 0; t < d->ntriangles; ++t)
            if (contains(t))
                push(d->found_stack, t);
        *n = d->found_stack->nentries;
        *out = *n > 0 ? d->found_stack->entries : nullptr;
        return;
    }

    int seed = -1;
    bool seed_exempt = false;
    if (d->last_seed >= 0 && contains(d->last_seed)) {
        seed = d->last_seed;
    } else {
        d->last_seed = delaunay_xytoi(d, p, d->last_seed);
        if (d->last_seed >= 0) {
            seed = d->last_seed;
            seed_exempt = true;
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

    // Flood over shared vertices. A triangle is tested when it is first met
    // and only those whose circle contains p go onto the search stack: the
    // others would be popped and dropped unexpanded, so leaving them out keeps
    // the order in which triangles are confirmed.
    istack* search = d->search_stack;
    istack* found = d->found_stack;
    istack_reset(search);
    istack_reset(found);
    try {
        flag_triangle(d, seed);
        if (seed_exempt || contains(seed))
            push(search, seed);
        const int* triangles = d->triangles;
        const int* offsets = d->point_triangle_offsets;
        const int* lists = d->point_triangles_storage;
        int* flags = d->flags;
        while (search->nentries > 0) {
            const int t = search->entries[--search->nentries];
            push(found, t);
            for (int k = 0; k < 3; ++k) {
                const int v = triangles[3 * t + k];
                const int end = offsets[v + 1];
                for (int j = offsets[v]; j < end; ++j) {
                    const int tt = lists[j];
                    if (flags[tt])
                        continue;
                    flag_triangle(d, tt);
                    if (contains(tt))
                        push(search, tt);
                }
            }
        }
    } catch (...) {
        clear_flags(d);
        istack_reset(found);
        throw;
    }

    *n = found->nentries;
    *out = *n > 0 ? found->entries : nullptr;
    clear_flags(d);
}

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
