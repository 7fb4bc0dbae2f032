// Delaunay record: built from the sweep-hull triangulation; point location by
// walking and the search for every triangle whose circumcircle contains a
// point.
#include "nn_internal.h"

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

#ifndef CLOUD_ALIGNMENT_DEBUG_DIR
#define CLOUD_ALIGNMENT_DEBUG_DIR "."
#endif

using nn_internal::alloc_array;
using nn_internal::alloc_zeroed;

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
// lies in it, or the last one met before it in row order.
void build_hints(delaunay* d) {
    if (d->ntriangles <= 20 || !(d->xmax > d->xmin) || !(d->ymax > d->ymin))
        return;
    const double aspect = (d->xmax - d->xmin) / (d->ymax - d->ymin);
    const double cells = std::max(1.0, d->ntriangles / 2.0);
    const double nx = std::clamp(std::sqrt(cells * aspect), 1.0, 4096.0);
    const double ny = std::clamp(cells / nx, 1.0, 4096.0);
    d->hint_nx = static_cast<int>(nx);
    d->hint_ny = static_cast<int>(ny);
    const std::size_t total = static_cast<std::size_t>(d->hint_nx) * static_cast<std::size_t>(d->hint_ny);
    d->hint_cells = alloc_array<int>(total);
    for (std::size_t c = 0; c < total; ++c)
        d->hint_cells[c] = -1;
    for (int t = 0; t < d->ntriangles; ++t) {
        const int* v = &d->triangles[3 * t];
        const double x = (d->points[v[0]].x + d->points[v[1]].x + d->points[v[2]].x) / 3.0;
        const double y = (d->points[v[0]].y + d->points[v[1]].y + d->points[v[2]].y) / 3.0;
        int& cell = d->hint_cells[hint_cell(d, x, y)];
        if (cell < 0)
            cell = t;
    }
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
            d->triangles = alloc_array<int>(3 * static_cast<std::size_t>(nt));
            d->neighbors = alloc_array<int>(3 * static_cast<std::size_t>(nt));
            d->circles = alloc_array<circle>(static_cast<std::size_t>(nt));
            d->point_triangle_counts = alloc_zeroed<int>(static_cast<std::size_t>(np));
            d->point_triangles = alloc_zeroed<int*>(static_cast<std::size_t>(np));
            d->flags = alloc_zeroed<int>(static_cast<std::size_t>(nt));
        }

        if (nn_verbose)
            std::fprintf(stderr, "triangles:\n");

        for (int t = 0; t < nt; ++t) {
            int* tv = &d->triangles[3 * t];
            int* tn = &d->neighbors[3 * t];
            // Reversed: counter-clockwise, neighbour k still across from vertex k.
            for (int k = 0; k < 3; ++k) {
                const int v = out.trianglelist[3 * t + 2 - k];
                if (v < 0 || v >= np)
                    nn_internal::fail_check("triangle vertex index in range");
                tv[k] = v;
                tn[k] = out.neighborlist[3 * t + 2 - k];
            }
            if (!circle_build1(&d->circles[t], &points[tv[0]], &points[tv[1]], &points[tv[2]]))
                nn_internal::fail_check("status");
            if (nn_verbose)
                std::fprintf(stderr, "  %d: (%d,%d,%d)\n", t, tv[0], tv[1], tv[2]);
        }

        if (nt > 0) {
            for (int t = 0; t < nt; ++t)
                for (int k = 0; k < 3; ++k)
                    d->point_triangle_counts[d->triangles[3 * t + k]]++;
            d->point_triangles_storage = alloc_array<int>(3 * static_cast<std::size_t>(nt));
            std::size_t offset = 0;
            for (int i = 0; i < np; ++i) {
                if (d->point_triangle_counts[i] > 0) {
                    d->point_triangles[i] = d->point_triangles_storage + offset;
                    offset += static_cast<std::size_t>(d->point_triangle_counts[i]);
                }
                d->point_triangle_counts[i] = 0;
            }
            for (int t = 0; t < nt; ++t) {
                for (int k = 0; k < 3; ++k) {
                    const int v = d->triangles[3 * t + k];
                    d->point_triangles[v][d->point_triangle_counts[v]++] = t;
                }
            }
        }

        build_hints(d);

        if (out.numberofedges > 0) {
            d->edges = alloc_array<int>(2 * static_cast<std::size_t>(out.numberofedges));
            std::memcpy(d->edges, out.edgelist, 2 * static_cast<std::size_t>(out.numberofedges) * sizeof(int));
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
        const double cw = (d->xmax - d->xmin) / d->hint_nx;
        const double ch = (d->ymax - d->ymin) / d->hint_ny;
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

namespace {

void flag_triangle(delaunay* d, int t) {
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

void delaunay_circles_find(delaunay* d, nn::point* p, int* n, int** out) {
    if (d->search_stack == nullptr) {
        d->search_stack = istack_create();
        d->found_stack = istack_create();
    }

    if (d->ntriangles <= 20) {
        istack_reset(d->found_stack);
        for (int t = 0; t < d->ntriangles; ++t)
            if (circle_contains(&d->circles[t], p))
                istack_push(d->found_stack, t);
        *n = d->found_stack->nentries;
        *out = *n > 0 ? d->found_stack->entries : nullptr;
        return;
    }

    int seed = -1;
    bool seed_exempt = false;
    if (d->last_seed >= 0 && circle_contains(&d->circles[d->last_seed], p)) {
        seed = d->last_seed;
    } else {
        d->last_seed = delaunay_xytoi(d, p, d->last_seed);
        if (d->last_seed >= 0) {
            seed = d->last_seed;
            seed_exempt = true;
        } else {
            for (int i = 0; i < d->found_stack->nentries; ++i) {
                const int t = d->found_stack->entries[i];
                if (circle_contains(&d->circles[t], p)) {
                    seed = d->last_seed = t;
                    break;
                }
            }
            if (seed < 0) {
                for (int t = 0; t < d->ntriangles; ++t) {
                    if (circle_contains(&d->circles[t], p)) {
                        seed = d->last_seed = t;
                        break;
                    }
                }
            }
            if (seed < 0) {
                istack_reset(d->found_stack);
                *n = 0;
                *out = nullptr;
                return;
            }
        }
    }

    istack_reset(d->search_stack);
    istack_reset(d->found_stack);
    try {
        istack_push(d->search_stack, seed);
        flag_triangle(d, seed);
        bool first = true;
        while (d->search_stack->nentries > 0) {
            const int t = istack_pop(d->search_stack);
            const bool contains = (first && seed_exempt) || circle_contains(&d->circles[t], p);
            first = false;
            if (!contains)
                continue;
            istack_push(d->found_stack, t);
            for (int k = 0; k < 3; ++k) {
                const int v = d->triangles[3 * t + k];
                const int count = d->point_triangle_counts[v];
                const int* list = d->point_triangles[v];
                for (int j = 0; j < count; ++j) {
                    const int tt = list[j];
                    if (d->flags[tt])
                        continue;
                    istack_push(d->search_stack, tt);
                    flag_triangle(d, tt);
                }
            }
        }
    } catch (...) {
        clear_flags(d);
        istack_reset(d->found_stack);
        throw;
    }

    *n = d->found_stack->nentries;
    *out = *n > 0 ? d->found_stack->entries : nullptr;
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
