// Graphics: pixel-store cache, make-current brackets, version rule, debug
// output and the object factories, against a real context.
#include <gtest/gtest.h>

#include "GLTestSupport.h"

#include <iostream>
#include <memory>

#include "core/Core.h"
#include "render/Graphics.h"
#include "render/VertexLayout.h"

namespace {

// The lambda runs while globals are initialised, before gtest starts the tests, so the environment
// is in place for the first SetUp. The bool exists only to give that call a place to run.
const bool registered = [] {
    qivgl::registerEnvironment(qivgl::Options());
    return true;
}();

GLint getInt(GLenum name)
{
    GLint value = -1;
    glGetIntegerv(name, &value);
    return value;
}

// The order of the eight names is a contract: setDefaults, the expected values in the cache test
// and the bare indexes 2 (row length) and 7 (alignment) all depend on it.
struct PixelNames
{
    GLenum names[8];
};
const PixelNames Unpack{{GL_UNPACK_SWAP_BYTES, GL_UNPACK_LSB_FIRST, GL_UNPACK_ROW_LENGTH, GL_UNPACK_IMAGE_HEIGHT,
                         GL_UNPACK_SKIP_ROWS, GL_UNPACK_SKIP_PIXELS, GL_UNPACK_SKIP_IMAGES, GL_UNPACK_ALIGNMENT}};
const PixelNames Pack{{GL_PACK_SWAP_BYTES, GL_PACK_LSB_FIRST, GL_PACK_ROW_LENGTH, GL_PACK_IMAGE_HEIGHT,
                       GL_PACK_SKIP_ROWS, GL_PACK_SKIP_PIXELS, GL_PACK_SKIP_IMAGES, GL_PACK_ALIGNMENT}};

void setDefaults(const PixelNames& n)
{
    // These are GL's initial pixel-store values: zero throughout, except an alignment of 4.
    const GLint defaults[8] = {0, 0, 0, 0, 0, 0, 0, 4};
    for (int i = 0; i < 8; ++i)
        glPixelStorei(n.names[i], defaults[i]);
}

class GraphicsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(qivgl::makeCurrent());
        qivgl::takeGlError();
    }
    void TearDown() override
    {
        // Leave the context as the wrapper's caches believe it is.
        setDefaults(Pack);
        setDefaults(Unpack);
        // The tests change pixel storage with raw calls and local Graphics objects, which the
        // core's cache never sees. Forcing sends all eight values whatever the cache holds, so
        // cache and GL agree again for the next test.
        core()->graphics()->setPackParameters(PixelStoreParameters(), true);
        core()->graphics()->setUnpackParameters(PixelStoreParameters(), true);
        EXPECT_EQ(qivgl::takeGlError(), GLenum(GL_NO_ERROR));
    }
};

TEST_F(GraphicsTest, FreshCacheHoldsGlDefaultsSoADefaultRecordMakesNoCall)
{
    Graphics fresh;
    // Change GL behind the cache's back: a call would put it back to 4.
    glPixelStorei(GL_PACK_ALIGNMENT, 8);
    fresh.setPackParameters(PixelStoreParameters(), false);
    EXPECT_EQ(getInt(GL_PACK_ALIGNMENT), 8);
    fresh.setPackParameters(PixelStoreParameters(), true);
    EXPECT_EQ(getInt(GL_PACK_ALIGNMENT), 4);
}

