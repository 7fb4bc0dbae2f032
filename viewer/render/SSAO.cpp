/*
 * Computes an ambient occlusion map for one view from the scene's geometry. draw calls bind, which
 * makes or resizes the targets and sets the uniforms, then walks the models twice with the same
 * program: first for depth alone, then for the occlusion of the nearest surfaces. A last step
 * draws a quad that blurs the result into m_ssaoMap. The mesh walk comes from BaseRender, with
 * drawMesh supplying only the world matrix and the draw call. GPU objects are made on first use
 * and kept, and both random tables come from a fixed seed.
 */
#include "render/SSAO.h"

#include <glm/gtc/type_ptr.hpp>

#include <random>

#include "core/Config.h"
#include "core/Core.h"
#include "render/Graphics.h"
#include "render/Shaders.h"
#include "render/VertexLayout.h"
#include "scene/Mesh.h"
#include "scene/Model.h"
#include "scene/Scene.h"

// Linear blend: f = 0 gives a and f = 1 gives b, so lerp(2, 6, 0.25) is 3. f is not clamped, and
// values outside 0 to 1 extrapolate.
float lerp(float a, float b, float f)
{
    return a + f * (b - a);
}

namespace {

Graphics* graphics()
{
    return core() ? core()->graphics() : nullptr;
}

// Uniform values in [0, 1) from the minimal-standard generator.
class Uniform
{
public:
    Uniform()
        : m_engine(1)
    {
    }
    // The engine's smallest value is 1, so subtracting 1 lets the range start at 0. Seeded with 1,
    // it first returns 48271, which gives 48270 / 2^31, about 0.0000225.
    float operator()() { return float(m_engine() - 1) * (1.0f / 2147483648.0f); }

private:
    std::minstd_rand m_engine;
};

int kernelSize()
{
    return core() && core()->config() ? core()->config()->ssaoKernelSize() : 64;
}

// Takes the pointer by reference and nulls it, so a second call does nothing.
void deleteTexture(Texture*& texture)
{
    if (texture) {
        texture->remove();
        delete texture;
        texture = nullptr;
    }
}

void deleteFrameBuffer(FrameBuffer*& frameBuffer)
{
    if (frameBuffer) {
        frameBuffer->remove();
        delete frameBuffer;
        frameBuffer = nullptr;
    }
}

// Creates the texture when missing and gives it storage of the size.
void allocate(Texture*& texture, Texture::TextureFormat internalFormat, InputData::Format format, int width,
              int height)
{
    // Used without a test: initSsaoFbo and initBlurFbo return before calling this when there is no
    // Graphics.
    Graphics* g = graphics();
    if (!texture) {
        texture = g->createTexture(Texture::Texture2D);
        if (!texture)
            return;
    }
    texture->bind(0);
    texture->setFilter(Texture::Linear, Texture::Linear);
    texture->setWrap(Texture::ClampToEdge, Texture::ClampToEdge);
    // Null data reserves storage without filling it. On a resize the same texture object gets new
    // storage, so a frame buffer it is attached to need not be attached again.
    texture->setImage2D(internalFormat, width, height, format, InputData::UnsignedByte, nullptr, 0, 0);
    texture->unbind(0);
}

} // namespace

SSAO::SSAO()
{
    initKernel(kernelSize());
}

SSAO::~SSAO()
{
    // The frame buffers go before the textures attached to them.
    deleteFrameBuffer(m_ssaoFrameBuffer);
    deleteFrameBuffer(m_blurFrameBuffer);
    deleteTexture(m_occlusionTexture);
    deleteTexture(m_ssaoMap);
    deleteTexture(m_noiseTexture);
    deleteTexture(m_depthTexture);
    delete m_quad;
}

void SSAO::initialize(int width, int height)
{
    // The same test stands in bind, so a view resized without a call to initialize still gets
    // targets of the right size.
    if (width != m_width || height != m_height || !m_ssaoFrameBuffer || !m_blurFrameBuffer) {
        m_width = width;
        m_height = height;
        initSsaoFbo();
        initBlurFbo();
    }
    if (!m_quad)
        initQuad();
}

// Fills the kernel with offsets in the half space z >= 0, each a unit direction times a random
// length s and a factor that grows with the index. A count of zero or less leaves the kernel
// empty.
void SSAO::initKernel(int count)
{
    Uniform u;
    m_kernel.assign(size_t(std::max(count, 0)), glm::vec3(0.0f));
    for (int i = 0; i < count; ++i) {
        const float x = 2.0f * u() - 1.0f;
        const float y = 2.0f * u() - 1.0f;
        const float z = u();
        const float s = u();
        const float t = float(i) / float(count);
        // Squaring t gathers the samples near the centre: with 64 samples the factor is 0.1 at i =
        // 0 and 0.1 + 0.9 * 0.25 = 0.325 at i = 32, halfway through.
        m_kernel[size_t(i)] = glm::normalize(glm::vec3(x, y, z)) * s * (0.1f + 0.9f * t * t);
    }
}

