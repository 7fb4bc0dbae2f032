#pragma once

// libhitcheck: collision detection between rigid triangle meshes, and of meshes
// against rays, segments and spheres; broad-phase systems for many objects.
//
// Conventions shared by the whole interface
// - Single precision throughout.
// - A transform is 16 floats, element 4*i + j being row i, column j. Points are
//   row vectors multiplied on the left: p' = p * M, so the translation sits in
//   elements 12, 13 and 14 and rows 0..2 are the images of the x, y, z axes.
// - The caller owns every model and system it creates and deletes it through
//   its virtual destructor. Systems only refer to models; a model must outlive
//   every system that refers to it.
// - Threads: the library starts none and takes no locks. One object (model or
//   system) serves one thread at a time; a model-against-model query reads the
//   other model without changing it.
// - Failures: a call in the wrong state throws `Inconsistency`, an exhausted
//   time budget throws `TimeoutExpired`, allocation failure throws
//   std::bad_alloc. Nothing ends or aborts the host process.
// - Untrusted input: coordinates are used as given; NaN or infinite values give
//   meaningless answers but never unsafe memory access.

#define HITCHECK_API __attribute__((visibility("default")))

// Thrown when a call is made in the wrong state (adding triangles to or
// finalizing a finalized model, querying a model that is not finalized,
// passing a model that this library did not create). Catch by type.
class HITCHECK_API Inconsistency
{
};

// Thrown when a model-against-model query runs out of its time budget.
class HITCHECK_API TimeoutExpired
{
};

// Three floats. `Zero` is (0, 0, 0).
class HITCHECK_API Vector3D
{
public:
    float x = 0.0f, y = 0.0f, z = 0.0f;

    constexpr Vector3D() = default;
    constexpr Vector3D(float x_, float y_, float z_) : x(x_), y(y_), z(z_) {}

    static const Vector3D Zero;
};

// A 4x4 matrix of 16 floats, element 4*i + j = row i, column j (see the
// conventions above). Default-constructed as the identity.
class HITCHECK_API Matrix3D
{
public:
    float m[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

    Matrix3D() = default;
    // Copies 16 floats; `values` must point to at least 16.
    explicit Matrix3D(const float* values)
    {
        for (int i = 0; i < 16; ++i)
            m[i] = values[i];
    }

    float& operator()(int row, int col) { return m[4 * row + col]; }
    float operator()(int row, int col) const { return m[4 * row + col]; }

    // Determinant of the 4x4 matrix (cofactor expansion along row 0).
    float Determinant() const;
    // The adjugate: the transpose of the cofactor matrix.
    Matrix3D Adjoint() const;
    // Adjugate times 1 / determinant. A singular matrix is not detected: its
    // inverse holds infinities or NaN.
    Matrix3D Inverse() const;

    static const Matrix3D Identity;
};

// Matrix product, element [i][j] = sum_k a[i][k] * b[k][j]. With row vectors,
// p * (a * b) = (p * a) * b: a is applied first.
HITCHECK_API Matrix3D operator*(const Matrix3D& a, const Matrix3D& b);

// Milliseconds of a steady (monotonic) clock, counted over a period of 2^20
// seconds: the value is below 2^20 * 1000 and wraps to 0 after about 12.1 days.
// Measure elapsed time as a difference modulo 2^20 * 1000.
HITCHECK_API unsigned int get_tick_count();

// A triangle mesh in its own model frame, with a box tree over its triangles,
// a placement transform and the result of its last query.
//
// Life cycle: create with newCollisionModel3D, add triangles (building state),
// call finalize() once; from then on the model answers queries. setTransform
// may be called in either state. Triangle indices reported by queries are the
// 0-based order of the addTriangle calls.
class HITCHECK_API CollisionModel3D
{
public:
    virtual ~CollisionModel3D();

    // Reserves room for `count` triangles (a hint; adding more still works).
    // Ignored after finalize(). A negative count throws std::length_error.
    virtual void setTriangleNumber(int count) = 0;

    // Appends a triangle: the first vertex's x, y, z, then the second's, then
    // the third's. Throws `Inconsistency` after finalize().
    virtual void addTriangle(float x1, float y1, float z1, float x2, float y2, float z2, float x3, float y3,
                             float z3) = 0;
    // The same with three arrays of three floats each.
    virtual void addTriangle(const float* a, const float* b, const float* c) = 0;

    // Builds the box tree; the triangle set is fixed from now on. A second
    // call throws `Inconsistency`. A model without triangles is valid and
    // collides with nothing.
    virtual void finalize() = 0;