TEST_F(GraphicsTest, UnpackCacheSkipsRepeatsAndForceAppliesAllEight)
{
    for (const PixelNames* names : {&Unpack, &Pack}) {
        Graphics g;
        // Each field gets a value other than GL's default, so the first unforced apply has to send
        // all eight, and a field left out would read back as 0 or 4.
        PixelStoreParameters p;
        p.swapBytes = true;
        p.lsbFirst = true;
        p.rowLength = 7;
        p.imageHeight = 5;
        p.skipRows = 2;
        p.skipPixels = 3;
        p.skipImages = 1;
        p.alignment = 2;
        const GLint expected[8] = {1, 1, 7, 5, 2, 3, 1, 2};
        // p is captured by reference, so the later change of its alignment reaches the next apply
        // without a new lambda.
        auto apply = [&](bool force) {
            if (names == &Unpack)
                g.setUnpackParameters(p, force);
            else
                g.setPackParameters(p, force);
        };
        apply(false);
        for (int i = 0; i < 8; ++i)
            EXPECT_EQ(getInt(names->names[i]), expected[i]) << i;

        // Same record again, not forced: no call, so the dirty values stay.
        setDefaults(*names);
        apply(false);
        for (int i = 0; i < 8; ++i)
            EXPECT_EQ(getInt(names->names[i]), i == 7 ? 4 : 0) << i;

        apply(true);
        for (int i = 0; i < 8; ++i)
            EXPECT_EQ(getInt(names->names[i]), expected[i]) << i;

        // Only the field that differs is applied.
        setDefaults(*names);
        p.alignment = 8;
        // The cache holds alignment 2 and the record now says 8, so that one value is sent. Row
        // length is 7 in both, so no call is made and GL keeps the 0 written by setDefaults.
        apply(false);
        EXPECT_EQ(getInt(names->names[7]), 8);
        EXPECT_EQ(getInt(names->names[2]), 0);
        setDefaults(*names);
    }
}

TEST_F(GraphicsTest, MakeCurrentRunsInstalledFunctionsOnly)
{
    Graphics g;
    // Without an installed function both calls report false, and installing an empty one at the
    // end returns to that state. Otherwise the function's own result is passed through, which is
    // why doneCurrent is false even though its function ran.
    EXPECT_FALSE(g.makeCurrent());
    EXPECT_FALSE(g.doneCurrent());
    int made = 0, done = 0;
    g.setMakeCurrentFunc([&] { return ++made > 0; });
    g.setDoneCurrentFunc([&] {
        ++done;
        return false;
    });
    EXPECT_TRUE(g.makeCurrent());
    EXPECT_TRUE(g.makeCurrent());
    EXPECT_FALSE(g.doneCurrent());
    EXPECT_EQ(made, 2);
    EXPECT_EQ(done, 1);
    g.setMakeCurrentFunc({});
    EXPECT_FALSE(g.makeCurrent());
    EXPECT_EQ(made, 2);
}

TEST(GraphicsVersion, LevelTable)
{
    struct Case
    {
        bool levels[8]; // 3.0 3.3 4.0 4.1 4.2 4.3 4.4 4.5
        int expected;
    } cases[] = {
        {{0, 0, 0, 0, 0, 0, 0, 0}, 0},
        {{1, 0, 0, 0, 0, 0, 0, 0}, 300}, // a 3.2 driver
        {{1, 1, 0, 0, 0, 0, 0, 0}, 330},
        {{1, 1, 1, 1, 0, 0, 0, 0}, 410},
        {{1, 1, 0, 1, 0, 0, 0, 0}, 330}, // 4.1 without 4.0
        {{1, 1, 1, 1, 1, 1, 0, 1}, 430}, // a gap stops the walk
        {{1, 1, 1, 1, 1, 1, 1, 0}, 440},
        {{1, 1, 1, 1, 1, 1, 1, 1}, 450},
        {{0, 1, 1, 1, 1, 1, 1, 1}, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Graphics::versionFromLevels(c.levels), c.expected);
}

TEST_F(GraphicsTest, VersionMatchesTheContext)
{
    const int context = qivgl::contextVersion();
    const int version = core()->graphics()->version();
    EXPECT_GE(version, 330);
    // contextVersion counts in tens, so a 4.6 context reads 46, is capped at 45 and gives 450, the
    // highest level in the table.
    EXPECT_EQ(version, std::min(context, 45) * 10);
}

TEST_F(GraphicsTest, InfoWritesThreeLines)
{
    qivgl::StreamCapture out(std::cout);
    core()->graphics()->info();
    const std::string text = out.text();
    // rfind from position 0 can match only at the start, so this is a prefix test; the leading
    // newlines below make the other labels start a line too.
    EXPECT_EQ(text.rfind("Renderer: ", 0), 0u) << text;
    EXPECT_NE(text.find("\nOpenGL Version: "), std::string::npos);
    EXPECT_NE(text.find("\nShader version: "), std::string::npos);
}

TEST_F(GraphicsTest, MaxMultisamplingIsPositive)
{
    EXPECT_GE(core()->graphics()->maxMultisampling(), 1);
}

TEST_F(GraphicsTest, DebugContextPassesApiErrorsAndDropsOtherSources)
{
    if (core()->graphics()->version() < 430)
        GTEST_SKIP() << "needs OpenGL 4.3";
    Graphics g;
    ASSERT_TRUE(g.initialize(true));
    // The context keeps a pointer to g's Debug: switch it off however the test ends.
    struct Off
    {
        Graphics& g;
        ~Off() { g.debug()->Disable(); }
    } off{g};
    ASSERT_TRUE(g.debug()->IsEnabled());
    std::vector<std::pair<Debug::Type, std::string>> received;
    g.debug()->setCallback([&](Debug::Source source, Debug::Type type, unsigned, Debug::Severity, int,
                               const char* message) {
        EXPECT_EQ(source, Debug::SourceApi);
        received.emplace_back(type, message);
    });
    glBindBuffer(0xDEAD, 0); // GL_INVALID_ENUM from the API
    // This message comes from the application source, so the wrapper must drop it: received holds
    // just the one entry caused by the invalid bind.
    glDebugMessageInsert(GL_DEBUG_SOURCE_APPLICATION, GL_DEBUG_TYPE_ERROR, 1, GL_DEBUG_SEVERITY_HIGH, -1, "app");
    // Reading the error also clears it; left pending, it would make TearDown fail.
    EXPECT_EQ(qivgl::takeGlError(), GLenum(GL_INVALID_ENUM));
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].first, Debug::TypeError);

    // Without a callback the default one prints the text.
    g.debug()->setCallback({});
    {
        qivgl::StreamCapture out(std::cout);
        glBindBuffer(0xBEEF, 0);
        qivgl::takeGlError();
        EXPECT_FALSE(out.text().empty());
        EXPECT_EQ(out.text().back(), '\n');
    }

    g.debug()->Disable();
    EXPECT_FALSE(g.debug()->IsEnabled());
    EXPECT_FALSE(glIsEnabled(GL_DEBUG_OUTPUT));
    {
        qivgl::StreamCapture out(std::cout);
        glBindBuffer(0xBEEF, 0);
        qivgl::takeGlError();
        EXPECT_TRUE(out.text().empty());
    }
}

