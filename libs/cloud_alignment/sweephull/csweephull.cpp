/*
 * Builds the Delaunay triangulation inside the constructor: it filters the points, picks a seed
 * triangle, sorts the points by distance from the seed's circumcentre and inserts them one by one.
 * Each insertion finds a hull edge visible from the new point through the angular hash, joins the
 * point to that edge and its visible neighbours with add_triangle, and lets legalize flip edges
 * before the hull ring is closed again. These steps share the triangle, twin and hull arrays,
 * which hold insertion labels until the end, when they are mapped back to the caller's indices.
 */
#include "csweephull.h"

#include "predicates.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace sweephull {

namespace {

constexpr double kDuplicateBound = 2.220446049250313e-16; // 2^-52, absolute

bool near(double ax, double ay, double bx, double by) {
    return std::fabs(ax - bx) <= kDuplicateBound && std::fabs(ay - by) <= kDuplicateBound;
}

// Squared circumradius of (a, b, c) relative to a; the largest double when degenerate.
double circumradius2(double ax, double ay, double bx, double by, double cx, double cy) {
    const double dx = bx - ax, dy = by - ay;
    const double ex = cx - ax, ey = cy - ay;
    const double bl = dx * dx + dy * dy;
    const double cl = ex * ex + ey * ey;
    const double det = dx * ey - dy * ex;
    if (det == 0.0 || !(bl > 0.0) || !(cl > 0.0))
        return std::numeric_limits<double>::max();
    const double x = (ey * bl - dy * cl) * 0.5 / det;
    const double y = (dx * cl - ex * bl) * 0.5 / det;
    return x * x + y * y;
}

} // namespace

// The ties on x and y give exact duplicates equal keys, so sorting leaves them next to each other.
// The Key sort in the constructor must keep this same order.
bool compare::operator()(std::size_t i, std::size_t j) const {
    const double di = distances != nullptr ? distances[i] : distance(i);
    const double dj = distances != nullptr ? distances[j] : distance(j);
    const double diff = di - dj;
    if (diff > 0.0)
        return false;
    if (diff < 0.0)
        return true;
    const double dx = coordinates[2 * i] - coordinates[2 * j];
    if (dx > 0.0)
        return false;
    if (dx < 0.0)
        return true;
    return coordinates[2 * i + 1] < coordinates[2 * j + 1];
}

// Maps the direction from the seed centre to a slot without trigonometry; the value grows steadily
// with the angle. Left gives 0, below 0.25, right 0.5 and above 0.75, so with 4 slots these
// directions fall in slots 0, 1, 2 and 3.
std::size_t CSweepHull::hash_key(double x, double y) const {
    const double dx = x - seed_center_x;
    const double dy = y - seed_center_y;
    const double a = dx / (std::fabs(dx) + std::fabs(dy));
    const double angle = dy > 0.0 ? (3.0 - a) * 0.25 : (1.0 + a) * 0.25;
    const double key = std::floor(angle * static_cast<double>(angle_hash_size));
    // A point at the seed centre has no angle: any slot serves as its hint.
    if (!(key >= 0.0))
        return 0;
    const std::size_t k = static_cast<std::size_t>(std::min(key, static_cast<double>(angle_hash_size)));
    // Just above the leftward direction the angle can round to 1, which makes k equal to the table
    // size; the modulo wraps it to slot 0.
    return k < angle_hash_size ? k : k % angle_hash_size;
}

