#pragma once

// Per-node value containers, indexed through the node's nodeIndex.
//
// DenseNodeData: one element per node index (constraints, solutions).
// SparseNodeData: elements only for nodes that received one, in a BlockedVector
// whose elements never move. Creating access (operator[](node)) is safe from
// many threads at once; read-only access is for after the writers finished.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <vector>

#include "core/Parallel.h"
#include "tree/RegularTreeNode.h"

namespace surface_fit {

// Weighted accumulator: data = sum of weight * value, weight = sum of weights.
template <class Data, class Real = double>
struct ProjectiveData
{
    Data data{};
    Real weight = 0;

    ProjectiveData() = default;
    ProjectiveData(const Data& d, Real w) : data(d), weight(w) {}
    Data value() const { return weight != 0 ? Data(data / weight) : data; }

    ProjectiveData& operator+=(const ProjectiveData& p)
    {
        data += p.data;
        weight += p.weight;
        return *this;
    }
    ProjectiveData& operator*=(Real s)
    {
        data *= s;
        weight *= s;
        return *this;
    }
    friend ProjectiveData operator*(ProjectiveData p, Real s) { return p *= s; }
    friend ProjectiveData operator+(ProjectiveData a, const ProjectiveData& b) { return a += b; }
};

// Growable array of 2^LogBlockSize-element blocks; element addresses are stable.
// A block table replaced while growing is kept until destruction, so a thread that
// still reads through it never touches freed memory.
template <class T, unsigned LogBlockSize = 10, unsigned InitialTable = 10, unsigned Growth = 2>
class BlockedVector
{
public:
    static constexpr size_t BlockSize = size_t(1) << LogBlockSize;
    static constexpr size_t BlockMask = BlockSize - 1;

    T defaultValue{};

    BlockedVector() : _tableSize(InitialTable)
    {
        T** table = new T*[_tableSize]();
        _blocks.store(table, std::memory_order_relaxed);
    }
    BlockedVector(const BlockedVector& o) : BlockedVector() { *this = o; }
    BlockedVector(BlockedVector&& o) noexcept : BlockedVector() { swap(o); }
    ~BlockedVector() { release(); }

    BlockedVector& operator=(const BlockedVector& o)
    {
        if (this == &o)
            return *this;
        release();
        defaultValue = o.defaultValue;
        _blockCount = o._blockCount;
        _tableSize = o._tableSize;
        _size.store(o.size(), std::memory_order_relaxed);
        T** table = new T*[_tableSize]();
        T** src = o._blocks.load(std::memory_order_acquire);
        for (size_t b = 0; b < _blockCount; b++)
        {
            table[b] = new T[BlockSize];
            std::copy(src[b], src[b] + BlockSize, table[b]);
        }
        _blocks.store(table, std::memory_order_release);
        return *this;
    }
    BlockedVector& operator=(BlockedVector&& o) noexcept
    {
        if (this != &o)
        {
            BlockedVector empty;
            swap(empty);
            swap(o);
        }
        return *this;
    }
    void swap(BlockedVector& o) noexcept
    {
        std::swap(defaultValue, o.defaultValue);
        std::swap(_blockCount, o._blockCount);
        std::swap(_tableSize, o._tableSize);
        size_t s = _size.load(std::memory_order_relaxed);
        _size.store(o._size.load(std::memory_order_relaxed), std::memory_order_relaxed);
        o._size.store(s, std::memory_order_relaxed);
        T** t = _blocks.load(std::memory_order_relaxed);
        _blocks.store(o._blocks.load(std::memory_order_relaxed), std::memory_order_relaxed);
        o._blocks.store(t, std::memory_order_relaxed);
        std::swap(_retired, o._retired);
    }

    // Number of elements in use (acquire: elements below it are initialised).
    size_t size() const { return _size.load(std::memory_order_acquire); }
    size_t blockCount() const { return _blockCount; }
    size_t tableSize() const { return _tableSize; }