TEST_F(GraphicsTest, InitializeReportsAPendingError)
{
    // Leaves GL_INVALID_ENUM pending before initialize runs. The error is written to std::cerr but
    // does not count as a failure, and it must be consumed as well, since TearDown expects none.
    glBindBuffer(0xDEAD, 0);
    Graphics g;
    qivgl::StreamCapture err(std::cerr);
    EXPECT_TRUE(g.initialize(false));
    EXPECT_EQ(err.text().rfind("OpenGL error detected: ", 0), 0u) << err.text();
    EXPECT_NE(g.debug(), nullptr);
    EXPECT_NE(g.depthTest(), nullptr);
    EXPECT_FALSE(g.debug()->IsEnabled());
}

TEST_F(GraphicsTest, SharedBuffersAreFreedOnLastRelease)
{
    Graphics* g = core()->graphics();
    auto vb = g->createVertexBuffer(VertexBuffer::ArrayBuffer, VertexBuffer::StaticDraw);
    ASSERT_TRUE(vb);
    const GLuint vbo = vb->getID();
    EXPECT_TRUE(glIsBuffer(vbo));
    auto copy = vb;
    // copy still holds a reference, so the GL buffer must outlive this reset and go only with the
    // second one.
    vb.reset();
    EXPECT_TRUE(glIsBuffer(vbo));
    copy.reset();
    EXPECT_FALSE(glIsBuffer(vbo));

    auto rb = g->createRenderBuffer();
    ASSERT_TRUE(rb);
    rb->bind();
    rb->setStorage(RenderBuffer::RGBA, 4, 4, 0);
    rb->unbind();
    const GLuint rbo = rb->getID();
    EXPECT_TRUE(glIsRenderbuffer(rbo));
    rb.reset();
    EXPECT_FALSE(glIsRenderbuffer(rbo));
}

