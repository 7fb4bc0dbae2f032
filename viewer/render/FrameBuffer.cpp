/*
 * Wraps the GL calls for one frame buffer name. The attach and status calls act on the current
 * GL_FRAMEBUFFER binding, not on m_id, and Blit copies from the read binding to the draw binding.
 */
#include "render/FrameBuffer.h"

#include "render/RenderBuffer.h"
#include "render/Texture.h"

bool FrameBuffer::create()
{
    glGenFramebuffers(1, &m_id);
    return m_id != 0;
}

void FrameBuffer::remove()
{
    // Clearing the id afterwards makes a second remove() harmless to GL.
    if (m_id != 0)
        glDeleteFramebuffers(1, &m_id);
    m_id = 0;
    m_renderBuffers.clear();
}

void FrameBuffer::bind(Target target) const
{
    glBindFramebuffer(target, m_id);
}

void FrameBuffer::unbind(Target target) const
{
    glBindFramebuffer(target, 0);
}

void FrameBuffer::attachRenderbuffer(AttachSlot slot, std::shared_ptr<RenderBuffer> buffer)
{
    // The id is read before the pointer is moved into the map, where it replaces and releases the
    // slot's previous buffer.
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, slot, GL_RENDERBUFFER, buffer ? buffer->getID() : 0);
    m_renderBuffers[slot] = std::move(buffer);
}

void FrameBuffer::attachTexture(AttachSlot slot, Texture* texture, int level)
{
    // The texture is not retained, unlike a render buffer, so the caller manages its lifetime.
    if (texture)
        glFramebufferTexture2D(GL_FRAMEBUFFER, slot, texture->target(), texture->id(), level);
    else
        glFramebufferTexture2D(GL_FRAMEBUFFER, slot, GL_TEXTURE_2D, 0, level);
}

GLenum FrameBuffer::status()
{
    return glCheckFramebufferStatus(GL_FRAMEBUFFER);
}

bool FrameBuffer::isComplete()
{
    return status() == GL_FRAMEBUFFER_COMPLETE;
}

void FrameBuffer::Blit(int srcX0, int srcY0, int srcX1, int srcY1, int dstX0, int dstY0, int dstX1, int dstY1,
                       unsigned mask, FilterMode filter)
{
    glBlitFramebuffer(srcX0, srcY0, srcX1, srcY1, dstX0, dstY0, dstX1, dstY1, mask, filter);
}
