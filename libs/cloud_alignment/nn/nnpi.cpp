// Natural-neighbour point interpolation: Sibson weights from circumcentres
// (or the non-Sibsonian rule), with perturbation of degenerate positions, and
// the caching interpolator that keeps weights per position.
#include "nn_internal.h"
#include "circle_inline.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

namespace {

constexpr double kEpsData = 1.0e-8;     // relative distance under which a position is a data point
constexpr double kHugeWeight = 1.0e100; // weight that marks such a coincidence
constexpr double kShift = 1.0e-5;       // perturbation scale
constexpr int kPairBuckets = 100;
// Both the starting capacity of the weight lists and the number of entries added each time they
// fill up.
constexpr int kWeightGrowth = 10;
constexpr int kMaxPerturbations = 100; // attempts before a position is given up (NaN)
// Each interpolator starts from this same state, so the same sequence of queries draws the same
// perturbations and gives the same results.
constexpr uint64_t kRandomSeed = 0x2545F4914F6CDD1DULL;

// Next value in [0, 2^31) of the interpolator's own generator (splitmix64).
double next_random(nnpi* nn) {
    uint64_t z = (nn->random_state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    z ^= z >> 31;
    // Dropping 33 of the 64 bits leaves 31, which a double holds exactly.
    return static_cast<double>(z >> 33);
}

// The table holds malloc'd records, so they are freed before the table itself. Clearing the
// pointer lets the next degenerate edge create a fresh table, and makes a second call harmless.
void release_pairs(nnpi* nn) {
    if (nn->degenerate_pairs != nullptr) {
        ht_process(nn->degenerate_pairs, std::free);
        ht_destroy(nn->degenerate_pairs);
        nn->degenerate_pairs = nullptr;
    }
}

// What the first triangle on a degenerate edge leaves for the second: the centre of its usable
// edge circle in gx, gy and its own circumcentre in cx, cy.
struct PairRecord {
    double gx, gy, cx, cy;
};

// nnpi_add_weight for the hot loop: the same search and the same append,
// growth through the library function.
inline void add_weight(nnpi* nn, int v, double w) {
    const int n = nn->nvertices;
    int* vertices = nn->vertices;
    for (int i = 0; i < n; ++i)
        if (vertices[i] == v) {
            nn->weights[i] += w;
            return;
        }
    if (n < nn->vertex_capacity) {
        vertices[n] = v;
        nn->weights[n] = w;
        nn->nvertices = n + 1;
        return;
    }
    nnpi_add_weight(nn, v, w);
}

// The two corners other than j, in cyclic order: for j = 1 they are 2 and 0.
constexpr int kNext[3] = {1, 2, 0};
constexpr int kAfter[3] = {2, 0, 1};

// The radius as circle_build2 forms it from the centre's offset.
inline double offset_radius(double cx, double cy) {
    const double ax = std::fabs(cx), ay = std::fabs(cy);
    const double m = (ax > ay || ay != ay) ? ax : ay;
    // Within these bounds the squares neither overflow nor vanish (1e150 squared is 1e300), so the
    // plain square root will do. Outside them, hypot avoids the intermediate squares.
    return (m > 1e-150 && m < 1e150) ? std::sqrt(cx * cx + cy * cy) : std::hypot(cx, cy);
}

// circle_build2 (the same centre, the same radius and the same far guard),
// leaving out the square root where the radius is certainly within the
// guard: the radius is then only needed on the rare degenerate edges, and
// radius(j) forms it on demand with the same operations.
struct EdgeCircles {
    // While lazy[j] is set, cs[j].r has not been written and must be read through radius(j). The
    // centre is valid in both cases, or NaN when there is no usable circle.
    circle cs[3];
    double ox[3], oy[3];
    bool lazy[3];

    // Returns 0 only when the three points are exactly collinear. A circle rejected as too large
    // still returns 1 but has a NaN centre, so callers must test the centre as well. Working
    // relative to p1, the points (0,0), (2,0), (0,2) give denom 4, frac 1 and the centre (1,1).
    int build(int j, const nn::point* p1, const nn::point* p2, const nn::point* p3) {
        lazy[j] = false;
        circle* c = &cs[j];
        const double x2 = p2->x - p1->x;
        const double y2 = p2->y - p1->y;
        const double x3 = p3->x - p1->x;
        const double y3 = p3->y - p1->y;
        const double denom = x2 * y3 - y2 * x3;
        if (denom == 0.0) {
            c->x = NAN;
            c->y = NAN;
            c->r = NAN;
            return 0;
        }
        const double frac = (x2 * (x2 - x3) + y2 * (y2 - y3)) / denom;
        const double cx = (x3 + frac * y3) / 2.0;
        const double cy = (y3 - frac * x3) / 2.0;
        const double limit = (std::fabs(x2) + std::fabs(x3) + std::fabs(y2) + std::fabs(y3)) * 1.0e7;
        const double ax = std::fabs(cx), ay = std::fabs(cy);
        const double m = (ax > ay || ay != ay) ? ax : ay;
        bool far;
        // Comparing squares avoids the root. The 1e-9 margin sends anything close to the limit to
        // the branch below, which compares the radius itself, so rounding in the squares cannot
        // change the verdict.
        if (m > 1e-150 && m < 1e150 && cx * cx + cy * cy < limit * limit * (1.0 - 1e-9)) {
            // sqrt is monotonic and rounds once: the radius stays below the limit.
            far = false;
            lazy[j] = true;
            ox[j] = cx;
            oy[j] = cy;
        } else {
            c->r = offset_radius(cx, cy);
            far = c->r > limit;
        }
        if (far) {
            c->x = NAN;
            c->y = NAN;
        } else {
            c->x = p1->x + cx;
            c->y = p1->y + cy;
        }
        return 1;
    }

    double radius(int j) const { return lazy[j] ? offset_radius(ox[j], oy[j]) : cs[j].r; }
};

// Size of a triangle: the sum of its coordinate differences from its first point.
double triangle_spread(const nn_internal::found_triangle& t) {
    return std::fabs(t.x[1] - t.x[0]) + std::fabs(t.x[2] - t.x[0]) + std::fabs(t.y[1] - t.y[0]) +
           std::fabs(t.y[2] - t.y[0]);
}

// Each triangle whose circumcircle contains p adds a signed share to each of its corners, and the
// shares of a vertex add up over the triangles to its Sibson area. The list must be reset
// beforehand, as shares are only added, and normalised afterwards. False means that a degenerate
// edge found no partner, so the caller has to move the position.
bool sibson_weights(nnpi* nn, nn::point* p, int ncircles, const int* tids) {
    delaunay* d = nn->triangulation;
    // The search's packed copy of the confirmed triangles (a few cache lines
    // it has just read) rather than the record's scattered arrays.
    constexpr int kLocal = 32;
    nn_internal::found_triangle local[kLocal];
    std::vector<nn_internal::found_triangle> many;
    nn_internal::found_triangle* found = local;
    // Up to 32 triangles fit in the array on the stack; the heap is used only for more.
    if (ncircles > kLocal) {
        many.resize(static_cast<std::size_t>(ncircles));
        found = many.data();
    }
    nn_internal::found_triangles(d, ncircles, tids, found);
    for (int i = 0; i < ncircles; ++i) {
        const nn_internal::found_triangle& ft = found[i];
        const int* t = ft.point;
        const circle* c = &ft.c;
        const nn::point corner[3] = {{ft.x[0], ft.y[0], 0.0}, {ft.x[1], ft.y[1], 0.0}, {ft.x[2], ft.y[2], 0.0}};
        EdgeCircles edge;
        const circle* cs = edge.cs;
        // A sliver of three nearly collinear hull points has a circle whose
        // centre carries no usable digits (beyond the 1e7 ratio of
        // circle_build2); only positions on the hull side of it, or outside
        // the hull, fall into that circle. Coincidence with a vertex is then
        // judged by the triangle's own size.
        const double spread = triangle_spread(ft);
        const bool far = !(c->r <= 1.0e7 * spread); // also an infinite radius
        const double scale = far ? spread : c->r;

        // All three circles first, so that their divisions overlap; a
        // circle built after a coincidence is simply not used.
        int built[3];
#pragma GCC unroll 3
        // Circle j runs through p and the edge opposite corner j, that is, the two corners other
        // than j.
        for (int j = 0; j < 3; ++j)
            built[j] = edge.build(j, &corner[kNext[j]], &corner[kAfter[j]], p);
        bool done = false;
        for (int j = 0; j < 3 && !done; ++j) {
            const int j1 = kNext[j];
            const int j2 = kAfter[j];
            // If p equals a corner, the circles on both edges meeting there have coinciding points
            // and cannot be built. Coincidence therefore needs testing only where build returned
            // 0.
            if (built[j])
                continue;
            const nn::point* a = &corner[j1];
            const nn::point* b = &corner[j2];
            // Distance is judged relative to the circle: with a radius of 5, a summed offset below
            // 5e-8 counts as the data point itself.
            if ((std::fabs(a->x - p->x) + std::fabs(a->y - p->y)) / scale < kEpsData) {
                nnpi_add_weight(nn, t[j1], kHugeWeight);
                done = true;
            } else if ((std::fabs(b->x - p->x) + std::fabs(b->y - p->y)) / scale < kEpsData) {
                nnpi_add_weight(nn, t[j2], kHugeWeight);
                done = true;
            }
        }
        if (done)
            continue;

        // The sliver's share cannot be formed: no admissible interpolation.
        if (far) {
            // One NaN weight is enough: it turns the sum in normalise into NaN, hence every
            // weight, and the position interpolates to NaN.
            nnpi_add_weight(nn, t[0], NAN);
            continue;
        }

        for (int j = 0; j < 3; ++j) {
            const int j1 = kNext[j];
            const int j2 = kAfter[j];
            // Twice the signed area of the triangle formed by the circumcentre and the centres of
            // the two edge circles that touch corner j. The factor of two is common to all shares
            // and cancels in normalise. A NaN centre in either circle makes det NaN, which selects
            // the degenerate path below.
            const double det = (cs[j1].x - c->x) * (cs[j2].y - c->y) - (cs[j2].x - c->x) * (cs[j1].y - c->y);
            if (!std::isnan(det)) {
                add_weight(nn, t[j], det);
                continue;
            }

            // The edge (t[j], partner) passes (nearly) through p: its share is
            // the quadrilateral closed together with the triangle on the other
            // side of that edge.
            if (nn->degenerate_pairs == nullptr)
                nn->degenerate_pairs = ht_create_i2(kPairBuckets);
            // Circle j1 passes through corners j and j2, so if it is the undefined one, p lies on
            // the edge from t[j] to t[j2]. The key starts with the vertex that receives the share.
            // The two triangles on an edge thus agree on the key for each end, while the two ends
            // keep separate records.
            const bool j1_nan = std::isnan(cs[j1].x);
            int key[2] = {t[j], j1_nan ? t[j2] : t[j1]};
            PairRecord* rec = static_cast<PairRecord*>(ht_find(nn->degenerate_pairs, key));
            if (rec == nullptr) {
                const circle& g = j1_nan ? cs[j2] : cs[j1];
                rec = static_cast<PairRecord*>(nn_internal::checked_malloc(sizeof(PairRecord)));
                rec->gx = g.x;
                rec->gy = g.y;
                rec->cx = c->x;
                rec->cy = c->y;
                try {
                    ht_insert(nn->degenerate_pairs, key, rec);
                } catch (...) {
                    // A record that did not get into the table is out of reach of release_pairs
                    // and has to be freed here.
                    std::free(rec);
                    throw;
                }
                // Gives the vertex its place in the list now; its share follows when the second
                // triangle turns up.
                nnpi_add_weight(nn, t[j], 0.0);
            } else {
                const circle* g = j1_nan ? &cs[j2] : &cs[j1];
                if (!j1_nan && edge.radius(j1) > edge.radius(j2))
                    g = &cs[j2];
                const double x0 = rec->gx, y0 = rec->gy;
                const double x1 = rec->cx, y1 = rec->cy;
                const double x2 = c->x, y2 = c->y;
                const double x3 = g->x, y3 = g->y;
                // Twice the area of the quadrilateral through the first edge centre, both
                // circumcentres and the second edge centre, the same factor as in det. The unit
                // square (0,0), (1,0), (1,1), (0,1) sums to -2 and gives 2. The absolute value is
                // needed because the direction depends on which triangle came first.
                const double det2 = std::fabs((y0 - y1) * (x0 + x1) + (y1 - y2) * (x1 + x2) +
                                              (y2 - y3) * (x2 + x3) + (y3 - y0) * (x3 + x0));
                nnpi_add_weight(nn, t[j], det2);
                // Matched records leave the table, so whatever remains after the loop is an edge
                // without a partner.
                std::free(ht_delete(nn->degenerate_pairs, key));
            }
        }
    }

    if (nn->degenerate_pairs != nullptr && ht_getnentries(nn->degenerate_pairs) > 0) {
        // An edge without its partner triangle (p on the hull): give up this position.
        release_pairs(nn);
        return false;
    }
    return true;
}

// Ring order around o starting from reference r.
bool ring_less(const nn::point* o, const nn::point* r, const nn::point* a, const nn::point* b) {
    // The order is clockwise with y pointing up. t2 and t3 tell whether a and b lie in the second
    // half turn from r, and t1 whether a comes just before b. Around (0,0) from r = (0,1), a =
    // (1,0) and b = (-1,0) give t1 and t2 false and t3 true, so a comes first.
    const bool t1 = (o->x - a->x) * (b->y - a->y) > (o->y - a->y) * (b->x - a->x);
    const bool t2 = (o->x - a->x) * (r->y - a->y) > (o->y - a->y) * (r->x - a->x);
    const bool t3 = (o->x - b->x) * (r->y - b->y) > (o->y - b->y) * (r->x - b->x);
    if (t1)
        return !(t2 && !t3);
    return t3 && !t2;
}

// Gathers the distinct corners of the triangles found, sorts them into a ring around p and weighs
// each from its two ring neighbours. False means that p lies on a line through two neighbours
// without coinciding with either; shift_x and shift_y then hold a step off that line.
bool non_sibson_weights(nnpi* nn, nn::point* p, int ncircles, const int* tids) {
    delaunay* d = nn->triangulation;
    std::vector<int> ids;
    ids.reserve(static_cast<std::size_t>(ncircles) * 3);
    for (int i = 0; i < ncircles; ++i)
        for (int k = 0; k < 3; ++k)
            ids.push_back(d->triangles[3 * tids[i] + k]);
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    const int m = static_cast<int>(ids.size());

    // Three points need no sorting: going round them the other way only flips the sign of every
    // weight, which normalise cancels. In the sort, ids[0] stays in place as the reference, so k
    // stops at 1.
    if (m >= 4) {
        // Insertion sort: well defined whatever the comparator does on degenerate input.
        const nn::point* ref = &d->points[ids[0]];
        for (int i = 2; i < m; ++i) {
            const int v = ids[i];
            int k = i;
            while (k > 1 && ring_less(p, ref, &d->points[v], &d->points[ids[k - 1]])) {
                ids[k] = ids[k - 1];
                --k;
            }
            ids[k] = v;
        }
    }

    for (int k = 0; k < m; ++k) {
        const int ia = ids[k];
        const int in = ids[(k + 1) % m];
        const int ib = ids[(k + m - 1) % m];
        const nn::point* a = &d->points[ia];
        const nn::point* n = &d->points[in];
        const nn::point* b = &d->points[ib];
        const double d1 = (a->x - p->x) * (n->y - p->y) - (a->y - p->y) * (n->x - p->x);
        const double d2 = (a->x - p->x) * (b->y - p->y) - (a->y - p->y) * (b->x - p->x);
        if (d1 == 0.0) {
            if (p->x == a->x && p->y == a->y) {
                nnpi_add_weight(nn, ia, kHugeWeight);
                return true;
            }
            if (p->x == n->x && p->y == n->y) {
                nnpi_add_weight(nn, in, kHugeWeight);
                return true;
            }
            // A step perpendicular to the line through the two points, 1e-5 of their distance: for
            // (0,0) and (10,0) it is (0, -1e-4). draw_near uses it when an already displaced
            // position fails as well.
            nn->shift_x = kShift * (n->y - a->y);
            nn->shift_y = -kShift * (n->x - a->x);
            return false;
        }
        if (d2 == 0.0) {
            if (p->x == b->x && p->y == b->y) {
                nnpi_add_weight(nn, ib, kHugeWeight);
                return true;
            }
            nn->shift_x = kShift * (b->y - a->y);
            nn->shift_y = -kShift * (b->x - a->x);
            return false;
        }
        // The sum of the cotangents of the angles at n and b that face the line from p to a. With
        // p = (0,0), a = (1,0), n = (0,-1) and b = (0,1), d1 is -1, d2 is 1 and w is 1 + 1 = 2.
        // Four such symmetric neighbours end up with 0.25 each.
        const double w = ((a->y - n->y) * (n->y - p->y) + (a->x - n->x) * (n->x - p->x)) / d1 -
                         ((b->y - p->y) * (a->y - b->y) + (a->x - b->x) * (b->x - p->x)) / d2;
        nnpi_add_weight(nn, ia, w);
    }
    return true;
}

// Expects an empty list. True with no weights means that no circle contains p, which is an answer
// (NaN later on) and not a degenerate case to retry. Any nn_rule other than 0 or 1 ends in the
// exception from nn_quit.
bool calculate_weights_at(nnpi* nn, nn::point* p) {
    int ncircles = 0;
    int* tids = nullptr;
    delaunay_circles_find(nn->triangulation, p, &ncircles, &tids);
    nn->circle_count = ncircles;
    if (ncircles == 0)
        return true;
    if (nn_rule == 0)
        return sibson_weights(nn, p, ncircles, tids);
    if (nn_rule == 1)
        return non_sibson_weights(nn, p, ncircles, tids);
    nn_quit("programming error");
    return false;
}

// Makes the weights sum to one, which removes common factors and signs. A coincidence weight
// swamps the rest: 1e100 beside 2.5 becomes 1 and 2.5e-100. An empty list passes through
// unchanged.
void normalise(nnpi* nn) {
    double sum = 0.0;
    for (int i = 0; i < nn->nvertices; ++i)
        sum += nn->weights[i];
    for (int i = 0; i < nn->nvertices; ++i)
        nn->weights[i] /= sum;
}

void draw_near(nnpi* nn, const nn::point* p, nn::point* q) {
    // The factor 2^-31 brings the draw into [0, 1), so q lies between p and p plus the shift: a
    // draw of 2^30 moves it by half the shift.
    q->x = p->x + next_random(nn) * nn->shift_x * 0x1p-31;
    q->y = p->y + next_random(nn) * nn->shift_y * 0x1p-31;
}

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};

// z from the weights; NaN without neighbours or with a weight below wmin.
double combine(const delaunay* d, int nvertices, const int* vertices, const double* weights, double wmin) {
    if (nvertices == 0)
        return NAN;
    double z = 0.0;
    for (int i = 0; i < nvertices; ++i) {
        // A single weight below wmin rejects the whole position. NaN weights pass this comparison
        // but still make z NaN.
        if (weights[i] < wmin)
            return NAN;
        z += d->points[vertices[i]].z * weights[i];
    }
    return z;
}

} // namespace

