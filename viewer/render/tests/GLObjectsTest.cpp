// Buffers, vertex layouts, textures, frame and render buffers.
#include <gtest/gtest.h>

#include "GLTestSupport.h"

#include <array>
#include <memory>

#include "core/Core.h"
#include "render/Graphics.h"
#include "render/VertexLayout.h"

namespace {

// Starts at -1 because a failed query leaves the variable untouched, and 0 would look like
// "nothing bound".
GLint getInt(GLenum name)
{
    GLint value = -1;
    glGetIntegerv(name, &value);
    return value;
}

// Gives each test the core's Graphics with a current context and a clean error state. An
// unexpected GL error left by a test fails it in TearDown.
class GLObjectsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(qivgl::makeCurrent());
        // Discards errors left from earlier work, so TearDown blames only this test.
        qivgl::takeGlError();
        g = core()->graphics();
        ASSERT_NE(g, nullptr);
    }
    void TearDown() override { EXPECT_EQ(qivgl::takeGlError(), GLenum(GL_NO_ERROR)); }

    // Returns an unbound buffer whose only reference belongs to the caller; dropping the last one
    // deletes the GL buffer.
    std::shared_ptr<VertexBuffer> filled(const std::vector<float>& values)
    {
        auto vb = g->createVertexBuffer(VertexBuffer::ArrayBuffer, VertexBuffer::StaticDraw);
        vb->bind();
        vb->setData(long(values.size() * sizeof(float)), values.data());
        vb->unbind();
        return vb;
    }

    Graphics* g = nullptr;
};

// Writes, patches, reads and maps one buffer, then empties and removes it. The second create must
// keep the name, or the data would be orphaned.
TEST_F(GLObjectsTest, BufferDataRoundTripsAndSecondCreateKeepsTheName)
{
    auto vb = filled({1, 2, 3, 4, 5, 6});
    const GLuint name = vb->getID();
    EXPECT_TRUE(vb->create());
    EXPECT_EQ(vb->getID(), name);
    EXPECT_TRUE(vb->isCreated());

    vb->bind();
    // Six floats of 4 bytes each.
    EXPECT_EQ(vb->size(), 24);
    const float replacement[2] = {7, 8};
    // Byte offset 8 is the third float and 8 bytes are two floats, so 3 and 4 become 7 and 8.
    vb->setSubData(8, 8, replacement);
    std::array<float, 6> out{};
    vb->getSubData(0, 24, out.data());
    EXPECT_EQ(out, (std::array<float, 6>{1, 2, 7, 8, 5, 6}));
    auto* mapped = static_cast<const float*>(vb->map(VertexBuffer::ReadOnly));
    ASSERT_NE(mapped, nullptr);
    EXPECT_FLOAT_EQ(mapped[3], 8);
    // Must come before clear(), as the store should not be in use through a mapping when it is
    // replaced.
    EXPECT_TRUE(vb->unmap());
    vb->clear();
    EXPECT_EQ(vb->size(), 0);
    vb->unbind();

    vb->remove();
    EXPECT_FALSE(vb->isCreated());
    EXPECT_FALSE(glIsBuffer(name));
}

