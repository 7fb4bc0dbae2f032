#pragma once

#include <glm/glm.hpp>

#include <vector>

#include "render/Renders.h"

class FrameBuffer;
class Texture;
class VertexLayout;

// Screen-space ambient occlusion for one view: a depth pre-pass and one
// 64-sample estimate per visible pixel into a single-channel map, then a 4 x 4
// box blur into ssaoMap(), which the shaded pass multiplies its ambient light
// with. Owned by a MasterRender; every operation needs the context current.
class SSAO : public BaseRender
{
public:
    SSAO();
    ~SSAO() override;
    SSAO(const SSAO&) = delete;
    SSAO& operator=(const SSAO&) = delete;

    // (Re)allocates the textures when the size changed or a frame buffer is missing.
    void initialize(int width, int height);
    Texture* ssaoMap() const { return m_ssaoMap; }

    void bind(const SFrame& frame, CScene* scene) override;
    void draw(const SFrame& frame, CScene* scene) override;
    void unbind() override {}

    // The sample offsets: seeded afresh, so every run and every view agree.
    void initKernel(int count);
    void initNoise();
    void initSsaoFbo();
    void initBlurFbo();
    void initQuad();

    const std::vector<glm::vec3>& kernel() const { return m_kernel; }
    const std::vector<glm::vec3>& noise() const { return m_noise; }
    int width() const { return m_width; }
    int height() const { return m_height; }
    Texture* occlusionTexture() const { return m_occlusionTexture; }
    Texture* depthTexture() const { return m_depthTexture; }

    using BaseRender::draw;

protected:
    void drawMesh(CModel* model, CMesh* mesh, const glm::mat4& world) override;

private:
    FrameBuffer* m_ssaoFrameBuffer = nullptr;
    FrameBuffer* m_blurFrameBuffer = nullptr;
    Texture* m_occlusionTexture = nullptr;
    Texture* m_ssaoMap = nullptr;
    Texture* m_noiseTexture = nullptr;
    Texture* m_depthTexture = nullptr;
    VertexLayout* m_quad = nullptr;
    std::vector<glm::vec3> m_kernel;
    std::vector<glm::vec3> m_noise;
    int m_width = 0;
    int m_height = 0;
};

float lerp(float a, float b, float f);
