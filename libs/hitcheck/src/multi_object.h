#pragma once

// The object table and collision list shared by the two multi-object systems,
// and the systems themselves: all pairs of bounding spheres, or a sweep and
// prune of the cubes around the objects.

#include "sweep_prune.h"
#include "vector_ops.h"

#include <deque>
#include <vector>

namespace HITCHECK {

class MultiObjectImpl : public MultiObjectSystem
{
public:
    struct Model
    {
        bool inUse = false;
        CollisionModel3D* model = nullptr; // not owned; null for a sphere object
        Vector3D position;                 // centre in the world (the model origin)
        float radius = 0.0f;
        const TransformUpdater* updater = nullptr; // not owned
    };

    std::vector<Model> models; // indexed by id; never shrinks
    std::deque<int> freeIds;   // ids freed by remove_object, oldest first
    std::vector<CollisionDetails> collisions;

    int add_object(CollisionModel3D* model, const float* position) override;
    int add_object(CollisionModel3D* model, const TransformUpdater* updater) override;
    int add_sphere_object(float radius, const float* position) override;
    void remove_object(int id) override;
    void move_object(int id, const float* position) override;
    CollisionModel3D* get_collision_model(int id) override;
    int check_collisions(bool exact) override;
    bool get_collision(int index, CollisionDetails& details) override;

    // The broad phase's side of add, remove and move.
    virtual void add_object(int id, const float* position, float radius) = 0;
    virtual void remove_object_from_system(int id) = 0;
    virtual void update_position(int id, Model& record, const Vector3D& position, const Vector3D& delta);
    // Whether the broad phase can hold `id`.
    virtual bool accepts_id(int id) const;

protected:
    bool inUse(int id) const;
    // Appends {i, j} and, with `exact`, keeps it only when the exact check
    // confirms it.
    void report(int i, int j, bool exact);
    bool exact_check(int i, int j, CollisionDetails& details);

private:
    int add_record(CollisionModel3D* model, const TransformUpdater* updater, const Vector3D& position,
                   float radius);
};

class SphereSystem : public MultiObjectImpl
{
public:
    using MultiObjectImpl::add_object;
    int check_collisions(bool exact) override;
    void add_object(int, const float*, float) override {}
    void remove_object_from_system(int) override {}
};

class SweepPruneSystem : public MultiObjectImpl
{
public:
    explicit SweepPruneSystem(unsigned capacity) : sweepPrune(capacity) {}

    using MultiObjectImpl::add_object;
    int check_collisions(bool exact) override;
    void add_object(int id, const float* position, float radius) override;
    void remove_object_from_system(int id) override;
    void update_position(int id, Model& record, const Vector3D& position, const Vector3D& delta) override;
    bool accepts_id(int id) const override;

    SNP::SweepPrune sweepPrune;
};

} // namespace HITCHECK