// Follows a layout from empty to fully wired, checking both the GL state and which buffers it
// keeps alive.
TEST_F(GLObjectsTest, LayoutWiresAttributesAndReplacesBuffers)
{
    VertexLayout layout;
    EXPECT_FALSE(layout.getVertexBuffer(0));
    EXPECT_FALSE(layout.getIndexBuffer());
    EXPECT_EQ(layout.primitive(), Graphics::Triangles);
    EXPECT_EQ(layout.indexType(), Graphics::UnsignedShort);

    layout.setVertexBuffer(0, nullptr, 3, Graphics::Float, 0, 0, false, false);
    EXPECT_FALSE(layout.hasVertexArray()); // an empty buffer changes nothing

    auto first = filled({0, 0, 0});
    const GLuint firstName = first->getID();
    layout.setVertexBuffer(0, first, 3, Graphics::Float, 0, 0, false, false);
    EXPECT_TRUE(layout.hasVertexArray());
    // Only the layout refers to the buffer now, so its survival proves that the layout shares
    // ownership.
    first.reset();
    EXPECT_TRUE(glIsBuffer(firstName));

    // Interleaved: one buffer at two locations.
    auto interleaved = filled({0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0});
    // A vertex is six floats, so the stride is 24 bytes: the first attribute fills bytes 0 to 11
    // and the second starts at 12. The data holds two such vertices.
    layout.setVertexBuffer(0, interleaved, 3, Graphics::Float, 0, 24, false, false);
    EXPECT_FALSE(glIsBuffer(firstName)); // the layout held its last reference
    layout.setVertexBuffer(1, interleaved, 3, Graphics::Float, 12, 24, false, false);
    EXPECT_EQ(layout.getVertexBuffer(1), interleaved);

    // Attribute queries read the bound vertex array, so the layout must be bound for them.
    layout.bind();
    GLint enabled = 0, stride = 0, size = 0;
    void* pointer = nullptr;
    glGetVertexAttribiv(1, GL_VERTEX_ATTRIB_ARRAY_ENABLED, &enabled);
    glGetVertexAttribiv(1, GL_VERTEX_ATTRIB_ARRAY_STRIDE, &stride);
    glGetVertexAttribiv(1, GL_VERTEX_ATTRIB_ARRAY_SIZE, &size);
    glGetVertexAttribPointerv(1, GL_VERTEX_ATTRIB_ARRAY_POINTER, &pointer);
    layout.unbind();
    EXPECT_EQ(enabled, GL_TRUE);
    EXPECT_EQ(stride, 24);
    EXPECT_EQ(size, 3);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(pointer), 12u);

    // The count of 6 must be ignored along with the null buffer, leaving the layout non-indexed
    // with zero elements.
    layout.setIndexBuffer(nullptr, Graphics::UnsignedInt, 6);
    EXPECT_FALSE(layout.isIndexed());
    EXPECT_EQ(layout.elementCount(), 0u);

    auto indices = g->createVertexBuffer(VertexBuffer::ElementArrayBuffer, VertexBuffer::StaticDraw);
    const uint32_t ids[3] = {0, 1, 2};
    indices->bind();
    indices->setData(sizeof(ids), ids);
    indices->unbind();
    layout.setIndexBuffer(indices, Graphics::UnsignedInt, 3);
    EXPECT_TRUE(layout.isIndexed());
    EXPECT_EQ(layout.elementCount(), 3u);
    EXPECT_EQ(layout.indexType(), Graphics::UnsignedInt);
    layout.bind();
    // The element buffer binding belongs to the vertex array, so binding the layout alone must
    // bring the index buffer back.
    EXPECT_EQ(GLuint(getInt(GL_ELEMENT_ARRAY_BUFFER_BINDING)), indices->getID());
    layout.unbind();
}

// Removes the vertex array behind the layout's back; the next attach has to notice and create
// another.
TEST_F(GLObjectsTest, RemovedVertexArrayIsRecreatedByTheNextAttach)
{
    VertexLayout layout;
    layout.setVertexBuffer(0, filled({1, 2, 3}), 3, Graphics::Float, 0, 0, false, false);
    const GLuint old = layout.vertexArray().getID();
    layout.vertexArray().remove();
    EXPECT_FALSE(layout.vertexArray().isCreated());
    // Checked before the next attach, because GL may hand out the same name again.
    EXPECT_FALSE(glIsVertexArray(old));
    layout.setVertexBuffer(3, filled({0, 0, 1}), 3, Graphics::Float, 0, 0, false, false);
    EXPECT_TRUE(layout.vertexArray().isCreated());
}