CSweepHull::CSweepHull(const std::vector<double>& coords) : coordinates(coords), xy(coords.data()) {
    // An odd trailing value has no partner and is dropped by the division.
    const std::size_t n = coordinates.size() / 2;

    // Only points with finite coordinates take part.
    std::vector<std::size_t> ids;
    ids.reserve(n);
    double min_x = std::numeric_limits<double>::max();
    double min_y = std::numeric_limits<double>::max();
    double max_x = std::numeric_limits<double>::lowest();
    double max_y = std::numeric_limits<double>::lowest();
    for (std::size_t i = 0; i < n; ++i) {
        const double x = px(i), y = py(i);
        if (!std::isfinite(x) || !std::isfinite(y))
            continue;
        ids.push_back(i);
        min_x = std::min(min_x, x);
        min_y = std::min(min_y, y);
        max_x = std::max(max_x, x);
        max_y = std::max(max_y, y);
    }
    if (ids.empty())
        throw std::runtime_error("not triangulation");

    const double cx = (min_x + max_x) / 2.0;
    const double cy = (min_y + max_y) / 2.0;

    // Seed: the point nearest the box centre, its nearest neighbour, and the
    // point forming the smallest circumcircle with them.
    std::size_t i0 = INVALID_INDEX, i1 = INVALID_INDEX, i2 = INVALID_INDEX;
    double best = std::numeric_limits<double>::max();
    for (std::size_t i : ids) {
        const double dx = px(i) - cx, dy = py(i) - cy;
        const double d = dx * dx + dy * dy;
        // The first candidate is taken without comparing, so i0 is valid even if every squared
        // distance overflows to infinity.
        if (i0 == INVALID_INDEX || d < best) {
            i0 = i;
            best = d;
        }
    }
    const double i0x = px(i0), i0y = py(i0);

    best = std::numeric_limits<double>::max();
    for (std::size_t i : ids) {
        if (i == i0)
            continue;
        const double dx = px(i) - i0x, dy = py(i) - i0y;
        const double d = dx * dx + dy * dy;
        // d > 0 passes over copies of the seed point, which could not span an edge. If all points
        // coincide, i1 stays unset and the constructor throws.
        if (d > 0.0 && (i1 == INVALID_INDEX || d < best)) {
            i1 = i;
            best = d;
        }
    }
    if (i1 == INVALID_INDEX)
        throw std::runtime_error("not triangulation");
    const double i1x = px(i1), i1y = py(i1);

    double min_radius = std::numeric_limits<double>::max();
    for (std::size_t i : ids) {
        if (i == i0 || i == i1)
            continue;
        const double r = circumradius2(i0x, i0y, i1x, i1y, px(i), py(i));
        // The radius comes from rounded arithmetic and can look finite for collinear points, so
        // the orientation predicate has the last word. If all points lie on one line, i2 stays
        // unset.
        if (r < min_radius && predicates::orient_sign(i0x, i0y, i1x, i1y, px(i), py(i)) != 0) {
            i2 = i;
            min_radius = r;
        }
    }
    if (i2 == INVALID_INDEX)
        throw std::runtime_error("not triangulation");

    // Swapping two corners reverses the winding, so the seed starts clockwise like the triangles
    // later attached to it. The hull ring takes its direction from this order.
    if (predicates::orient(i0x, i0y, i1x, i1y, px(i2), py(i2)))
        std::swap(i1, i2);

    {
        const double ax = px(i0), ay = py(i0);
        const double dx = px(i1) - ax, dy = py(i1) - ay;
        const double ex = px(i2) - ax, ey = py(i2) - ay;
        const double bl = dx * dx + dy * dy;
        const double cl = ex * ex + ey * ey;
        const double det = dx * ey - dy * ex;
        seed_center_x = ax + (ey * bl - dy * cl) * 0.5 / det;
        seed_center_y = ay + (dx * cl - ex * bl) * 0.5 / det;
    }

    // Insertion order by sweephull::compare; the keys carry the distances so
    // that the sort reads contiguous memory.
    {
        struct Key {
            double d;
            std::size_t i;
        };
        std::vector<Key> keys;
        keys.reserve(ids.size());
        const compare order(coordinates, seed_center_x, seed_center_y);
        for (std::size_t i : ids)
            keys.push_back({order.distance(i), i});
        const double* c = coordinates.data();
        // Reads the caller's coordinates through the original indices, since the points are not
        // renumbered yet.
        std::sort(keys.begin(), keys.end(), [c](const Key& a, const Key& b) {
            const double diff = a.d - b.d;
            if (diff > 0.0)
                return false;
            if (diff < 0.0)
                return true;
            const double dx = c[2 * a.i] - c[2 * b.i];
            if (dx > 0.0)
                return false;
            if (dx < 0.0)
                return true;
            return c[2 * a.i + 1] < c[2 * b.i + 1];
        });
        for (std::size_t k = 0; k < keys.size(); ++k)
            ids[k] = keys[k].i;
    }

    // Renumber the points in insertion order (label k is point ids[k]).
    const std::size_t m = ids.size();
    // From the switch of xy below, px and py expect labels, while coordinates still expects the
    // caller's indices. l0, l1 and l2 are the labels of i0, i1 and i2.
    std::vector<double> sorted_xy(2 * m);
    std::size_t l0 = 0, l1 = 0, l2 = 0;
    for (std::size_t k = 0; k < m; ++k) {
        const std::size_t i = ids[k];
        sorted_xy[2 * k] = coordinates[2 * i];
        sorted_xy[2 * k + 1] = coordinates[2 * i + 1];
        if (i == i0)
            l0 = k;
        if (i == i1)
            l1 = k;
        if (i == i2)
            l2 = k;
    }
    xy = sorted_xy.data();

    // About the square root of the point count: 10 points give 4 slots.
    angle_hash_size = static_cast<std::size_t>(std::llround(std::ceil(std::sqrt(static_cast<double>(n)))));
    if (angle_hash_size == 0)
        angle_hash_size = 1;
    angle_hash.assign(angle_hash_size, INVALID_INDEX);
    std::vector<std::size_t> hb(m, 0), ha(m, 0), he(m, 0);

    // The ring runs l0, l1, l2 and back to l0. hull_edge[v] is the half-edge from v to
    // hull_after[v], so the three corners own half-edges 0, 1 and 2 of the first triangle.
    hull_first = l0;
    ha[l0] = l1;
    hb[l2] = l1;
    ha[l1] = l2;
    hb[l0] = l2;
    ha[l2] = l0;
    hb[l1] = l0;
    he[l0] = 0;
    he[l1] = 1;
    he[l2] = 2;
    hull_before.swap(hb);
    hull_after.swap(ha);
    hull_edge.swap(he);
    angle_hash[hash_key(px(l0), py(l0))] = l0;
    angle_hash[hash_key(px(l1), py(l1))] = l1;
    angle_hash[hash_key(px(l2), py(l2))] = l2;

    // A triangulation of n points with h on the hull has 2n - 2 - h triangles, and h is at least
    // 3. For n = 10 that is at most 15 triangles, or 45 half-edges.
    const std::size_t max_triangles = n < 3 ? 1 : 2 * n - 5;
    triangle_vertices.reserve(max_triangles * 3);
    opposite_edges.reserve(max_triangles * 3);
    add_triangle(l0, l1, l2, INVALID_INDEX, INVALID_INDEX, INVALID_INDEX);

    double xp = std::numeric_limits<double>::quiet_NaN();
    double yp = std::numeric_limits<double>::quiet_NaN();
    for (std::size_t i = 0; i < m; ++i) {
        const double x = px(i), y = py(i);

        // xp and yp move only when a point passes this test, so a run of near duplicates is
        // measured against the first of the run, not against its skipped predecessor.
        if (i > 0 && near(x, y, xp, yp))
            continue;
        xp = x;
        yp = y;

        // The seed corners come up again in the sorted order but are already in the triangulation.
        if (near(x, y, px(l0), py(l0)) || near(x, y, px(l1), py(l1)) || near(x, y, px(l2), py(l2)))
            continue;

        // A hull point near the point's angle, as a start for the visible-edge search.
        std::size_t start = INVALID_INDEX;
        const std::size_t key = hash_key(x, y);
        for (std::size_t j = 0; j < angle_hash_size; ++j) {
            const std::size_t s = angle_hash[(key + j) % angle_hash_size];
            // Slots are not cleared when a point leaves the hull. Such a point has hull_after
            // pointing at itself, which marks the slot as stale.
            if (s != INVALID_INDEX && s != hull_after[s]) {
                start = hull_before[s];
                break;
            }
        }
        if (start == INVALID_INDEX)
            start = hull_first;

        std::size_t e = start;
        std::size_t q = hull_after[e];
        bool visible = true;
        // Steps along the ring until edge e to q is visible from the new point; a full lap back to
        // start means there is none.
        while (!predicates::orient(x, y, px(e), py(e), px(q), py(q))) {
            e = q;
            if (e == start) {
                visible = false;
                break;
            }
            q = hull_after[e];
        }
        if (!visible)
            continue; // a near-duplicate that sees no hull edge

        // The half-edges are t from e to i, t + 1 from i to the next hull point, and t + 2 back to
        // e. Only the last has a twin, the old hull edge; the other two become hull edges.
        std::size_t t = add_triangle(e, i, hull_after[e], INVALID_INDEX, INVALID_INDEX, hull_edge[e]);
        // Flips may move the edge from i to its successor into another triangle, so its half-edge
        // is taken from legalize rather than assumed to be t + 1. Half-edge t keeps running from e
        // to i.
        hull_edge[i] = legalize(t + 2);
        hull_edge[e] = t;

        // The walks below and the flips in legalize are bounded by the point
        // count: exact predicates never need more, and coordinates whose
        // products underflow (subnormal magnitudes) cannot make them loop.
        std::size_t next = hull_after[e];
        q = hull_after[next];
        std::size_t walk = 0;
        while (++walk <= n && predicates::orient(x, y, px(next), py(next), px(q), py(q))) {
            // Fills the gap between i and the next visible edge: the new triangle is twinned with
            // i's current hull edge and with next's, and only its side from i to q stays on the
            // hull.
            t = add_triangle(next, i, q, hull_edge[i], INVALID_INDEX, hull_edge[next]);
            hull_edge[i] = legalize(t + 2);
            hull_after[next] = next; // taken off the hull
            next = q;
            q = hull_after[next];
        }

        // Visible edges can lie before e only if the search stopped at its very first edge;
        // otherwise the edge before e was tested and rejected.
        if (e == start) {
            q = hull_before[e];
            walk = 0;
            while (++walk <= n && predicates::orient(x, y, px(q), py(q), px(e), py(e))) {
                t = add_triangle(q, i, e, INVALID_INDEX, hull_edge[e], hull_edge[q]);
                // The result is not needed here: the side from i to e is now interior, and
                // hull_edge[i] still names the edge on i's other side.
                legalize(t + 2);
                hull_edge[q] = t;
                hull_after[e] = e;
                e = q;
                q = hull_before[e];
            }
        }

        // Closes the ring as e, i, next. The hull_before links change only here, after the last
        // legalize of this insertion, because legalize may walk them.
        hull_first = e;
        hull_before[i] = e;
        hull_after[i] = next;
        hull_before[next] = i;
        hull_after[e] = i;

        // Both ends of the new edge are entered again, since an older entry may have been
        // overwritten by a point sharing its slot.
        angle_hash[hash_key(x, y)] = i;
        angle_hash[hash_key(px(e), py(e))] = e;
    }

    // Back to the caller's numbering.
    for (std::size_t& v : triangle_vertices)
        v = ids[v];
    // Entries of points left out for non-finite coordinates stay 0 and are not links; a walk of
    // the ring must start at hull_first.
    hb.assign(n, 0);
    ha.assign(n, 0);
    he.assign(n, 0);
    for (std::size_t k = 0; k < m; ++k) {
        hb[ids[k]] = ids[hull_before[k]];
        ha[ids[k]] = ids[hull_after[k]];
        // Half-edge numbers do not depend on the point numbering, so only the index is mapped.
        he[ids[k]] = hull_edge[k];
    }
    hull_before.swap(hb);
    hull_after.swap(ha);
    hull_edge.swap(he);
    hull_first = ids[hull_first];
    for (std::size_t& s : angle_hash)
        if (s != INVALID_INDEX)
            s = ids[s];
    // sorted_xy ends with the constructor; without this, get_hull_area would read released memory.
    xy = coordinates.data();
}

