/*
 * Keeps a table of placed models and spheres and lists the pairs that collide. An id is an index
 * into the table; adding, moving and removing an object update its record and pass the change to
 * the derived system's broad phase. A collision check empties the list and refills it from
 * candidate pairs, found by comparing bounding spheres or read from the set that the sweep and
 * prune maintains between checks. With exact checking, a candidate stays only if a model query
 * confirms it.
 */
#include "multi_object.h"

#include <algorithm>

HITCHECK::MultiObjectSystem::~MultiObjectSystem() = default;

namespace HITCHECK {

MultiObjectSystem* newSpheresSystem()
{
    return new SphereSystem();
}

MultiObjectSystem* newSweepPruneSystem(int capacity)
{
    // Clamping before the cast keeps a negative request from becoming a huge unsigned value: -5
    // gives 0, a system that refuses every id, and 40000 gives 32768.
    const int clamped = std::clamp(capacity, 0, static_cast<int>(SNP::SweepPrune::MaxCapacity));
    return new SweepPruneSystem(static_cast<unsigned>(clamped));
}

// ---- Object table -----------------------------------------------------------

bool MultiObjectImpl::inUse(int id) const
{
    return id >= 0 && static_cast<std::size_t>(id) < models.size() && models[id].inUse;
}

bool MultiObjectImpl::accepts_id(int) const
{
    return true;
}

void MultiObjectImpl::update_position(int, Model&, const Vector3D&, const Vector3D&) {}

int MultiObjectImpl::add_record(CollisionModel3D* model, const TransformUpdater* updater, const Vector3D& position,
                                float radius)
{
    const bool reuse = !freeIds.empty();
    const int id = reuse ? freeIds.front() : static_cast<int>(models.size());
    // Asked before the table grows or the free id leaves its queue, so a refusal returns -1 with
    // nothing changed.
    if (!accepts_id(id))
        return -1;
    if (!reuse)
        models.emplace_back();
    Model& record = models[id];
    record.inUse = true;
    record.model = model;
    record.position = position;
    record.radius = radius;
    record.updater = updater;
    if (reuse)
        freeIds.pop_front();
    const float at[3] = {position.x, position.y, position.z};
    add_object(id, at, radius);
    return id;
}

int MultiObjectImpl::add_object(CollisionModel3D* model, const float* position)
{
    if (!model)
        return -1;
    return add_record(model, nullptr, fromFloats(position), model->getRadius());
}

int MultiObjectImpl::add_object(CollisionModel3D* model, const TransformUpdater* updater)
{
    if (!model || !updater)
        return -1;
    // Elements 12 to 14 of the matrix give the starting position. Exact checks call the updater
    // again to place the model, but the stored position changes only through move_object.
    const float* m = updater->update();
    if (!m)
        return -1;
    return add_record(model, updater, Vector3D(m[12], m[13], m[14]), model->getRadius());
}

int MultiObjectImpl::add_sphere_object(float radius, const float* position)
{
    return add_record(nullptr, nullptr, fromFloats(position), radius);
}

void MultiObjectImpl::remove_object(int id)
{
    if (!inUse(id))
        return;
    // The broad phase lets go of the id before it is queued for reuse, so the next owner inherits
    // no old overlaps.
    remove_object_from_system(id);
    models[id] = Model();
    freeIds.push_back(id);
}

void MultiObjectImpl::move_object(int id, const float* position)
{
    if (!inUse(id))
        return;
    Model& record = models[id];
    const Vector3D to = fromFloats(position);
    // The delta needs the old position, so the record is overwritten afterwards: going from x = 1
    // to x = 4 passes on 3.
    update_position(id, record, to, to - record.position);
    record.position = to;
}

CollisionModel3D* MultiObjectImpl::get_collision_model(int id)
{
    return inUse(id) ? models[id].model : nullptr;
}

int MultiObjectImpl::check_collisions(bool)
{
    collisions.clear();
    return 0;
}

bool MultiObjectImpl::get_collision(int index, CollisionDetails& details)
{
    if (index < 0 || static_cast<std::size_t>(index) >= collisions.size())
        return false;
    details = collisions[index];
    return true;
}

// ---- Exact confirmation -----------------------------------------------------

namespace {

void placeFromUpdater(const MultiObjectImpl::Model& object)
{
    if (!object.updater)
        return;
    const float* m = object.updater->update();
    if (!m)
        throw Inconsistency();
    object.model->setTransform(m);
}

} // namespace

bool MultiObjectImpl::exact_check(int i, int j, CollisionDetails& details)
{
    const Model& a = models[i];
    const Model& b = models[j];
    if (a.model && b.model) {
        // Updaters are asked at check time, so the triangles are tested where the updaters now
        // place the models; a null matrix throws instead.
        placeFromUpdater(a);
        placeFromUpdater(b);
        if (!a.model->collision(b.model, -1, 0, nullptr))
            return false;
        a.model->getCollidingTriangles(details.triangle1, details.triangle2, false);
        a.model->getCollisionPoint(details.point, false);
        return true;
    }
    if (a.model || b.model) {
        const Model& object = a.model ? a : b;
        const Model& sphere = a.model ? b : a;
        placeFromUpdater(object);
        const float centre[3] = {sphere.position.x, sphere.position.y, sphere.position.z};
        if (!object.model->sphereCollision(centre, sphere.radius))
            return false;
        object.model->getCollidingTriangles(details.triangle1, details.triangle2, false);
        object.model->getCollisionPoint(details.point, false);
        return true;
    }
    return false; // two spheres: nothing exact to confirm
}

void MultiObjectImpl::report(int i, int j, bool exact)
{
    collisions.push_back(CollisionDetails{i, j, {}, {}, {}});
    // An exception of the exact check leaves the record of the pair in place.
    if (exact && !exact_check(i, j, collisions.back()))
        collisions.pop_back();
}

// ---- Sphere system ----------------------------------------------------------

int SphereSystem::check_collisions(bool exact)
{
    collisions.clear();
    const int n = static_cast<int>(models.size());
    for (int i = 0; i < n; ++i) {
        if (!models[i].inUse)
            continue;
        for (int j = i + 1; j < n; ++j) {
            if (!models[j].inUse)
                continue;
            // Comparing squares avoids a root. The test is strict, so touching spheres do not
            // count: radii 1 and 2 at distance 3 give 9 > 9, which is false.
            const float reach = models[i].radius + models[j].radius;
            if (reach * reach > squaredLength(models[i].position - models[j].position))
                report(i, j, exact);
        }
    }
    return static_cast<int>(collisions.size());
}

// ---- Sweep and prune system -------------------------------------------------

bool SweepPruneSystem::accepts_id(int id) const
{
    return id >= 0 && static_cast<unsigned>(id) < sweepPrune.capacity;
}

void SweepPruneSystem::add_object(int id, const float* position, float radius)
{
    sweepPrune.add_box(id, position, radius);
}

void SweepPruneSystem::remove_object_from_system(int id)
{
    sweepPrune.remove_box(id);
}

void SweepPruneSystem::update_position(int id, Model&, const Vector3D&, const Vector3D& delta)
{
    const float d[3] = {delta.x, delta.y, delta.z};
    sweepPrune.move_box(id, d);
}

int SweepPruneSystem::check_collisions(bool exact)
{
    collisions.clear();
    // These pairs come from cubes, so without the exact check they can include spheres that do not
    // meet: two of radius 1, offset by 1.5 on each axis, overlap as cubes although their centres
    // are about 2.6 apart. The set's order lists pairs by ascending ids.
    for (const SNP::Intersection& pair : sweepPrune.intersections)
        if (inUse(pair.first) && inUse(pair.second))
            report(pair.first, pair.second, exact);
    return static_cast<int>(collisions.size());
}

} // namespace HITCHECK
