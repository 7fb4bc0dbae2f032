/*
 * Renders a frame into an offscreen, optionally multisampled target and copies its colour to
 * another frame buffer. bind() sizes the target and sets the depth direction, the Draw methods
 * render, unbind() puts the depth defaults back and blitTo() copies the result. DrawBackground
 * does the clearing, so it goes first; DrawAxis clears depth again, so whatever needs the scene's
 * depth goes before it. The reversed-depth setting is read afresh in each step and must not change
 * between bind() and unbind().
 */
#include "render/MasterRender.h"

#include <QDebug>

#include <glm/gtc/quaternion.hpp>
#include <glm/gtc/type_ptr.hpp>

#include <algorithm>

#include "core/Config.h"
#include "core/Core.h"
#include "render/Graphics.h"
#include "render/SSAO.h"
#include "render/Shaders.h"
#include "render/VertexLayout.h"
#include "scene/Decorations.h"
#include "scene/Mesh.h"
#include "scene/Node.h"
#include "scene/Scene.h"

namespace {

// Null when there is no core, so callers test the result before using it.
Graphics* graphics()
{
    return core() ? core()->graphics() : nullptr;
}

CConfig* config()
{
    return core() ? core()->config() : nullptr;
}

bool reversedDepth()
{
    return config() && config()->reversedZ();
}

// The fixed box x, y, z in [-1, 1] of the background and the axis gizmo.
glm::mat4 boxProjection()
{
    // Both branches make larger z nearer, and x and y pass through. Reversed, z = 1 gives 1, the
    // near end under Greater; otherwise z = 1 gives -1, the near end of GL's default range under
    // Less.
    glm::mat4 m(1.0f);
    if (reversedDepth()) {
        m[2][2] = 0.5f; // z -> 0.5 z + 0.5
        m[3][2] = 0.5f;
    } else {
        m[2][2] = -1.0f;
    }
    return m;
}

// Draws the root node's own meshes and does not descend to children. The caller has already bound
// the program and set its matrices.
void drawRootMeshes(Graphics* g, CModel* model)
{
    for (CMesh* mesh : model->rootNode()->meshes()) {
        if (mesh && mesh->vertexLayout())
            g->draw(mesh->vertexLayout());
    }
}

} // namespace

MasterRender::MasterRender()
    : m_samples(config() ? config()->multisampling() : 0)
{
    if (config() && config()->ssao()) {
        m_ssao = new SSAO();
        // No frame size is known yet; setSSAO(true) initializes again with the current one.
        m_ssao->initialize(0, 0);
        m_phongRender.setSSAO(m_ssao->ssaoMap());
    }
}

// Needs the context current. The frame buffer goes before the render buffers attached to it.
MasterRender::~MasterRender()
{
    delete m_ssao;
    if (m_frameBuffer) {
        m_frameBuffer->remove();
        delete m_frameBuffer;
    }
    m_colorBuffer.reset();
    m_depthBuffer.reset();
}

// Reallocates storage only when size or sample count changes, or while no frame buffer exists, and
// leaves the frame buffer bound.
void MasterRender::prepareFrameBuffer(int width, int height, int requested)
{
    Graphics* g = graphics();
    if (!g)
        return;
    // Clamped to 0 and the driver's limit: a request of 8 with a limit of 4 gives 4, and -1 gives
    // 0. The clamped number is stored, so bind() passes it back unchanged and causes no
    // reallocation.
    const int samples = std::max(0, std::min(requested, g->maxMultisampling()));
    if (!m_frameBuffer || width != m_width || height != m_height || samples != m_samples) {
        m_width = width;
        m_height = height;
        m_samples = samples;
        if (!m_colorBuffer)
            m_colorBuffer = g->createRenderBuffer();
        m_colorBuffer->bind();
        m_colorBuffer->setStorage(RenderBuffer::RGBA, size_t(std::max(width, 0)), size_t(std::max(height, 0)),
                                  size_t(samples));
        m_colorBuffer->unbind();
        if (!m_depthBuffer)
            m_depthBuffer = g->createRenderBuffer();
        m_depthBuffer->bind();
        // Colour and depth must have the same sample count, or the frame buffer is incomplete.
        m_depthBuffer->setStorage(RenderBuffer::DepthComponent32F, size_t(std::max(width, 0)),
                                  size_t(std::max(height, 0)), size_t(samples));
        m_depthBuffer->unbind();
        if (!m_frameBuffer) {
            m_frameBuffer = g->createFrameBuffer();
            // The new size is already stored, but the missing frame buffer makes the next call try
            // again.
            if (!m_frameBuffer)
                return;
            m_frameBuffer->bind();
            // Attached once: later resizes give new storage to these same render buffers.
            m_frameBuffer->attachRenderbuffer(FrameBuffer::ColorAttachment0, m_colorBuffer);
            m_frameBuffer->attachRenderbuffer(FrameBuffer::DepthAttachment, m_depthBuffer);
        } else {
            m_frameBuffer->bind();
        }
        if (!FrameBuffer::isComplete())
            qDebug() << "prepareFrameBuffer"
                     << " frame buffer is incomplete!\n\tMSAA: " << samples;
    }
    if (m_frameBuffer)
        m_frameBuffer->bind();
}

