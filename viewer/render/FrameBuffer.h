#pragma once

#include <GL/glew.h>

#include <map>
#include <memory>

class RenderBuffer;
class Texture;

// One frame buffer object; it keeps its attached render buffers alive. The GL
// frame buffer is deleted only by remove(), never by the destructor.
class FrameBuffer
{
public:
    enum Target : GLenum
    {
        Framebuffer = GL_FRAMEBUFFER,
        ReadFramebuffer = GL_READ_FRAMEBUFFER,
        DrawFramebuffer = GL_DRAW_FRAMEBUFFER,
    };
    enum AttachSlot : GLenum
    {
        ColorAttachment0 = GL_COLOR_ATTACHMENT0,
        ColorAttachment1 = GL_COLOR_ATTACHMENT1,
        ColorAttachment2 = GL_COLOR_ATTACHMENT2,
        ColorAttachment3 = GL_COLOR_ATTACHMENT3,
        DepthAttachment = GL_DEPTH_ATTACHMENT,
        StencilAttachment = GL_STENCIL_ATTACHMENT,
        DepthStencilAttachment = GL_DEPTH_STENCIL_ATTACHMENT,
    };
    enum FilterMode : GLenum
    {
        Nearest = GL_NEAREST,
        Linear = GL_LINEAR,
    };

    FrameBuffer() = default;
    virtual ~FrameBuffer() = default;
    FrameBuffer(const FrameBuffer&) = delete;
    FrameBuffer& operator=(const FrameBuffer&) = delete;

    bool create();
    void remove();
    unsigned id() const { return m_id; }

    void bind(Target target = Framebuffer) const;
    // Binds the system frame buffer (0) to the target.
    void unbind(Target target = Framebuffer) const;

    // These attach to whatever is bound to GL_FRAMEBUFFER: bind first.
    void attachRenderbuffer(AttachSlot slot, std::shared_ptr<RenderBuffer> buffer);
    void attachTexture(AttachSlot slot, Texture* texture, int level = 0);

    static GLenum status();
    static bool isComplete();
    static void Blit(int srcX0, int srcY0, int srcX1, int srcY1, int dstX0, int dstY0, int dstX1, int dstY1,
                     unsigned mask, FilterMode filter);

protected:
    GLuint m_id = 0;

private:
    std::map<AttachSlot, std::shared_ptr<RenderBuffer>> m_renderBuffers;
};
