// The node validity bits of the two FEM signatures (4,4,4) and (8,8,8).

#include <mutex>

#include "tree/FEMTree.h"

namespace surface_fit {

namespace {
// Records the triple inside the section; true when the flags must be recomputed.
bool Claim(std::mutex& section, int (&recorded)[3], int signature)
{
    // Test and record share one lock, so of several threads asking for the same new signature just
    // one gets true.
    std::lock_guard<std::mutex> lock(section);
    if (recorded[0] == signature && recorded[1] == signature && recorded[2] == signature)
        return false;
    recorded[0] = recorded[1] = recorded[2] = signature;
    return true;
}
} // namespace

void FEMTree::_setFEM1ValidityFlags() const
{
    if (!Claim(NamedSections::set_fem_1_validity_flags, _femSigs1, 4))
        return;
    for (int i = 0; i < _sNodes.size(); i++)
    {
        RegularTreeNode* n = _sNodes[i];
        // Cleared before the tests below, so a node that is skipped or fails them does not keep an
        // old flag.
        n->nodeData.flags &= static_cast<unsigned char>(~Fem1ValidFlag);
        int d, off[3];
        localDepthAndOffset(n, d, off);
        if (!IsActiveNode(n) || d < 0)
            continue;
        int res = 1 << d;
        // Offset 0 is excluded on each axis: at depth 2 offsets 1 to 3 pass, and at depth 0
        // nothing can.
        if (off[0] > 0 && off[0] < res && off[1] > 0 && off[1] < res && off[2] > 0 && off[2] < res)
            n->nodeData.flags |= Fem1ValidFlag;
    }
}

void FEMTree::_setFEM2ValidityFlags() const
{
    if (!Claim(NamedSections::set_fem_2_validity_flags, _femSigs2, 8))
        return;
    for (int i = 0; i < _sNodes.size(); i++)
    {
        RegularTreeNode* n = _sNodes[i];
        n->nodeData.flags &= static_cast<unsigned char>(~Fem2ValidFlag);
        int d, off[3];
        localDepthAndOffset(n, d, off);
        // The depth test has to come before the shift, since shifting by a negative count is
        // undefined.
        if (!IsActiveNode(n) || d < 0)
            continue;
        int res = 1 << d;
        // Here offset 0 counts too: at depth 2 offsets 0 to 3 pass, and at depth 0 just offset 0.
        if (off[0] >= 0 && off[0] < res && off[1] >= 0 && off[1] < res && off[2] >= 0 && off[2] < res)
            n->nodeData.flags |= Fem2ValidFlag;
    }
}

} // namespace surface_fit