    // Radius of a sphere about the model origin holding every vertex, once
    // finalized; before finalize() the squared value of that radius.
    virtual float getRadius() = 0;

    // Sets the placement (16 floats, layout above). Allowed in any state.
    // No check is made that the matrix is invertible.
    virtual void setTransform(const float* m) = 0;

    // Whether any triangle of this model touches any triangle of `other`, each
    // at its own transform (or `otherTransform`, 16 floats, used for `other`
    // in this query only; `other` is not changed). Stops at the first touching
    // pair and records it on this model (read it back with the getters below);
    // a miss leaves the recorded pair as it was. `accuracyDepth` has no
    // effect. `budget` is the time allowed in milliseconds, 0 meaning
    // 16777215 ms; a negative budget expires at once.
    // Throws `Inconsistency` when either model is not finalized or `other` was
    // not made by newCollisionModel3D, `TimeoutExpired` when the budget runs
    // out (the recorded hit is then unchanged).
    virtual bool collision(CollisionModel3D* other, int accuracyDepth = -1, int budget = 0,
                           float* otherTransform = nullptr) = 0;

    // Whether the segment from origin + direction * segmin to origin +
    // direction * segmax (world coordinates, three floats each) meets the
    // model. Lengths are in units of `direction`, which need not be unit
    // length; segmin may exceed segmax. A length above 3e30 is unbounded (use
    // the default segmax for a ray). With `closest` false the first hit found
    // is recorded; with it true the hit nearest to the segment's start. A hit
    // exactly at the segment's start does not count. Returns false on a model
    // that is not finalized.
    virtual bool rayCollision(const float* origin, const float* direction, bool closest = false,
                              float segmin = 0.0f, float segmax = 3.4e38f) = 0;

    // Whether the ball of `radius` about `centre` (world coordinates) touches
    // any triangle; the first touching triangle and a contact point are
    // recorded. Returns false on a model that is not finalized.
    virtual bool sphereCollision(const float* centre, float radius) = 0;

    // The triangles of the last hit: nine floats each (three vertices) into
    // every non-null array; `t1` is this model's triangle, `t2` the other
    // model's of the last model-against-model hit, in this model's frame. With
    // `modelSpace` false the vertices are carried to the world by this model's
    // transform. Reports what is stored; always returns true. After a ray or
    // sphere query only `t1` is new.
    virtual bool getCollidingTriangles(float* t1, float* t2, bool modelSpace = true) = 0;

    // Indices of those two triangles (in this model and in the other model of
    // the last model-against-model hit). Always returns true.
    virtual bool getCollidingTriangles(int& i1, int& i2) = 0;

    // Three floats: the contact point of the last query (ray or sphere: the
    // recorded point; model against model: a point where the two recorded
    // triangles meet, the model origin for coplanar ones). Before any query:
    // the model origin. With `modelSpace` false carried to the world by this
    // model's transform. Always returns true.
    virtual bool getCollisionPoint(float* p, bool modelSpace = true) = 0;