// Returns the first half-edge, not the triangle number. The three links must run in this order
// because link can only append at the end of opposite_edges.
std::size_t CSweepHull::add_triangle(std::size_t i0, std::size_t i1, std::size_t i2, std::size_t a, std::size_t b,
                                     std::size_t c) {
    const std::size_t t = triangle_vertices.size();
    triangle_vertices.push_back(i0);
    triangle_vertices.push_back(i1);
    triangle_vertices.push_back(i2);
    link(t, a);
    link(t + 1, b);
    link(t + 2, c);
    return t;
}

// Sets both directions of a twin pair. An edge index equal to the array size appends, a smaller
// one overwrites, and a gap throws; INVALID_INDEX as b leaves a as a hull edge.
void CSweepHull::link(std::size_t a, std::size_t b) {
    auto set = [this](std::size_t edge, std::size_t value) {
        const std::size_t s = opposite_edges.size();
        if (edge == s)
            opposite_edges.push_back(value);
        else if (edge < s)
            opposite_edges[edge] = value;
        else
            throw std::runtime_error("Cannot link edge");
    };
    set(a, b);
    if (b != INVALID_INDEX)
        set(b, a);
}

// Restores the Delaunay property around a newly inserted point, which must be the corner opposite
// half-edge a. Edges still to be tested wait on flip_stack, so there is no recursion. The first
// one stacked is handled last, so the returned ar is the half-edge from the new point to the point
// where the original a started.
std::size_t CSweepHull::legalize(std::size_t a) {
    std::size_t i = 0;
    std::size_t ar = 0;
    std::vector<std::size_t>& V = triangle_vertices;
    std::vector<std::size_t>& O = opposite_edges;

    // Each flip adds an edge at the new point, so a call flips at most once per point.
    const std::size_t max_flips = coordinates.size() / 2 + 3;
    std::size_t flips = 0;

    while (true) {
        const std::size_t b = O[a];
        // ar is the half-edge before a in its triangle and al the one after. For a = 5: a0 = 3, ar
        // = 4, al = 3; for b = 7: b0 = 6, bl = 6 and, further down, br = 8.
        const std::size_t a0 = a - a % 3;
        ar = a0 + (a + 2) % 3;

        bool flipped = false;
        if (b != INVALID_INDEX && flips < max_flips) {
            const std::size_t b0 = b - b % 3;
            const std::size_t al = a0 + (a + 1) % 3;
            const std::size_t bl = b0 + (b + 2) % 3;
            // The shared edge joins pr and pl; p0 and p1 are the corners facing it on either side.
            const std::size_t p0 = V[ar];
            const std::size_t pr = V[a];
            const std::size_t pl = V[al];
            const std::size_t p1 = V[bl];

            if (predicates::incircle(px(p0), py(p0), px(pr), py(pr), px(pl), py(pl), px(p1), py(p1))) {
                // Two writes turn triangles (p0, pr, pl) and (p1, pl, pr) into (p0, p1, pl) and
                // (p1, p0, pr), keeping the winding.
                V[a] = p1;
                V[b] = p0;

                const std::size_t hbl = O[bl];
                if (hbl == INVALID_INDEX) {
                    // bl lay on the hull: the hull point it starts from now has edge a.
                    // The ring of hull_before is intact during an insertion, so the
                    // fallback walk follows it rather than hull_after, whose entries
                    // for points just taken off the hull point at themselves.
                    if (hull_edge[p1] == bl) {
                        hull_edge[p1] = a;
                    } else {
                        std::size_t v = hull_first;
                        for (std::size_t steps = 0; steps < hull_before.size(); ++steps) {
                            if (hull_edge[v] == bl) {
                                hull_edge[v] = a;
                                break;
                            }
                            v = hull_before[v];
                            if (v == hull_first)
                                break;
                        }
                    }
                }
                // Half-edge a now covers what bl covered, b what ar covered, and ar with bl form
                // the new diagonal. O[ar] has to be read before the last link overwrites it.
                link(a, hbl);
                link(b, O[ar]);
                link(ar, bl);

                // The flip leaves two edges facing p0 untested: a, which the next pass takes, and
                // br, which is stacked.
                const std::size_t br = b0 + (b + 1) % 3;
                // i is the depth in use; the vector keeps its size between calls so its storage is
                // reused.
                if (i < flip_stack.size())
                    flip_stack[i] = br;
                else
                    flip_stack.push_back(br);
                ++i;
                ++flips;
                flipped = true;
            }
        }

        if (!flipped) {
            if (i == 0)
                break;
            --i;
            a = flip_stack[i];
        }
    }
    return ar;
}

// Sums one trapezoid term per hull edge; a clockwise ring gives a positive result. The unit square
// (0,0), (0,1), (1,1), (1,0) yields 0 + 2 + 0 + 0 = 2, twice its area.
double CSweepHull::get_hull_area() const {
    std::vector<double> terms;
    std::size_t v = hull_first;
    do {
        const std::size_t u = hull_before[v];
        terms.push_back((px(v) - px(u)) * (py(v) + py(u)));
        v = hull_after[v];
    } while (v != hull_first && terms.size() <= hull_after.size());

    double s = terms[0];
    double err = 0.0;
    for (std::size_t k = 1; k < terms.size(); ++k) {
        const double t = terms[k];
        const double m = s + t;
        // The rounding error of s + t is recovered exactly only by subtracting from the larger
        // operand first, hence the two branches.
        if (std::fabs(t) <= std::fabs(s))
            err += (s - m) + t;
        else
            err += (t - m) + s;
        s = m;
    }
    return s + err;
}

} // namespace sweephull