void MasterRender::setSSAO(bool on)
{
    if (on) {
        if (!m_ssao)
            m_ssao = new SSAO();
        m_ssao->initialize(m_width, m_height);
        m_phongRender.setSSAO(m_ssao->ssaoMap());
    } else {
        delete m_ssao;
        m_ssao = nullptr;
        // The Phong pass was given the map of the deleted SSAO object, so it must be told to drop
        // it.
        m_phongRender.setSSAO(nullptr);
    }
}

void MasterRender::setMultisampling(int samples)
{
    prepareFrameBuffer(m_width, m_height, samples);
    // prepareFrameBuffer leaves the target bound, and this setter may be called outside a frame.
    if (m_frameBuffer)
        m_frameBuffer->unbind();
}

void MasterRender::bind(const SFrame& frame)
{
    Graphics* g = graphics();
    if (!g)
        return;
    prepareFrameBuffer(frame.width, frame.height, m_samples);
    g->setViewport(0, 0, frame.width, frame.height);
    Helpers::setDefaultColor();
    Helpers::setDefaultNormal();
    // With reversed depth, far is 0 and near is 1, so clearing goes to 0 and larger values win.
    // This must precede DrawBackground, whose clear uses the value set here.
    if (reversedDepth()) {
        g->setClipControl(Graphics::LowerLeft, Graphics::ZeroToOne);
        g->depthTest()->SetClearValue(0.0);
        g->depthTest()->SetFunction(DepthTest::Greater);
    }
}

void MasterRender::unbind()
{
    Graphics* g = graphics();
    if (!g)
        return;
    // These are GL's default depth settings, restored for drawing done outside this target.
    if (reversedDepth()) {
        g->depthTest()->SetClearValue(1.0);
        g->depthTest()->SetFunction(DepthTest::Less);
        g->setClipControl(Graphics::LowerLeft, Graphics::NegativeOneToOne);
    }
    if (m_frameBuffer)
        m_frameBuffer->unbind();
}

void MasterRender::DrawBackground(CModel* background)
{
    Graphics* g = graphics();
    ShaderProgram* program = Shaders::PerVertexColor;
    if (!g || !program)
        return;
    const float* outer = CConfig::BackgroundOuterColor;
    g->setClearColor(outer[0], outer[1], outer[2], 1.0f);
    // The clear comes before depth writes are turned off, as a masked depth clear would do
    // nothing. The background then leaves depth at the clear value, so it cannot hide the scene.
    g->clear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    Blending::Disable();
    g->depthTest()->SetWriteMask(false);
    program->bind();
    // Identity view and model matrices keep the background fixed on screen while the camera moves.
    const glm::mat4 identity(1.0f);
    const glm::mat4 box = boxProjection();
    program->setUniformMatrix("View", glm::value_ptr(identity));
    program->setUniformMatrix("Model", glm::value_ptr(identity));
    program->setUniformMatrix("Projection", glm::value_ptr(box));
    if (background)
        drawRootMeshes(g, background);
    program->unbind();
    g->depthTest()->SetWriteMask(true);
}