// One buffer is also held by the test and the other only by the layout, so destroying the layout
// must delete just the second.
TEST_F(GLObjectsTest, DestroyingALayoutFreesItsArrayAndLastBuffers)
{
    auto shared = filled({1, 2, 3});
    auto own = filled({4, 5, 6});
    const GLuint ownName = own->getID();
    GLuint vao = 0;
    {
        VertexLayout layout;
        layout.setVertexBuffer(0, shared, 3, Graphics::Float, 0, 0, false, false);
        layout.setVertexBuffer(3, own, 3, Graphics::Float, 0, 0, false, false);
        // Makes the layout the last holder.
        own.reset();
        // Names are copied out while their owners exist, to be queried after the scope ends.
        vao = layout.vertexArray().getID();
        EXPECT_TRUE(glIsVertexArray(vao));
    }
    EXPECT_FALSE(glIsVertexArray(vao));
    EXPECT_FALSE(glIsBuffer(ownName));
    EXPECT_TRUE(glIsBuffer(shared->getID()));
}

// Covers the unit that bind leaves active, the parameters as GL stores them, and a second life of
// the same object after remove.
TEST_F(GLObjectsTest, TextureBindLeavesItsUnitActiveAndRemoveAllowsANewCreate)
{
    Texture* t = g->createTexture(Texture::Texture2D);
    ASSERT_NE(t, nullptr);
    EXPECT_FALSE(t->create(Texture::Texture2D)); // already created
    t->bind(2);
    EXPECT_EQ(getInt(GL_ACTIVE_TEXTURE), GL_TEXTURE2);
    EXPECT_EQ(GLuint(getInt(GL_TEXTURE_BINDING_2D)), t->id());
    t->setFilter(Texture::Linear, Texture::Nearest);
    t->setWrap(Texture::ClampToEdge, Texture::Repeat);
    // Four pixels of four one-byte channels, 16 bytes in all.
    const unsigned char pixels[2 * 2 * 4] = {};
    t->setImage2D(Texture::RGBA, 2, 2, InputData::RGBA, InputData::UnsignedByte, pixels, 0, 0);
    GLint value = 0;
    glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, &value);
    EXPECT_EQ(value, GL_LINEAR);
    glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, &value);
    EXPECT_EQ(value, GL_CLAMP_TO_EDGE);
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &value);
    EXPECT_EQ(value, 2);
    t->unbind(2);
    EXPECT_EQ(getInt(GL_TEXTURE_BINDING_2D), 0);

    // Saved first, since remove() resets the id to zero.
    const GLuint old = t->id();
    t->remove();
    EXPECT_FALSE(glIsTexture(old));
    EXPECT_EQ(t->id(), 0u);
    EXPECT_TRUE(t->create(Texture::Texture2D));
    // glIsTexture is false for a generated name that was never bound, so the bind must precede the
    // check.
    t->bind(0);
    EXPECT_TRUE(glIsTexture(t->id()));
    t->unbind(0);
    // Deleting the object alone would leave the GL texture alive.
    t->remove();
    delete t;
    glActiveTexture(GL_TEXTURE0);
}

// Tracks renderbuffer lifetime through attachment, replacement and removal. The local references
// are dropped one by one, so each glIsRenderbuffer check shows whether the framebuffer still holds
// its own.
TEST_F(GLObjectsTest, FrameBufferKeepsAndReleasesRenderBuffers)
{
    FrameBuffer* fb = g->createFrameBuffer();
    ASSERT_NE(fb, nullptr);
    fb->bind();

    auto first = g->createRenderBuffer();
    first->bind();
    first->setStorage(RenderBuffer::RGBA, 8, 8, 0);
    first->unbind();
    const GLuint firstName = first->getID();
    fb->attachRenderbuffer(FrameBuffer::ColorAttachment0, first);
    first.reset();
    EXPECT_TRUE(glIsRenderbuffer(firstName));
    // A static check on whichever framebuffer is bound, so it relies on the bind above.
    EXPECT_TRUE(FrameBuffer::isComplete());

    auto second = g->createRenderBuffer();
    second->bind();
    second->setStorage(RenderBuffer::RGBA, 8, 8, 0);
    GLint samples = -1;
    glGetRenderbufferParameteriv(GL_RENDERBUFFER, GL_RENDERBUFFER_SAMPLES, &samples);
    EXPECT_EQ(samples, 0);
    second->unbind();
    const GLuint secondName = second->getID();
    // Attaching to an occupied point replaces the first renderbuffer, whose local reference is
    // already gone.
    fb->attachRenderbuffer(FrameBuffer::ColorAttachment0, second);
    second.reset();
    EXPECT_FALSE(glIsRenderbuffer(firstName)); // replaced: its last holder let go

    auto depth = g->createRenderBuffer();
    depth->bind();
    depth->setStorage(RenderBuffer::DepthComponent32F, 8, 8, 0);
    depth->unbind();
    fb->attachRenderbuffer(FrameBuffer::DepthAttachment, depth);
    const GLuint depthName = depth->getID();
    EXPECT_TRUE(FrameBuffer::isComplete());
    EXPECT_EQ(FrameBuffer::status(), GLenum(GL_FRAMEBUFFER_COMPLETE));

    fb->unbind();
    // Releases the framebuffer's references: the colour buffer loses its last holder, while
    // `depth` is still held by the test.
    fb->remove();
    EXPECT_FALSE(glIsRenderbuffer(secondName));
    EXPECT_TRUE(glIsRenderbuffer(depthName)); // still held here
    depth.reset();
    EXPECT_FALSE(glIsRenderbuffer(depthName));
    delete fb;
}

