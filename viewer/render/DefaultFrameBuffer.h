#pragma once

#include "render/FrameBuffer.h"

// The view widget's own frame buffer as a FrameBuffer: it makes and deletes no
// GL object (remove() must not be called on it).
class DefaultFrameBuffer : public FrameBuffer
{
public:
    explicit DefaultFrameBuffer(unsigned id) { m_id = id; }
};