// Flags combine: Shaded | WireframeOverlay runs the point cloud, Phong and wireframe passes in
// that order. The table comes last because it blends with what is already drawn.
void MasterRender::DrawScene(const SFrame& frame, CScene* scene)
{
    if (frame.flags & (Shaded | Faceted)) {
        m_pointCloudRender.draw(frame, scene);
        if (config() && config()->ssao() && m_ssao) {
            m_ssao->draw(frame, scene);
            // The Phong pass must draw into this target whatever frame buffer the SSAO pass left
            // bound.
            if (m_frameBuffer)
                m_frameBuffer->bind();
        }
        m_phongRender.draw(frame, scene);
    }
    if (frame.flags & XRay)
        m_xrayRender.draw(frame, scene);
    if (frame.flags & (Wireframe | WireframeOverlay))
        m_wireframeRender.draw(frame, scene);
    if (frame.flags & ShowNormals)
        m_normalsRender.draw(frame, scene);
    if (scene && config() && config()->isTableShown())
        DrawTable(frame, scene->table());
}

void MasterRender::DrawTable(const SFrame& frame, CModel* table)
{
    Graphics* g = graphics();
    ShaderProgram* program = Shaders::PerVertexColor;
    if (!table || !table->isShown() || !g || !program)
        return;
    // The table is tested against scene depth but writes none, so it cannot block what is drawn
    // after it.
    g->depthTest()->SetWriteMask(false);
    Blending::Enable();
    Blending::SetFunction(Blending::SrcAlpha, Blending::OneMinusSrcAlpha);
    Blending::SetEquation(Blending::Add);
    program->bind();
    Helpers::SetMatrices(program, frame.camera.viewMatrix(), frame.camera.projectionMatrix());
    program->setUniformMatrix("Model", glm::value_ptr(table->rootNode()->modelMatrix()));
    drawRootMeshes(g, table);
    program->unbind();
    g->depthTest()->SetWriteMask(true);
    // Blending is left off rather than put back to its earlier state.
    Blending::Disable();
}

void MasterRender::DrawAxis(const SFrame& frame, CWorldAxis* axis)
{
    Graphics* g = graphics();
    ShaderProgram* program = Shaders::PerVertexColor;
    if (!g || !program || !axis)
        return;
    const glm::mat4 rotation = glm::mat4_cast(glm::quat(frame.camera.eulerAngles()));
    // Inverting only the rotation leaves out the camera's position, so the gizmo turns with the
    // view but stays in place. glm reads the Euler angles as radians.
    const glm::mat4 view = glm::inverse(rotation);
    const glm::mat4 box = boxProjection();
    g->depthTest()->Enable();
    // Dropping the scene's depth keeps the gizmo from being hidden by it, while its own parts
    // still sort among themselves.
    g->clear(GL_DEPTH_BUFFER_BIT);
    Capability::Enable(Capability::LineSmooth);
    program->bind();
    program->setUniformMatrix("View", glm::value_ptr(view));
    program->setUniformMatrix("Projection", glm::value_ptr(box));
    // Runs before the loop reads the children's model matrices.
    axis->update(view);
    for (CNode* child : axis->rootNode()->children()) {
        program->setUniformMatrix("Model", glm::value_ptr(child->modelMatrix()));
        for (CMesh* mesh : child->meshes()) {
            if (mesh && mesh->vertexLayout())
                g->draw(mesh->vertexLayout());
        }
    }
    program->unbind();
    Capability::Disable(Capability::LineSmooth);
}

// Copies colour only and leaves both bindings changed. GL takes corners, not sizes: x = 10 with w
// = 200 ends at 210. With a multisampled source, w and h must equal m_width and m_height, since a
// resolving blit cannot scale.
void MasterRender::blitTo(FrameBuffer* target, int x, int y, int w, int h)
{
    if (!target || !m_frameBuffer)
        return;
    m_frameBuffer->bind(FrameBuffer::ReadFramebuffer);
    target->bind(FrameBuffer::DrawFramebuffer);
    FrameBuffer::Blit(0, 0, m_width, m_height, x, y, x + w, y + h, GL_COLOR_BUFFER_BIT, FrameBuffer::Nearest);
}
