// Natural-neighbour library of libcloud_alignment: sweep-hull Delaunay
// triangulation, the Delaunay record with point location and circumcircle
// search, Sibson and non-Sibsonian natural-neighbour interpolation, a chained
// hash table, an integer stack and point-array utilities.
//
// Every function here is a plain exported function with an undecorated name.
// Records are plain structs; each has a create or build function and a destroy
// function. Arrays handed out are allocated with malloc and released with free.
//
// Errors: functions never end the host process. Fatal conditions (a file that
// cannot be opened, an invalid weighting rule, an internal inconsistency, an
// allocation failure) print their message on standard error and throw
// std::runtime_error (std::bad_alloc for plain allocation failures). A failed
// build returns nothing and leaks nothing.
//
// Threads: a record serves one thread at a time; distinct records are
// independent. The settings variables are process-wide and meant to be set
// before interpolation starts.
#pragma once

#include "cloud_alignment/export.h"

#include <stdint.h>

namespace nn {
// A data or query point. z is the data value (height, depth).
struct point {
    double x;
    double y;
    double z;
};
} // namespace nn

// A circle: centre (x, y), radius r.
struct circle {
    double x;
    double y;
    double r;
};

struct istack;
struct hashtable;
struct nn_circle_grid;

// Triangulation with circumcircles, neighbours and per-point triangle lists.
// Built by delaunay_build_with_sweephull, released by delaunay_destroy.
struct delaunay {
    int npoints;
    nn::point* points; // caller's array, not owned; must outlive the record
    double xmin;
    double xmax;
    double ymin;
    double ymax;

    int ntriangles;
    int* triangles;  // 3 point indices per triangle, counter-clockwise (y up)
    circle* circles; // circumcircle per triangle
    int* neighbors;  // 3 per triangle: entry k is across from vertex k, -1 on the hull

    int* point_triangle_counts; // per point: number of triangles using it
    int** point_triangles;      // per point: its triangles in increasing order, or null

    int nedges;
    int* edges; // copy of the converter's edge list (2 ints per pair)

    int* flags; // per triangle: 1 while visited by the current search
    int last_seed;

    istack* search_stack;
    istack* found_stack;

    int nflagged;
    int flagged_capacity;
    int* flagged;

    int* point_triangles_storage; // one block holding every per-point list
    int* point_triangle_offsets;  // npoints + 1: point v's list is storage[offsets[v], offsets[v + 1])

    // Coarse grid over the box: per cell a triangle near it, where walks for
    // far-away positions start.
    int hint_nx;
    int hint_ny;
    int* hint_cells;
    double hint_cell_width; // (xmax - xmin) / hint_nx
    double hint_cell_height; // (ymax - ymin) / hint_ny

    // Grid over the circumcircles' boxes, built by the first search that has
    // to scan every circle; null until then.
    nn_circle_grid* circle_grid;
    // Bound on how far any rounded circle may be from the exact one, as a
    // fraction of its radius; a position closer than that to a circle, or
    // any position for a circle of infinite radius, is decided by the exact
    // in-circle test.
    double circle_slack_ratio;
};

// Output of the sweep-hull triangulator in flat arrays (malloc'd; the receiver frees them).
struct sweephull_output {
    double* pointlist;  // 2 * numberofpoints values, x and y interleaved
    int numberofpoints;
    int* trianglelist;  // 3 per triangle, clockwise in a y-up frame
    int numberoftriangles;
    int* neighborlist;  // 3 per triangle: entry k is across from vertex k, or -1
    int* edgelist;      // 2 per listed half-edge: (half-edge, opposite or -1)
    int numberofedges;
};

// Input of the sweep-hull triangulator; owned by the caller.
struct sweephull_input {
    double* pointlist; // 2 * numberofpoints values, x and y interleaved
    int numberofpoints;
};

// Cached weights of one interpolated position.
struct nn_weights {
    int nvertices;
    int* vertices;
    double* weights;
};

// Natural-neighbour point interpolator over a delaunay record.
struct nnpi {
    delaunay* triangulation; // not owned
    double wmin;
    int point_count;
    int circle_count;
    int nvertices;
    int vertex_capacity;
    int* vertices;
    double* weights;
    double shift_x;
    double shift_y;
    hashtable* degenerate_pairs;
    uint64_t random_state; // perturbation generator, fixed seed per interpolator
};

// Caching natural-neighbour interpolator: weights kept per (x, y).
struct nnhpi {
    nnpi* interpolator;
    hashtable* data_by_xy;
    hashtable* weights_by_xy;
    int interpolation_count;
};

// Integer stack.
struct istack {
    int nentries;
    int capacity;
    int* entries;
};

typedef void* (*ht_keycp)(void*);
typedef int (*ht_keyeq)(void*, void*);
typedef unsigned int (*ht_key2hash)(void*);
typedef void (*ht_process_fn)(void*);

struct ht_bucket;