    // Convenience forms of addTriangle and setTransform.
    void addTriangle(const Vector3D& a, const Vector3D& b, const Vector3D& c)
    {
        const float pa[3] = {a.x, a.y, a.z}, pb[3] = {b.x, b.y, b.z}, pc[3] = {c.x, c.y, c.z};
        addTriangle(pa, pb, pc);
    }
    void setTransform(const Matrix3D& m) { setTransform(m.m); }

protected:
    CollisionModel3D() = default;
    CollisionModel3D(const CollisionModel3D&) = delete;
    CollisionModel3D& operator=(const CollisionModel3D&) = delete;
};

// Creates an empty model in the building state; the caller owns and deletes
// it. With `inverseCached` set, setTransform computes the inverse transform
// once and queries reuse it; otherwise every query inverts the transform.
// Throws std::bad_alloc on allocation failure.
HITCHECK_API CollisionModel3D* newCollisionModel3D(bool inverseCached = false);

// Exact triangle-triangle test (Moeller 1997, tiny plane distances taken as
// zero: below 1e-6 of the side of a square of twice the triangle's area, so
// the answer does not depend on the units). Each argument points to three
// floats. Returns 1 when the triangles V and U intersect or touch, else 0.
// Pure; safe on any thread.
extern "C" HITCHECK_API int tri_tri_intersect(float V0[3], float V1[3], float V2[3], float U0[3], float U1[3],
                                              float U2[3]);

// Overlap test of two coplanar triangles; N is the normal of V. Returns 1 when
// they overlap or touch, else 0.
extern "C" HITCHECK_API int coplanar_tri_tri(float N[3], float V0[3], float V1[3], float V2[3], float U0[3],
                                             float U1[3], float U2[3]);

// Whether the whole line through `origin` along `direction` (three floats
// each) meets the sphere; on true `point` (three floats) receives the first
// meeting point along the direction, which may lie behind the origin.
// Tangency is a hit. A zero direction never hits.
HITCHECK_API bool SphereRayCollision(const float* centre, float radius, const float* origin,
                                     const float* direction, float* point);

// Whether two spheres overlap (touching ones do not). On true `point` (three
// floats) receives the middle of the stretch of the centre line that lies in
// both spheres; on false nothing is written.
HITCHECK_API bool SphereSphereCollision(float* c1, float r1, float* c2, float r2, float* point);

// Supplied by the caller for objects whose transform changes: the library
// calls update() to read the object's current transform (16 floats, layout
// above). The pointer must stay valid until the library's call that used it
// returns; the library copies what it needs.
class TransformUpdater
{
public:
    virtual ~TransformUpdater() = default;
    virtual const float* update() const = 0;
};

namespace HITCHECK {

// One collision found by MultiObjectSystem::check_collisions.
struct CollisionDetails
{
    int id1;             // smaller object id of the pair
    int id2;             // larger object id
    float point[3];      // contact point in world coordinates (zero unless confirmed exactly)
    float triangle1[9];  // hit triangle of the model tested, world coordinates (zero unless confirmed)
    float triangle2[9];  // second triangle stored on that model, world coordinates (zero unless confirmed)
};
static_assert(sizeof(CollisionDetails) == 23 * 4, "CollisionDetails is 23 four-byte fields");

// Many objects (placed models, or bare spheres) tested for collisions at once:
// a broad phase over bounding volumes, optionally confirmed by the exact model
// queries. Object ids are small integers; a removed id is handed out again by
// a later add, oldest first. Positions are the objects' centres in the world
// (the model origin for a model); the system never sets a model's transform
// except from a TransformUpdater during an exact check.
class HITCHECK_API MultiObjectSystem
{
public:
    virtual ~MultiObjectSystem();

    // Adds a model at `position` (three floats) with the bounding radius the
    // model reports now (finalize it first). Returns the id, or -1 (nothing
    // changed) for a null model or when the system is full.
    virtual int add_object(CollisionModel3D* model, const float* position) = 0;
    // The same, the position taken from elements 12..14 of updater->update();
    // exact checks place the model with update() each time. -1 for a null
    // model, updater or matrix, or when the system is full.
    virtual int add_object(CollisionModel3D* model, const TransformUpdater* updater) = 0;
    // Adds a bare sphere. Returns the id, or -1 when the system is full.
    virtual int add_sphere_object(float radius, const float* position) = 0;
    // Removes an object; unknown ids are ignored.
    virtual void remove_object(int id) = 0;
    // Moves an object's centre to `position`; unknown ids are ignored. The
    // model's own transform is not changed.
    virtual void move_object(int id, const float* position) = 0;
    // The model of an object, null for a sphere object or an unknown id.
    virtual CollisionModel3D* get_collision_model(int id) = 0;
    // Finds the colliding pairs and returns their number. Without `exact` the
    // broad-phase pairs are reported; with it every pair is confirmed (model
    // against model, or model against sphere; two spheres are dropped) and the
    // details filled in. Exceptions of the model queries (`Inconsistency`,
    // `TimeoutExpired`) propagate.
    virtual int check_collisions(bool exact) = 0;
    // Copies collision `index` (0 <= index < count) of the last check into
    // `details` and returns true; otherwise returns false.
    virtual bool get_collision(int index, CollisionDetails& details) = 0;

protected:
    MultiObjectSystem() = default;
    MultiObjectSystem(const MultiObjectSystem&) = delete;
    MultiObjectSystem& operator=(const MultiObjectSystem&) = delete;
};

// A system comparing every pair of bounding spheres on each check.
HITCHECK_API MultiObjectSystem* newSpheresSystem();

// A system keeping a three-axis sweep and prune of the cubes around its
// objects up to date as they are added, moved and removed. It holds ids 0 to
// capacity - 1 (capacity is clamped to 0..32768); adds beyond return -1.
// Memory grows with capacity squared (3 * capacity^2 bits).
HITCHECK_API MultiObjectSystem* newSweepPruneSystem(int capacity);

} // namespace HITCHECK