    // Grows to newSize elements, new blocks filled with `fill`; returns newSize - 1.
    // A size not above the current one is refused with a warning (returns size()).
    // Callers that grow concurrently with readers serialise their calls.
    size_t resize(size_t newSize, const T& fill)
    {
        size_t old = size();
        if (newSize <= old)
        {
            std::fprintf(stderr,
                         "[WARNING] BlockedVector::resize: new size must be greater than old size: %lu > %lu\n",
                         static_cast<unsigned long>(newSize), static_cast<unsigned long>(old));
            return old;
        }
        size_t lastBlock = (newSize - 1) >> LogBlockSize;
        T** table = _blocks.load(std::memory_order_relaxed);
        if (lastBlock >= _tableSize)
        {
            size_t newTableSize = std::max(_tableSize * Growth, lastBlock + 1);
            T** newTable = new T*[newTableSize]();
            std::copy(table, table + _tableSize, newTable);
            _retired.push_back(std::unique_ptr<T*[]>(table));
            table = newTable;
            _tableSize = newTableSize;
            _blocks.store(table, std::memory_order_release);
        }
        for (size_t b = _blockCount; b <= lastBlock; b++)
        {
            T* block = new T[BlockSize];
            std::fill(block, block + BlockSize, fill);
            table[b] = block;
        }
        if (lastBlock + 1 > _blockCount)
            _blockCount = lastBlock + 1;
        _size.store(newSize, std::memory_order_release);
        return newSize - 1;
    }

    T& operator[](size_t i) { return _blocks.load(std::memory_order_acquire)[i >> LogBlockSize][i & BlockMask]; }
    const T& operator[](size_t i) const
    {
        return _blocks.load(std::memory_order_acquire)[i >> LogBlockSize][i & BlockMask];
    }

private:
    size_t _blockCount = 0;
    size_t _tableSize = 0;
    std::atomic<size_t> _size{0};
    std::atomic<T**> _blocks{nullptr};
    std::vector<std::unique_ptr<T*[]>> _retired;

    void release()
    {
        T** table = _blocks.load(std::memory_order_relaxed);
        if (table)
        {
            for (size_t b = 0; b < _blockCount; b++)
                delete[] table[b];
            delete[] table;
        }
        _retired.clear();
        _blocks.store(nullptr, std::memory_order_relaxed);
        _blockCount = 0;
        _tableSize = 0;
        _size.store(0, std::memory_order_relaxed);
    }
};

// Common interface of the sparse and dense containers (the element type and the
// FEM signatures of the basis the values belong to label the container).
template <class Data>
class _SparseOrDenseNodeData
{
public:
    virtual size_t size() const = 0;
    virtual const Data& operator[](int idx) const = 0;
    virtual Data& operator[](int idx) = 0;
    virtual Data& operator[](const RegularTreeNode* node) = 0;
    virtual Data* operator()(const RegularTreeNode* node) = 0;
    virtual const Data* operator()(const RegularTreeNode* node) const = 0;

protected:
    ~_SparseOrDenseNodeData() = default;
};

template <class Data>
class SparseNodeData : public _SparseOrDenseNodeData<Data>
{
public:
    BlockedVector<int> indices; // node index -> storage slot, -1 for none
    BlockedVector<Data> data;   // stored values in creation order

    SparseNodeData() { indices.defaultValue = -1; }
    SparseNodeData(SparseNodeData&& o) noexcept = default;
    SparseNodeData& operator=(SparseNodeData&& o) noexcept
    {
        if (this != &o)
        {
            indices = std::move(o.indices);
            data = std::move(o.data);
        }
        return *this;
    }

    size_t size() const override { return data.size(); }
    const Data& operator[](int idx) const override { return data[static_cast<size_t>(idx)]; }
    Data& operator[](int idx) override { return data[static_cast<size_t>(idx)]; }

    // The node's value, created (as data.defaultValue) when missing. Safe from many
    // threads at once; adding into the returned element is the caller's business.
    Data& operator[](const RegularTreeNode* node) override { return data[static_cast<size_t>(slotOf(node))]; }

    // The node's storage slot, created as for operator[](node).
    int slotOf(const RegularTreeNode* node)
    {
        int i = node->nodeData.nodeIndex;
        if (i < 0)
            FatalError("SparseNodeData: node without index\n");
        size_t ui = static_cast<size_t>(i);
        if (ui >= indices.size())
        {
            std::lock_guard<std::mutex> lock(NamedSections::SparseNodeData__operator);
            if (ui >= indices.size())
                indices.resize(ui + 1, -1);
        }
        int* slot = &indices[ui];
        int s = __atomic_load_n(slot, __ATOMIC_ACQUIRE);
        if (s == -1)
        {
            std::lock_guard<std::mutex> lock(NamedSections::SparseNodeData__operator);
            s = __atomic_load_n(slot, __ATOMIC_RELAXED);
            if (s == -1)
            {
                s = static_cast<int>(data.resize(data.size() + 1, data.defaultValue));
                __atomic_store_n(slot, s, __ATOMIC_RELEASE);
            }
        }
        return s;
    }