// Chained hash table with a fixed bucket count.
struct hashtable {
    int size;
    int nentries;
    int insert_counter;
    int nfilled;
    ht_keycp copy_key;
    ht_keyeq keys_equal;
    ht_key2hash hash_key;
    ht_bucket** table;
};

extern "C" {

// ---- Settings -------------------------------------------------------------
// nn_verbose: non-zero prints diagnostics on standard error.
// nn_test_vertice: with diagnostics, -1 lists all weights, else traces one data point.
// nn_rule: 0 Sibson, 1 non-Sibsonian; anything else is a programming error.
CLOUD_ALIGNMENT_API extern int nn_verbose;
CLOUD_ALIGNMENT_API extern int nn_test_vertice;
CLOUD_ALIGNMENT_API extern int nn_rule;
CLOUD_ALIGNMENT_API extern const char* nn_version;

// Prints "  error: libnn: " and the formatted message on standard error and
// throws std::runtime_error with the message. Never returns.
CLOUD_ALIGNMENT_API void nn_quit(const char* format, ...);

// ---- Circles --------------------------------------------------------------
// Circumcircle of three points; 0 and a circle of NaN when they are collinear.
CLOUD_ALIGNMENT_API int circle_build1(circle* c, nn::point* p1, nn::point* p2, nn::point* p3);
// As circle_build1; a radius above 1e7 times the coordinate spread makes the centre NaN (result 1).
CLOUD_ALIGNMENT_API int circle_build2(circle* c, nn::point* p1, nn::point* p2, nn::point* p3);
// 1 when p lies inside or on the circle, 0 otherwise (also for NaN).
CLOUD_ALIGNMENT_API int circle_contains(circle* c, nn::point* p);

// ---- Numbers and point arrays -----------------------------------------------
// Converts a leading number of the text (C locale). 1 and the value when a
// number was read; 0 and NaN otherwise (also for null text).
CLOUD_ALIGNMENT_API int str2double(char* token, double* value);
// Reads 2 or 3 columns per line from a file ("stdin", "-" or null: standard
// input). Separators: blank, comma, semicolon, tab; "#" starts a comment line.
// *points is malloc'd (null when none). Throws when the file cannot be opened.
CLOUD_ALIGNMENT_API void points_read(char* fname, int dim, int* n, nn::point** points);
// A regular nx x ny grid over the range, row by row; z is left unset.
CLOUD_ALIGNMENT_API void points_generate(int nx, int ny, int* n, nn::point** points, double xmin, double xmax,
                                         double ymin, double ymax);
// Extent of the points into each non-null output holding NaN; zoom scales about the centre.
CLOUD_ALIGNMENT_API void points_getrange(int n, nn::point* points, double* xmin, double* xmax, double* ymin,
                                         double* ymax, double zoom);
// Replaces the points by the averages of the non-empty cells of an nx x ny grid.
CLOUD_ALIGNMENT_API void points_thingrid(int* n, nn::point** points, int nx, int ny);
// Replaces a NaN-separated point sequence by averages of clusters of path length <= rmax.
CLOUD_ALIGNMENT_API void points_thinlin(int* n, nn::point** points, double rmax);
// Divides y by k so that the y extent equals the x extent; returns k (NaN when an extent is 0).
CLOUD_ALIGNMENT_API double points_scaletosquare(int n, nn::point* points);
// Divides every y by k.
CLOUD_ALIGNMENT_API void points_scale(int n, nn::point* points, double k);

// ---- Hash table ---------------------------------------------------------------
// Null for size <= 0. Key functions: copy (malloc'd copy), equality, hash.
CLOUD_ALIGNMENT_API hashtable* ht_create(int size, ht_keycp cp, ht_keyeq eq, ht_key2hash hash);
CLOUD_ALIGNMENT_API hashtable* ht_create_d1(int size);   // key: one double
CLOUD_ALIGNMENT_API hashtable* ht_create_d2(int size);   // key: two doubles
CLOUD_ALIGNMENT_API hashtable* ht_create_str(int size);  // key: NUL-terminated string
CLOUD_ALIGNMENT_API hashtable* ht_create_i1(int size);   // key: one int
CLOUD_ALIGNMENT_API hashtable* ht_create_i2(int size);   // key: two ints
CLOUD_ALIGNMENT_API hashtable* ht_create_i1s2(int size); // key: int and two 16-bit values
CLOUD_ALIGNMENT_API hashtable* ht_create_s4(int size);   // key: four 16-bit values
// Releases entries and key copies; the data pointers are not released.
CLOUD_ALIGNMENT_API void ht_destroy(hashtable* table);
// Inserts or replaces; returns the previous data of an equal key, else null.
CLOUD_ALIGNMENT_API void* ht_insert(hashtable* table, void* key, void* data);
CLOUD_ALIGNMENT_API void* ht_find(hashtable* table, void* key);
CLOUD_ALIGNMENT_API int ht_findid(hashtable* table, void* key);
CLOUD_ALIGNMENT_API void* ht_delete(hashtable* table, void* key);
// Calls func with the data of every entry, bucket by bucket, newest first.
CLOUD_ALIGNMENT_API void ht_process(hashtable* table, ht_process_fn func);
CLOUD_ALIGNMENT_API int ht_getnentries(hashtable* table);
CLOUD_ALIGNMENT_API int ht_getsize(hashtable* table);
CLOUD_ALIGNMENT_API int ht_getnfilled(hashtable* table);

// ---- Integer stack ----------------------------------------------------------------
CLOUD_ALIGNMENT_API istack* istack_create(void);
CLOUD_ALIGNMENT_API void istack_destroy(istack* s);
CLOUD_ALIGNMENT_API void istack_reset(istack* s);
CLOUD_ALIGNMENT_API int istack_contains(istack* s, int v);
CLOUD_ALIGNMENT_API void istack_push(istack* s, int v);
// Removes and returns the top entry; throws std::runtime_error on an empty stack.
CLOUD_ALIGNMENT_API int istack_pop(istack* s);
CLOUD_ALIGNMENT_API int istack_getnentries(istack* s);
CLOUD_ALIGNMENT_API int* istack_getentries(istack* s);

// ---- Sweep-hull triangulation ----------------------------------------------------------
// Triangulates in->pointlist and fills *out (its earlier arrays are not freed).
// Throws std::runtime_error("not triangulation") before touching *out when the
// points admit no triangle (fewer than three distinct finite points, or all
// on one line). Points with non-finite coordinates belong to no triangle.
CLOUD_ALIGNMENT_API void triangulate_with_sweephull(sweephull_output* out, sweephull_input* in);
// Sets every pointer of *out to null and every count to 0; returns out.
CLOUD_ALIGNMENT_API sweephull_output* create_sweephull_output(sweephull_output* out);

// ---- Delaunay record ------------------------------------------------------------------
// Builds the triangulation of np points (x and y used). The array is referred
// to, not copied. Null for np == 0. Throws std::runtime_error("not
// triangulation") for degenerate input; nothing is returned or leaked then.
CLOUD_ALIGNMENT_API delaunay* delaunay_build_with_sweephull(int np, nn::point* points);
CLOUD_ALIGNMENT_API void delaunay_destroy(delaunay* d);
// Triangle containing (p.x, p.y) by walking from seed; -1 outside.
CLOUD_ALIGNMENT_API int delaunay_xytoi(delaunay* d, nn::point* p, int seed);
// Triangles whose circumcircle contains (p.x, p.y). *out belongs to d and is
// valid until the next search on d; *n == 0 and *out == null when none.
CLOUD_ALIGNMENT_API void delaunay_circles_find(delaunay* d, nn::point* p, int* n, int** out);
// Debug dumps into the debug folder (build setting, default: working directory).
// Return -1 (and print "Error opening file!") when a file cannot be opened.
CLOUD_ALIGNMENT_API int write_delaunay_to_obj(delaunay* d);
CLOUD_ALIGNMENT_API void write_sweephull_to_obj(sweephull_output* out);

// ---- Natural-neighbour point interpolation -------------------------------------------------
CLOUD_ALIGNMENT_API nnpi* nnpi_create(delaunay* d);
CLOUD_ALIGNMENT_API void nnpi_destroy(nnpi* nn);
CLOUD_ALIGNMENT_API void nnpi_reset(nnpi* nn);
// Normalised natural-neighbour weights of (p.x, p.y) into the interpolator's lists.
CLOUD_ALIGNMENT_API void nnpi_calculate_weights(nnpi* nn, nn::point* p);
// p->z becomes the interpolated value, NaN without an admissible result.
CLOUD_ALIGNMENT_API void nnpi_interpolate_point(nnpi* nn, nn::point* p);
// One-shot: triangulates pin, interpolates every pout (wmin 0 means -1e-6).
CLOUD_ALIGNMENT_API void nnpi_interpolate_points(int nin, nn::point pin[], int nout, nn::point pout[],
                                                 double wmin);
CLOUD_ALIGNMENT_API void nnpi_setwmin(nnpi* nn, double wmin);
CLOUD_ALIGNMENT_API int nnpi_get_nvertices(nnpi* nn);
CLOUD_ALIGNMENT_API int* nnpi_get_vertices(nnpi* nn);
CLOUD_ALIGNMENT_API double* nnpi_get_weights(nnpi* nn);

CLOUD_ALIGNMENT_API nnhpi* nnhpi_create(delaunay* d, int size);
CLOUD_ALIGNMENT_API void nnhpi_destroy(nnhpi* nn);
CLOUD_ALIGNMENT_API void nnhpi_interpolate(nnhpi* nn, nn::point* p);
// Sets the value of the data point at exactly (p.x, p.y); throws when there is none.
CLOUD_ALIGNMENT_API void nnhpi_modify_data(nnhpi* nn, nn::point* p);
CLOUD_ALIGNMENT_API void nnhpi_setwmin(nnhpi* nn, double wmin);

} // extern "C"