TEST_F(GraphicsTest, OwnedObjectsKeepTheirGlNameUntilRemove)
{
    Graphics* g = core()->graphics();
    Texture* texture = g->createTexture(Texture::Texture2D);
    ASSERT_NE(texture, nullptr);
    // A generated name counts as a texture for glIsTexture only after its first bind, so the bind
    // is needed for the check below to mean anything.
    texture->bind(0);
    texture->unbind(0);
    const GLuint name = texture->id();
    delete texture; // the destructor makes no GL call
    EXPECT_TRUE(glIsTexture(name));
    glDeleteTextures(1, &name);

    FrameBuffer* fb = g->createFrameBuffer();
    ASSERT_NE(fb, nullptr);
    fb->bind();
    fb->unbind();
    const GLuint fbo = fb->id();
    EXPECT_TRUE(glIsFramebuffer(fbo));
    // remove deletes the GL object while the name is still known, and delete then frees only the
    // C++ side, so the order matters here and for the objects below.
    fb->remove();
    EXPECT_FALSE(glIsFramebuffer(fbo));
    delete fb;

    VertexArray* vao = g->createVertexArray();
    ASSERT_NE(vao, nullptr);
    EXPECT_TRUE(vao->isCreated());
    vao->remove();
    EXPECT_FALSE(vao->isCreated());
    delete vao;

    Shader* shader = g->createShader("Probe", Shader::Vertex);
    ASSERT_NE(shader, nullptr);
    EXPECT_TRUE(glIsShader(shader->id()));
    shader->remove();
    delete shader;

    ShaderProgram* empty = g->createShaderProgram("Empty");
    ASSERT_NE(empty, nullptr);
    EXPECT_TRUE(glIsProgram(empty->programId()));
    empty->remove();
    delete empty;
}

TEST_F(GraphicsTest, DrawOfEmptyLayoutIsHarmless)
{
    Graphics* g = core()->graphics();
    VertexLayout never; // nothing attached: no vertex array
    g->draw(&never);
    g->draw(nullptr);
    EXPECT_EQ(qivgl::takeGlError(), GLenum(GL_NO_ERROR));

    // Here a vertex array is set up, unlike the case above, but over zero bytes of data and with a
    // count of 0, so draw must cope with both kinds of emptiness.
    VertexLayout empty;
    auto vb = g->createVertexBuffer(VertexBuffer::ArrayBuffer, VertexBuffer::StaticDraw);
    vb->bind();
    vb->setData(0, nullptr);
    vb->unbind();
    empty.setVertexBuffer(0, vb, 3, Graphics::Float, 0, 0, false, false);
    empty.setPrimitive(Graphics::Points);
    empty.setVertexCount(0);
    g->draw(&empty);
    EXPECT_EQ(qivgl::takeGlError(), GLenum(GL_NO_ERROR));
}

TEST_F(GraphicsTest, GenericVertexAttribTakesOneToFourValues)
{
    Graphics* g = core()->graphics();
    const float four[4] = {0.25f, 0.5f, 0.75f, 1.0f};
    g->setVertexAttrib(1, four, 4);
    GLfloat value[4] = {};
    glGetVertexAttribfv(1, GL_CURRENT_VERTEX_ATTRIB, value);
    EXPECT_FLOAT_EQ(value[2], 0.75f);

    const float five[5] = {9, 9, 9, 9, 9};
    g->setVertexAttrib(1, five, 5); // ignored
    glGetVertexAttribfv(1, GL_CURRENT_VERTEX_ATTRIB, value);
    EXPECT_FLOAT_EQ(value[0], 0.25f);

    const float two[2] = {3.0f, 4.0f};
    g->setVertexAttrib(1, two, 2); // missing components read 0, 0, 1
    glGetVertexAttribfv(1, GL_CURRENT_VERTEX_ATTRIB, value);
    EXPECT_FLOAT_EQ(value[1], 4.0f);
    EXPECT_FLOAT_EQ(value[2], 0.0f);
    EXPECT_FLOAT_EQ(value[3], 1.0f);

    const double d[3] = {0.5, 0.25, 0.125};
    g->setVertexAttrib(1, d, 3);
    glGetVertexAttribfv(1, GL_CURRENT_VERTEX_ATTRIB, value);
    EXPECT_FLOAT_EQ(value[2], 0.125f);
    // Current attribute values belong to the context and outlive this test, so attribute 1 is left
    // at ones.
    const float ones[4] = {1, 1, 1, 1};
    g->setVertexAttrib(1, ones, 4);
}

} // namespace
