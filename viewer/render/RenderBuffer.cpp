/*
 * Wraps the OpenGL render buffer calls; setStorage acts on whichever buffer is bound, so create
 * and bind must come before it.
 */
#include "render/RenderBuffer.h"

bool RenderBuffer::create()
{
    glGenRenderbuffers(1, &m_id);
    return true;
}

void RenderBuffer::remove()
{
    if (m_id != 0)
        glDeleteRenderbuffers(1, &m_id);
    // Name 0 makes a repeated remove do nothing.
    m_id = 0;
}

void RenderBuffer::bind() const
{
    glBindRenderbuffer(GL_RENDERBUFFER, m_id);
}

void RenderBuffer::unbind() const
{
    glBindRenderbuffer(GL_RENDERBUFFER, 0);
}

void RenderBuffer::setStorage(Format format, size_t width, size_t height, size_t samples)
{
    glRenderbufferStorageMultisample(GL_RENDERBUFFER, GLsizei(samples), format, GLsizei(width), GLsizei(height));
}