// Makes 16 unit vectors in the xy plane for a 4 x 4 texture. The table is rebuilt on every call,
// but the texture is created only once.
void SSAO::initNoise()
{
    Uniform u;
    m_noise.assign(16, glm::vec3(0.0f));
    for (glm::vec3& n : m_noise) {
        const float a = 2.0f * u() - 1.0f;
        const float b = 2.0f * u() - 1.0f;
        n = glm::normalize(glm::vec3(a, b, 0.0f));
    }
    Graphics* g = graphics();
    if (m_noiseTexture || !g)
        return;
    m_noiseTexture = g->createTexture(Texture::Texture2D);
    if (!m_noiseTexture)
        return;
    m_noiseTexture->bind(0);
    // Nearest filtering keeps the vectors from being blended into each other, and repeat wrapping
    // lets the small tile cover a whole frame.
    m_noiseTexture->setFilter(Texture::Nearest, Texture::Nearest);
    m_noiseTexture->setWrap(Texture::Repeat, Texture::Repeat);
    PixelStoreParameters tight;
    // The rows are packed without padding: 4 texels of 3 floats, 48 bytes each.
    tight.alignment = 1;
    g->setUnpackParameters(tight, false);
    m_noiseTexture->setImage2D(Texture::RGB16F, 4, 4, InputData::RGB, InputData::Float, m_noise.data(), 0, 0);
    m_noiseTexture->unbind(0);
}

void SSAO::initSsaoFbo()
{
    Graphics* g = graphics();
    if (!g)
        return;
    allocate(m_occlusionTexture, Texture::Red, InputData::Red, m_width, m_height);
    allocate(m_depthTexture, Texture::DepthComponent, InputData::DepthComponent, m_width, m_height);
    // The attachments are made only with a new frame buffer; after a resize they still refer to
    // the same texture objects.
    if (!m_ssaoFrameBuffer) {
        m_ssaoFrameBuffer = g->createFrameBuffer();
        if (!m_ssaoFrameBuffer)
            return;
        m_ssaoFrameBuffer->bind();
        m_ssaoFrameBuffer->attachTexture(FrameBuffer::ColorAttachment0, m_occlusionTexture, 0);
        m_ssaoFrameBuffer->attachTexture(FrameBuffer::DepthAttachment, m_depthTexture, 0);
        m_ssaoFrameBuffer->unbind();
    }
}

void SSAO::initBlurFbo()
{
    Graphics* g = graphics();
    if (!g)
        return;
    allocate(m_ssaoMap, Texture::Red, InputData::Red, m_width, m_height);
    if (!m_blurFrameBuffer) {
        m_blurFrameBuffer = g->createFrameBuffer();
        if (!m_blurFrameBuffer)
            return;
        m_blurFrameBuffer->bind();
        m_blurFrameBuffer->attachTexture(FrameBuffer::ColorAttachment0, m_ssaoMap, 0);
        m_blurFrameBuffer->unbind();
    }
}

void SSAO::initQuad()
{
    Graphics* g = graphics();
    if (!g)
        return;
    // Order matters for the strip: top left, bottom left, top right, bottom right. The two
    // triangles cover clip space from -1 to 1, so no matrix is needed.
    const float corners[8] = {-1.0f, 1.0f, -1.0f, -1.0f, 1.0f, 1.0f, 1.0f, -1.0f};
    auto buffer = g->createVertexBuffer(VertexBuffer::ArrayBuffer, VertexBuffer::StaticDraw);
    if (!buffer)
        return;
    buffer->bind();
    buffer->setData(sizeof(corners), corners);
    buffer->unbind();
    m_quad = new VertexLayout();
    m_quad->setVertexBuffer(Attribs::Position, buffer, 2, Graphics::Float, 0, 0, false, false);
    m_quad->setPrimitive(Graphics::TriangleStrip);
    m_quad->setVertexCount(4);
}

