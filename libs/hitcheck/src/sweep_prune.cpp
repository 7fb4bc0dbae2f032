/*
 * Tracks which cubes overlap by updating sorted interval ends instead of comparing all pairs. On
 * each axis, an end point that moves past another sets or clears the bit of that pair, and the
 * stored positions follow every shift in the list. A box operation takes the AND of the object's
 * three rows before and after its change, and the bits that differ are the pairs to flip in the
 * intersection set. This works only while the bit matrices, positions and set agree, so all
 * changes should go through the box operations.
 */
#include "sweep_prune.h"

#include <algorithm>

bool BitMatrixRow::any() const
{
    for (std::uint64_t w : words)
        if (w)
            return true;
    return false;
}

void BitMatrix::resize(unsigned newWidth, unsigned newHeight)
{
    if (newWidth == 0 || newHeight == 0)
        return;
    const std::size_t wordCount = (static_cast<std::size_t>(newWidth) + 63) / 64;
    const unsigned tail = newWidth % 64;
    for (BitMatrixRow& row : rows) {
        row.words.resize(wordCount, 0);
        // Bits past the width are cleared in the last word: width 65 needs two words and keeps one
        // bit of the second. A width that is a multiple of 64 must skip this, since the mask would
        // be 0 and wipe a full word.
        if (tail)
            row.words.back() &= (std::uint64_t(1) << tail) - 1;
    }
    width = newWidth;
    height = newHeight;
    BitMatrixRow blank;
    blank.words.assign(wordCount, 0);
    rows.resize(newHeight, blank);
}