// Clears a texture-backed framebuffer to red and a renderbuffer-backed one to blue, then copies
// one corner across. The colours tell copied pixels from untouched ones.
TEST_F(GLObjectsTest, TextureAttachmentAndBlitCopyPixels)
{
    Texture* colour = g->createTexture(Texture::Texture2D);
    colour->bind(0);
    // The default minification filter expects mipmaps, and this texture has a single level.
    colour->setFilter(Texture::Nearest, Texture::Nearest);
    colour->setImage2D(Texture::RGBA, 4, 4, InputData::RGBA, InputData::UnsignedByte, nullptr);
    colour->unbind(0);
    FrameBuffer* source = g->createFrameBuffer();
    source->bind();
    source->attachTexture(FrameBuffer::ColorAttachment0, colour, 0);
    ASSERT_TRUE(FrameBuffer::isComplete());
    g->setClearColor(1.0f, 0.0f, 0.0f, 1.0f);
    g->clear(GL_COLOR_BUFFER_BIT);

    FrameBuffer* target = g->createFrameBuffer();
    auto rb = g->createRenderBuffer();
    rb->bind();
    rb->setStorage(RenderBuffer::RGBA, 4, 4, 0);
    rb->unbind();
    target->bind();
    target->attachRenderbuffer(FrameBuffer::ColorAttachment0, rb);
    ASSERT_TRUE(FrameBuffer::isComplete());
    g->setClearColor(0.0f, 0.0f, 1.0f, 1.0f);
    g->clear(GL_COLOR_BUFFER_BIT);

    // A blit reads from one binding and writes to the other, so each framebuffer takes one role.
    source->bind(FrameBuffer::ReadFramebuffer);
    target->bind(FrameBuffer::DrawFramebuffer);
    FrameBuffer::Blit(0, 0, 2, 2, 0, 0, 2, 2, GL_COLOR_BUFFER_BIT, FrameBuffer::Nearest);
    // Makes the target the read framebuffer as well; until now pixels would have been read from
    // the source.
    target->bind(FrameBuffer::Framebuffer);
    const QImage image = qivgl::readPixels(0, 0, 4, 4);
    // GL counts rows from the bottom and QImage from the top: GL pixel (0, 0) is image pixel (0,
    // 3) at height 4. Image pixel (3, 0) is GL (3, 3), outside the copied 2 by 2 corner.
    EXPECT_EQ(image.pixel(0, 3), qRgba(255, 0, 0, 255)); // bottom-left copied
    EXPECT_EQ(image.pixel(3, 0), qRgba(0, 0, 255, 255)); // top-right untouched
    target->unbind();

    source->remove();
    target->remove();
    delete source;
    delete target;
    colour->remove();
    delete colour;
    // The clear colour is context state shared with later tests.
    g->setClearColor(0, 0, 0, 0);
}

} // namespace