// Leaves the occlusion frame buffer and the program bound for draw, with the noise in unit 0 and
// the depth in unit 1.
void SSAO::bind(const SFrame& frame, CScene*)
{
    ShaderProgram* program = Shaders::SSAO;
    if (!graphics() || !program)
        return;
    if (frame.width != m_width || frame.height != m_height || !m_ssaoFrameBuffer || !m_blurFrameBuffer) {
        m_width = frame.width;
        m_height = frame.height;
        initSsaoFbo();
        initBlurFbo();
    }
    if (!m_quad)
        initQuad();

    if (m_ssaoFrameBuffer)
        m_ssaoFrameBuffer->bind();
    program->bind();
    if (!m_noiseTexture)
        initNoise();
    if (m_noiseTexture)
        m_noiseTexture->bind(0);
    program->setUniformValue("texNoise", 0);
    if (m_depthTexture)
        m_depthTexture->bind(1);
    program->setUniformValue("depthTexture", 1);

    // Rebuilds the kernel when the configured sample count has changed since the last frame.
    if (int(m_kernel.size()) != kernelSize())
        initKernel(kernelSize());
    // The program holds 64 samples; never hand it more.
    const int samples = int(std::min<size_t>(m_kernel.size(), 64));
    // An empty kernel has no element 0 to point at.
    if (samples > 0)
        program->setUniformArray3f("ssaoSamples", samples, glm::value_ptr(m_kernel[0]));

    const glm::mat4& projection = frame.camera.projectionMatrix();
    // The inverse lets the shader turn screen position and depth back into view space.
    const glm::mat4 inverse = glm::inverse(projection);
    Helpers::SetMatrices(program, frame.camera.viewMatrix(), projection);
    program->setUniformMatrix("invProjection", glm::value_ptr(inverse));
    const glm::vec2 screen{float(m_width), float(m_height)};
    program->setUniformArrayf("screenSize", 2, glm::value_ptr(screen));
    CConfig* config = core()->config();
    program->setUniformValue("power", config ? config->ssaoPower() : 4.0f);
    program->setUniformValue("bias", config ? config->ssaoBias() : 0.0f);
    program->setUniformValue("radius", config ? config->ssaoRadius() : 8.0f);
}

void SSAO::draw(const SFrame& frame, CScene* scene)
{
    Graphics* g = graphics();
    if (!g || !Shaders::SSAO)
        return;
    bind(frame, scene);
    if (!m_ssaoFrameBuffer || !m_blurFrameBuffer || !m_depthTexture)
        return;

    // White means unoccluded, so pixels that no mesh covers do not darken the ambient light.
    g->setClearColor(1.0f, 1.0f, 1.0f, 1.0f);
    g->clear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);

    // The passes before may have switched depth testing off (X-ray): set
    // everything this pass relies on.
    DepthTest* depth = g->depthTest();
    depth->Enable();
    depth->SetWriteMask(true);
    depth->SetFunction(DepthTest::Less);
    Blending::Disable();

    // The depth texture is being written now: keep it off its sampler until
    // the pre-pass is done, then sample it with depth writes off.
    Texture::unbind(1, Texture::Texture2D);
    glColorMask(GL_FALSE, GL_FALSE, GL_FALSE, GL_FALSE);
    if (scene) {
        // Goes model by model because the scene overload of BaseRender::draw would call bind
        // again.
        for (CModel* model : scene->models())
            BaseRender::draw(frame, model);
    }
    glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);

    depth->SetWriteMask(false);
    // Only fragments whose depth equals the stored one pass, so the costly estimate is kept for
    // the nearest surface. Both walks must therefore use the same program and matrices to produce
    // identical depths.
    depth->SetFunction(DepthTest::Equal);
    m_depthTexture->bind(1);
    if (scene) {
        for (CModel* model : scene->models())
            BaseRender::draw(frame, model);
    }
    depth->SetWriteMask(true);
    depth->SetFunction(DepthTest::Less);
    Shaders::SSAO->unbind();

    m_blurFrameBuffer->bind();
    if (Shaders::SSAOBlur && m_quad) {
        Shaders::SSAOBlur->bind();
        m_occlusionTexture->bind(0);
        Shaders::SSAOBlur->setUniformValue("ssaoInput", 0);
        // The quad must reach every pixel whatever its depth, so the test is off while it is
        // drawn.
        depth->Disable();
        g->draw(m_quad);
        depth->Enable();
        Shaders::SSAOBlur->unbind();
    }
    Texture::unbind(0, Texture::Texture2D);
    Texture::unbind(1, Texture::Texture2D);
    // The frame buffer bound before draw is not restored; the caller has to bind its own again.
    // The depth test is left on with function Less and writes enabled.
    m_blurFrameBuffer->unbind();
}

void SSAO::drawMesh(CModel*, CMesh* mesh, const glm::mat4& world)
{
    if (!mesh || !mesh->vertexLayout() || !Shaders::SSAO)
        return;
    Shaders::SSAO->setUniformMatrix("Model", glm::value_ptr(world));
    graphics()->draw(mesh->vertexLayout());
}
