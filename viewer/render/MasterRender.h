#pragma once

#include <memory>

#include "render/Frame.h"
#include "render/Renders.h"

class CModel;
class CScene;
class CWorldAxis;
class FrameBuffer;
class RenderBuffer;
class SSAO;

// Draws one view into its own multisampled off-screen frame (background, the
// scene pass by pass after the view's flags, table, optional axis gizmo) and
// copies the result into the view host's frame buffer. One per view; made,
// used and deleted with the view host's context current.
class MasterRender
{
public:
    MasterRender();
    virtual ~MasterRender();
    MasterRender(const MasterRender&) = delete;
    MasterRender& operator=(const MasterRender&) = delete;

    // One frame: bind, DrawBackground, DrawScene, [DrawAxis], blitTo, unbind.
    void bind(const SFrame& frame);
    void unbind();
    void DrawBackground(CModel* background);
    void DrawScene(const SFrame& frame, CScene* scene);
    void DrawTable(const SFrame& frame, CModel* table);
    // The caller sets the viewport of the gizmo first.
    void DrawAxis(const SFrame& frame, CWorldAxis* axis);
    // Resolves the off-screen frame into target at (x, y); w and h are the frame's size.
    void blitTo(FrameBuffer* target, int x, int y, int w, int h);

    // (Re)allocates the off-screen storage when the size or sample count
    // changed, then binds the off-screen frame buffer.
    void prepareFrameBuffer(int width, int height, int samples);
    void setSSAO(bool on);
    void setMultisampling(int samples);

    int width() const { return m_width; }
    int height() const { return m_height; }
    int samples() const { return m_samples; }
    SSAO* ssao() const { return m_ssao; }
    FrameBuffer* frameBuffer() const { return m_frameBuffer; }
    PhongRender& phongRender() { return m_phongRender; }

private:
    PhongRender m_phongRender;
    XRayRender m_xrayRender;
    PointCloudRender m_pointCloudRender;
    WireframeRender m_wireframeRender;
    NormalsRender m_normalsRender;
    SSAO* m_ssao = nullptr;
    FrameBuffer* m_frameBuffer = nullptr;
    std::shared_ptr<RenderBuffer> m_colorBuffer;
    std::shared_ptr<RenderBuffer> m_depthBuffer;
    int m_width = 0;
    int m_height = 0;
    int m_samples = 0;
};