void nnpi_add_weight(nnpi* nn, int v, double w) {
    for (int i = 0; i < nn->nvertices; ++i) {
        if (nn->vertices[i] == v) {
            nn->weights[i] += w;
            return;
        }
    }
    // The capacity is updated only after both arrays have grown. If the second reallocation
    // throws, the recorded value is still true for both.
    if (nn->nvertices == nn->vertex_capacity) {
        const std::size_t capacity = static_cast<std::size_t>(nn->vertex_capacity) + kWeightGrowth;
        nn->vertices = nn_internal::realloc_array(nn->vertices, capacity);
        nn->weights = nn_internal::realloc_array(nn->weights, capacity);
        nn->vertex_capacity = static_cast<int>(capacity);
    }
    nn->vertices[nn->nvertices] = v;
    nn->weights[nn->nvertices] = w;
    nn->nvertices++;
}

extern "C" {

// The interpolator refers to the triangulation without owning it, so d must outlive it. A failure
// at any step frees what was allocated before it.
nnpi* nnpi_create(delaunay* d) {
    nnpi* nn = nn_internal::alloc_zeroed<nnpi>(1);
    try {
        nn->vertices = nn_internal::alloc_zeroed<int>(kWeightGrowth);
        nn->weights = nn_internal::alloc_zeroed<double>(kWeightGrowth);
    } catch (...) {
        std::free(nn->vertices);
        std::free(nn);
        throw;
    }
    // The search structures up front, so that the first query costs no more than the others.
    try {
        nn_internal::prepare_circle_search(d);
    } catch (...) {
        std::free(nn->weights);
        std::free(nn->vertices);
        std::free(nn);
        throw;
    }
    nn->triangulation = d;
    nn->wmin = -DBL_MAX;
    nn->vertex_capacity = kWeightGrowth;
    nn->random_state = kRandomSeed;
    return nn;
}

void nnpi_destroy(nnpi* nn) {
    if (nn == nullptr)
        return;
    release_pairs(nn);
    std::free(nn->weights);
    std::free(nn->vertices);
    std::free(nn);
}

// Empties the list but keeps the arrays and their capacity for the next position. The shift and
// the generator state also carry over, so retries go on drawing new values.
void nnpi_reset(nnpi* nn) {
    nn->circle_count = 0;
    nn->nvertices = 0;
    release_pairs(nn);
}

// Leaves weights that sum to one, or an empty list when no circle contains the position or all
// attempts fail. A degenerate p is replaced by a displaced q and its mirror image, whose weights
// are averaged so that the effect of the small displacement largely cancels.
void nnpi_calculate_weights(nnpi* nn, nn::point* p) {
    nnpi_reset(nn);
    if (calculate_weights_at(nn, p)) {
        normalise(nn);
        return;
    }

    // Degenerate position: average the weights of two positions mirrored
    // about it.
    const delaunay* d = nn->triangulation;
    nnpi_reset(nn);
    // The first displacement follows the extent of the data: a box of 100 by 50 moves q by 0.001
    // and 0.0005.
    nn->shift_x = (d->xmax - d->xmin) * kShift;
    nn->shift_y = (d->ymax - d->ymin) * kShift;
    nn::point q = {p->x + nn->shift_x, p->y + nn->shift_y, p->z};

    int attempts = 0;
    while (!calculate_weights_at(nn, &q)) {
        nnpi_reset(nn);
        if (++attempts > kMaxPerturbations)
            return; // no weights: the position interpolates to NaN
        draw_near(nn, p, &q);
    }
    normalise(nn);

    std::unique_ptr<int, FreeDeleter> saved_vertices;
    std::unique_ptr<double, FreeDeleter> saved_weights;
    // Zero when q fell outside every circle, as can happen beside the hull. The mirrored position
    // then supplies the whole result. The copy is needed because the next calculation reuses the
    // same arrays.
    const int nsaved = nn->nvertices;
    if (nsaved > 0) {
        saved_vertices.reset(nn_internal::alloc_array<int>(static_cast<std::size_t>(nsaved)));
        saved_weights.reset(nn_internal::alloc_array<double>(static_cast<std::size_t>(nsaved)));
        std::memcpy(saved_vertices.get(), nn->vertices, sizeof(int) * static_cast<std::size_t>(nsaved));
        std::memcpy(saved_weights.get(), nn->weights, sizeof(double) * static_cast<std::size_t>(nsaved));
    }

    nnpi_reset(nn);
    // For p = (3, 4) and q = (3.001, 4.0005) this gives (2.999, 3.9995).
    q.x = 2.0 * p->x - q.x;
    q.y = 2.0 * p->y - q.y;

    attempts = 0;
    // Stricter than the first loop: an empty list is retried too, since this side must deliver
    // weights.
    while (!calculate_weights_at(nn, &q) || nn->nvertices == 0) {
        nnpi_reset(nn);
        if (++attempts > kMaxPerturbations)
            return;
        draw_near(nn, p, &q);
    }
    normalise(nn);

    // Each half sums to 0.5, so the merged list sums to one without another normalise. Vertices
    // found on both sides are added together by nnpi_add_weight.
    if (nsaved > 0) {
        for (int i = 0; i < nn->nvertices; ++i)
            nn->weights[i] /= 2.0;
        for (int i = 0; i < nsaved; ++i)
            nnpi_add_weight(nn, saved_vertices.get()[i], saved_weights.get()[i] / 2.0);
    }
}

void nnpi_interpolate_point(nnpi* nn, nn::point* p) {
    delaunay* d = nn->triangulation;
    nnpi_calculate_weights(nn, p);

    if (nn_verbose) {
        if (nn_test_vertice == -1) {
            if (nn->point_count == 0)
                std::fprintf(stderr, "weights:\n");
            std::fprintf(stderr, "  %d: (%.10g, %10g)\n", nn->point_count, p->x, p->y);
            std::fprintf(stderr, "  %4s %15s %15s %15s %15s\n", "id", "x", "y", "z", "w");
            std::vector<int> order(static_cast<std::size_t>(nn->nvertices));
            for (int i = 0; i < nn->nvertices; ++i)
                order[static_cast<std::size_t>(i)] = i;
            // Sorts indices, not the list, so that the printout runs from the heaviest weight down
            // while vertices and weights stay paired as calculated.
            std::stable_sort(order.begin(), order.end(),
                             [nn](int a, int b) { return nn->weights[a] > nn->weights[b]; });
            for (int i : order) {
                const nn::point* pp = &d->points[nn->vertices[i]];
                std::fprintf(stderr, "  %5d %15.10g %15.10g %15.10g %15f\n", nn->vertices[i], pp->x, pp->y, pp->z,
                             nn->weights[i]);
            }
        } else {
            double w = 0.0;
            if (nn->point_count == 0)
                std::fprintf(stderr, "weight of vertex %d:\n", nn_test_vertice);
            for (int i = 0; i < nn->nvertices; ++i) {
                if (nn->vertices[i] == nn_test_vertice) {
                    w = nn->weights[i];
                    break;
                }
            }
            std::fprintf(stderr, "  (%.10g, %.10g): %.7g\n", p->x, p->y, w);
        }
    }

    nn->point_count++;
    p->z = combine(d, nn->nvertices, nn->vertices, nn->weights, nn->wmin);
}

// One-shot form: triangulates pin, writes z for each pout point and releases everything, also when
// something throws. Without a triangulation every output is NaN.
void nnpi_interpolate_points(int nin, nn::point pin[], int nout, nn::point pout[], double wmin) {
    std::unique_ptr<delaunay, decltype(&delaunay_destroy)> d(delaunay_build_with_sweephull(nin, pin),
                                                             &delaunay_destroy);
    if (!d) {
        for (int i = 0; i < nout; ++i)
            pout[i].z = NAN;
        return;
    }
    // Declared after d and therefore destroyed before it, as the interpolator refers to the
    // triangulation.
    std::unique_ptr<nnpi, decltype(&nnpi_destroy)> nn(nnpi_create(d.get()), &nnpi_destroy);
    nnpi_setwmin(nn.get(), wmin);

    if (nn_verbose) {
        std::fprintf(stderr, "xytoi:\n");
        for (int i = 0; i < nout; ++i)
            std::fprintf(stderr, "(%.7g,%.7g) -> %d\n", pout[i].x, pout[i].y, delaunay_xytoi(d.get(), &pout[i], 0));
    }
    for (int i = 0; i < nout; ++i)
        nnpi_interpolate_point(nn.get(), &pout[i]);
    if (nn_verbose) {
        std::fprintf(stderr, "output:\n");
        for (int i = 0; i < nout; ++i)
            std::fprintf(stderr, "  %d:%15.7g %15.7g %15.7g\n", i, pout[i].x, pout[i].y, pout[i].z);
    }
}

// Zero is taken as a slightly negative limit so that rounding noise does not reject a position: a
// weight of -1e-9 still passes.
void nnpi_setwmin(nnpi* nn, double wmin) { nn->wmin = wmin == 0.0 ? -1.0e-6 : wmin; }

int nnpi_get_nvertices(nnpi* nn) { return nn->nvertices; }

// Points into the interpolator's own array, which later calculations overwrite and may move.
// Callers must copy what they want to keep and must not free it.
int* nnpi_get_vertices(nnpi* nn) { return nn->vertices; }

double* nnpi_get_weights(nnpi* nn) { return nn->weights; }

// ---- caching interpolator ----------------------------------------------------

namespace {

// Also handles a record that is only partly filled, since its pointers start out null.
void free_weights(void* data) {
    nn_weights* w = static_cast<nn_weights*>(data);
    if (w == nullptr)
        return;
    std::free(w->vertices);
    std::free(w->weights);
    std::free(w);
}

} // namespace

// Keeps two tables keyed by x and y: one leads to the triangulation's own points, so that
// nnhpi_modify_data can change them in place, the other to the weights already calculated. A point
// serves directly as its key because its first two doubles are x and y.
nnhpi* nnhpi_create(delaunay* d, int size) {
    nnhpi* nn = nn_internal::alloc_zeroed<nnhpi>(1);
    try {
        nn->interpolator = nnpi_create(d);
        nn->data_by_xy = ht_create_d2(d->npoints > 0 ? d->npoints : 1);
        for (int i = 0; i < d->npoints; ++i)
            ht_insert(nn->data_by_xy, &d->points[i], &d->points[i]);
        nn->weights_by_xy = ht_create_d2(size > 0 ? size : 1);
    } catch (...) {
        nnhpi_destroy(nn);
        throw;
    }
    return nn;
}

void nnhpi_destroy(nnhpi* nn) {
    if (nn == nullptr)
        return;
    // The entries of data_by_xy belong to the triangulation and are not freed here, unlike the
    // weight records, which the cache owns.
    ht_destroy(nn->data_by_xy);
    if (nn->weights_by_xy != nullptr) {
        ht_process(nn->weights_by_xy, free_weights);
        ht_destroy(nn->weights_by_xy);
    }
    nnpi_destroy(nn->interpolator);
    std::free(nn);
}

// Weights are calculated once per exact pair of coordinates and then taken from the cache. z is
// formed anew from the current data values on every call, so a cached position follows changes
// made by nnhpi_modify_data.
void nnhpi_interpolate(nnhpi* nnh, nn::point* p) {
    nnpi* nn = nnh->interpolator;
    delaunay* d = nn->triangulation;
    double key[2] = {p->x, p->y};

    nn_weights* w = static_cast<nn_weights*>(ht_find(nnh->weights_by_xy, key));
    if (w != nullptr) {
        if (nn_verbose)
            std::fprintf(stderr, "  <hashtable>\n");
    } else {
        nnpi_calculate_weights(nn, p);

        w = nn_internal::alloc_zeroed<nn_weights>(1);
        try {
            // An empty list is stored as well, so a position without neighbours is not calculated
            // again.
            const std::size_t nv = static_cast<std::size_t>(nn->nvertices);
            w->vertices = nn_internal::alloc_array<int>(nv);
            w->weights = nn_internal::alloc_array<double>(nv);
            w->nvertices = nn->nvertices;
            if (nv > 0) {
                std::memcpy(w->vertices, nn->vertices, nv * sizeof(int));
                std::memcpy(w->weights, nn->weights, nv * sizeof(double));
            }
            // From here on the table owns the record; until then the handler below frees it.
            ht_insert(nnh->weights_by_xy, key, w);
        } catch (...) {
            free_weights(w);
            throw;
        }

        if (nn_verbose) {
            if (nn_test_vertice == -1) {
                if (nn->point_count == 0)
                    std::fprintf(stderr, "weights:\n");
                std::fprintf(stderr, "  %d: {", nn->point_count);
                for (int i = 0; i < w->nvertices; ++i) {
                    std::fprintf(stderr, "(%d,%.5g)", w->vertices[i], w->weights[i]);
                    if (i < w->nvertices - 1)
                        std::fprintf(stderr, ", ");
                }
                std::fprintf(stderr, "}\n");
            } else {
                double ww = 0.0;
                if (nn->point_count == 0)
                    std::fprintf(stderr, "weights for vertex %d:\n", nn_test_vertice);
                for (int i = 0; i < w->nvertices; ++i) {
                    if (w->vertices[i] == nn_test_vertice) {
                        ww = w->weights[i];
                        break;
                    }
                }
                std::fprintf(stderr, "%15.7g %15.7g %15.7g\n", p->x, p->y, ww);
            }
        }
        // Counts calculated positions only, while interpolation_count below also counts cache
        // hits.
        nn->point_count++;
    }

    nnh->interpolation_count++;
    p->z = combine(d, w->nvertices, w->vertices, w->weights, nn->wmin);
}

// Replaces the z of an existing data point, found by exact coordinates; an unknown position
// throws. No cached weights need dropping, because they depend on positions and not on values.
void nnhpi_modify_data(nnhpi* nn, nn::point* p) {
    double key[2] = {p->x, p->y};
    nn::point* orig = static_cast<nn::point*>(ht_find(nn->data_by_xy, key));
    if (orig == nullptr)
        nn_internal::fail_check("orig != NULL");
    orig->z = p->z;
}

void nnhpi_setwmin(nnhpi* nn, double wmin) { nn->interpolator->wmin = wmin; }

} // extern "C"