    // The node's value or null.
    Data* operator()(const RegularTreeNode* node) override
    {
        int s = slot(node);
        return s < 0 ? nullptr : &data[static_cast<size_t>(s)];
    }
    const Data* operator()(const RegularTreeNode* node) const override
    {
        int s = slot(node);
        return s < 0 ? nullptr : &data[static_cast<size_t>(s)];
    }

    // Grows the index table to at least `count` node indices (serialised).
    void reserveIndices(size_t count)
    {
        if (count > indices.size())
        {
            std::lock_guard<std::mutex> lock(NamedSections::SparseNodeData__operator);
            if (count > indices.size())
                indices.resize(count, -1);
        }
    }

    // Rebuilds the index table for a renumbered tree: new[oldToNew[j]] = old[j].
    void _remapIndices(const int* oldToNew, size_t oldCount, unsigned newCount)
    {
        BlockedVector<int> fresh;
        fresh.defaultValue = -1;
        if (newCount)
            fresh.resize(newCount, -1);
        size_t n = std::min(oldCount, indices.size());
        for (size_t j = 0; j < n; j++)
        {
            int to = oldToNew[j];
            if (to >= 0 && static_cast<unsigned>(to) < newCount)
                fresh[static_cast<size_t>(to)] = indices[j];
        }
        indices = std::move(fresh);
    }
    void _remapIndices(const std::vector<int>& oldToNew, unsigned newCount)
    {
        _remapIndices(oldToNew.data(), oldToNew.size(), newCount);
    }

private:
    int slot(const RegularTreeNode* node) const
    {
        if (!node)
            return -1;
        int i = node->nodeData.nodeIndex;
        if (i < 0 || static_cast<size_t>(i) >= indices.size())
            return -1;
        return __atomic_load_n(&indices[static_cast<size_t>(i)], __ATOMIC_ACQUIRE);
    }
};

template <class Data>
class DenseNodeData : public _SparseOrDenseNodeData<Data>
{
public:
    DenseNodeData() = default;
    explicit DenseNodeData(size_t sz) { resize(sz); }
    DenseNodeData(const DenseNodeData& o) : _data(o._data) {}
    DenseNodeData(DenseNodeData&&) noexcept = default;
    DenseNodeData& operator=(const DenseNodeData& o)
    {
        _data = o._data;
        return *this;
    }
    DenseNodeData& operator=(DenseNodeData&&) noexcept = default;

    // Replaces the contents by `sz` zero-initialised elements.
    void resize(size_t sz) { _data.assign(sz, Data{}); }
    void clear() { _data.clear(); _data.shrink_to_fit(); }

    size_t size() const override { return _data.size(); }
    const Data& operator[](int idx) const override { return _data[static_cast<size_t>(idx)]; }
    Data& operator[](int idx) override { return _data[static_cast<size_t>(idx)]; }
    Data& operator[](const RegularTreeNode* node) override
    {
        return _data[static_cast<size_t>(node->nodeData.nodeIndex)];
    }
    Data* operator()(const RegularTreeNode* node) override
    {
        if (!node || node->nodeData.nodeIndex < 0 || static_cast<size_t>(node->nodeData.nodeIndex) >= _data.size())
            return nullptr;
        return &_data[static_cast<size_t>(node->nodeData.nodeIndex)];
    }
    const Data* operator()(const RegularTreeNode* node) const override
    {
        if (!node || node->nodeData.nodeIndex < 0 || static_cast<size_t>(node->nodeData.nodeIndex) >= _data.size())
            return nullptr;
        return &_data[static_cast<size_t>(node->nodeData.nodeIndex)];
    }

    Data* data() { return _data.data(); }
    const Data* data() const { return _data.data(); }

private:
    std::vector<Data> _data;
};

} // namespace surface_fit