namespace HITCHECK {
namespace SNP {

SweepPruneAxe::SweepPruneAxe(unsigned capacity_) : indices(capacity_), capacity(capacity_)
{
    // The matrix is allocated in full here and grows with the square of the capacity: 32768
    // objects take 32768 * 32768 bits, or 128 MiB, on each axis.
    overlaps.resize(capacity_, capacity_);
    endPoints.reserve(2 * static_cast<std::size_t>(capacity_));
}

bool SweepPruneAxe::hasInterval(int id) const
{
    if (id < 0 || static_cast<unsigned>(id) >= capacity)
        return false;
    // Two end points cannot share a slot in the list, so equal positions, as in a default Index,
    // can mark an absent interval.
    return indices[id].minPos != indices[id].maxPos;
}

// A pair never includes an object with itself: an end point may pass the
// object's own other end when rounding makes them equal.
void SweepPruneAxe::setPair(unsigned i, unsigned j)
{
    if (i == j)
        return;
    overlaps.rows[i].set(j);
    overlaps.rows[j].set(i);
}

void SweepPruneAxe::clearPair(unsigned i, unsigned j)
{
    if (i == j)
        return;
    overlaps.rows[i].clear(j);
    overlaps.rows[j].clear(i);
}

void SweepPruneAxe::recordPosition(const EndPoint& e, std::size_t pos)
{
    Index& ix = indices[e.id];
    if (e.isMin)
        ix.minPos = static_cast<std::uint16_t>(pos);
    else
        ix.maxPos = static_cast<std::uint16_t>(pos);
}

bool SweepPruneAxe::add_interval(int id, float lo, float hi)
{
    if (id < 0 || static_cast<unsigned>(id) >= capacity || hasInterval(id))
        return false;
    const unsigned me = static_cast<unsigned>(id);
    std::fill(overlaps.rows[me].words.begin(), overlaps.rows[me].words.end(), 0);

    const EndPoint added[2] = {{lo, static_cast<std::uint16_t>(id), 1}, {hi, static_cast<std::uint16_t>(id), 0}};
    int placed = 0;
    scratch.clear();
    scratch.reserve(endPoints.size() + 2);
    auto place = [&]() {
        recordPosition(added[placed], scratch.size());
        scratch.push_back(added[placed]);
        ++placed;
    };
    // New end points go after existing ones of equal value.
    for (const EndPoint& e : endPoints) {
        // Both ends can land before the same e when the new interval lies in a gap. Adding [2, 3]
        // beside an f of [1, 5] puts the new ends at positions 1 and 2; when 5 is reached, f's
        // lower end at 0 is below 2, so the pair is set. For an f of [4, 6], its lower end is at
        // 2, not below 1, and the pair stays clear.
        while (placed < 2 && added[placed].value < e.value)
            place();
        const unsigned f = e.id;
        recordPosition(e, scratch.size());
        scratch.push_back(e);
        if (placed == 0) {
            // Before the new interval: the last end seen of f decides.
            if (e.isMin)
                setPair(me, f);
            else
                clearPair(me, f);
        } else if (placed == 1) {
            setPair(me, f); // inside the new interval
        } else if (!e.isMin && indices[f].minPos < indices[me].maxPos) {
            setPair(me, f); // f started before the new interval ended and ends after it
        }
    }
    while (placed < 2)
        place();
    endPoints.swap(scratch);
    return true;
}

void SweepPruneAxe::remove_interval(int id)
{
    if (!hasInterval(id))
        return;
    const unsigned me = static_cast<unsigned>(id);
    for (BitMatrixRow& row : overlaps.rows)
        row.clear(me);
    std::fill(overlaps.rows[me].words.begin(), overlaps.rows[me].words.end(), 0);

    const std::size_t a = std::min(indices[id].minPos, indices[id].maxPos);
    const std::size_t b = std::max(indices[id].minPos, indices[id].maxPos);
    // The later position goes first, because erasing the earlier one would shift it. Everything
    // from a onwards has then moved down and is renumbered.
    endPoints.erase(endPoints.begin() + static_cast<std::ptrdiff_t>(b));
    endPoints.erase(endPoints.begin() + static_cast<std::ptrdiff_t>(a));
    for (std::size_t pos = a; pos < endPoints.size(); ++pos)
        recordPosition(endPoints[pos], pos);
    indices[id] = Index();
}

void SweepPruneAxe::move_end_point_forward(int pos, float delta)
{
    EndPoint moving = endPoints[pos];
    moving.value += delta;
    const unsigned g = moving.id;
    std::size_t at = static_cast<std::size_t>(pos);
    // Stopping only at a greater value puts the moving end after its equals, the same tie order as
    // in add_interval. An upper end that passes another object's end reaches into that interval; a
    // lower end that passes an upper end has left it. Two lower ends changing places alter no
    // overlap.
    while (at + 1 < endPoints.size() && endPoints[at + 1].value <= moving.value) {
        const EndPoint& passed = endPoints[at + 1];
        const unsigned h = passed.id;
        if (!moving.isMin)
            setPair(g, h);
        else if (!passed.isMin)
            clearPair(g, h);
        endPoints[at] = passed;
        recordPosition(passed, at);
        ++at;
    }
    endPoints[at] = moving;
    recordPosition(moving, at);
}

void SweepPruneAxe::move_end_point_backward(int pos, float delta)
{
    EndPoint moving = endPoints[pos];
    moving.value += delta;
    const unsigned g = moving.id;
    std::size_t at = static_cast<std::size_t>(pos);
    // The strict test leaves the moving end after its equals here too. The roles are mirrored: a
    // lower end moving down gains overlaps, and an upper end loses one when it passes a lower end.
    while (at > 0 && endPoints[at - 1].value > moving.value) {
        const EndPoint& passed = endPoints[at - 1];
        const unsigned h = passed.id;
        if (moving.isMin)
            setPair(g, h);
        else if (passed.isMin)
            clearPair(g, h);
        endPoints[at] = passed;
        recordPosition(passed, at);
        --at;
    }
    endPoints[at] = moving;
    recordPosition(moving, at);
}

SweepPrune::SweepPrune(unsigned capacity_)
    : axes{SweepPruneAxe(capacity_), SweepPruneAxe(capacity_), SweepPruneAxe(capacity_)}, capacity(capacity_)
{
}

BitMatrixRow SweepPrune::allAxesRow(int id) const
{
    BitMatrixRow row = axes[0].overlaps.rows[id];
    for (int k = 1; k < 3; ++k) {
        const auto& words = axes[k].overlaps.rows[id].words;
        for (std::size_t w = 0; w < row.words.size(); ++w)
            row.words[w] &= words[w];
    }
    return row;
}

void SweepPrune::toggle_intersections(int id, const BitMatrixRow& row)
{
    for (std::size_t w = 0; w < row.words.size(); ++w) {
        std::uint64_t bits = row.words[w];
        while (bits) {
            const int i = static_cast<int>(w * 64 + static_cast<unsigned>(__builtin_ctzll(bits)));
            bits &= bits - 1;
            if (i == id)
                continue;
            // Putting the smaller id first gives each pair a single key, whichever of its objects
            // changed.
            const Intersection pair{std::min(id, i), std::max(id, i)};
            const auto found = intersections.find(pair);
            if (found != intersections.end())
                intersections.erase(found);
            else
                intersections.insert(pair);
        }
    }
}

void SweepPrune::add_box(int id, const float* centre, float radius)
{
    if (!validId(id))
        return;
    const BitMatrixRow before = allAxesRow(id);
    for (int k = 0; k < 3; ++k)
        axes[k].add_interval(id, centre[k] - radius, centre[k] + radius);
    BitMatrixRow changed = allAxesRow(id);
    // XOR leaves just the pairs whose state on all three axes changed: 0110 before and 0011 after
    // give 0101, so the pair with object 0 is inserted and the one with object 2 erased. Adding an
    // id already entered changes no axis and so flips nothing.
    for (std::size_t w = 0; w < changed.words.size(); ++w)
        changed.words[w] ^= before.words[w];
    toggle_intersections(id, changed);
}

void SweepPrune::move_box(int id, const float* delta)
{
    if (!validId(id))
        return;
    const BitMatrixRow before = allAxesRow(id);
    for (int k = 0; k < 3; ++k) {
        SweepPruneAxe& axe = axes[k];
        if (!axe.hasInterval(id))
            continue;
        if (delta[k] > 0.0f) {
            // The leading end must move first. Moving [0, 1] by 10 past [3, 4], the upper end sets
            // the pair and the lower end then clears it on passing 4. In the opposite order the
            // upper end would come last and leave the pair set, although [10, 11] is clear of [3,
            // 4].
            axe.move_end_point_forward(axe.indices[id].maxPos, delta[k]);
            axe.move_end_point_forward(axe.indices[id].minPos, delta[k]);
        } else {
            axe.move_end_point_backward(axe.indices[id].minPos, delta[k]);
            axe.move_end_point_backward(axe.indices[id].maxPos, delta[k]);
        }
    }
    BitMatrixRow changed = allAxesRow(id);
    for (std::size_t w = 0; w < changed.words.size(); ++w)
        changed.words[w] ^= before.words[w];
    toggle_intersections(id, changed);
}

void SweepPrune::remove_box(int id)
{
    if (!validId(id))
        return;
    // The row must be read before the axes drop the interval, since that clears the bits naming
    // the pairs to erase.
    const BitMatrixRow current = allAxesRow(id);
    for (std::size_t w = 0; w < current.words.size(); ++w) {
        std::uint64_t bits = current.words[w];
        while (bits) {
            const int i = static_cast<int>(w * 64 + static_cast<unsigned>(__builtin_ctzll(bits)));
            bits &= bits - 1;
            intersections.erase(Intersection{std::min(id, i), std::max(id, i)});
        }
    }
    for (SweepPruneAxe& axe : axes)
        axe.remove_interval(id);
}

} // namespace SNP
} // namespace HITCHECK
