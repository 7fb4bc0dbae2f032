// Render passes against Mesa: small scenes drawn by MasterRender into an
// off-screen target, checked pixel by pixel against values computed here on
// the CPU (projection, Phong lighting, blending) rather than against the
// shaders' own code.
#include <gtest/gtest.h>

#include "GLTestSupport.h"
#include "TestScenes.h"

#include <glm/gtc/matrix_transform.hpp>

#include <cmath>
#include <functional>
#include <memory>

#include <QSet>

#include "core/Config.h"
#include "core/Core.h"
#include "render/Graphics.h"
#include "render/MasterRender.h"
#include "render/SSAO.h"
#include "render/Shaders.h"
#include "render/VertexLayout.h"
#include "scene/Decorations.h"
#include "scene/Material.h"
#include "scene/Model.h"
#include "scene/Node.h"
#include "scene/Scene.h"

namespace {

const bool registered = [] {
    qivgl::registerEnvironment(qivgl::Options());
    return true;
}();

using qivgl::channelDistance;

// Clamps to 0..1 first, then rounds to the nearest of 255 steps, so 0.6 becomes 153 and lit
// colours above 1 saturate at 255. Alpha is always opaque.
QRgb rgb255(const glm::vec3& c)
{
    auto q = [](float v) { return int(std::lround(std::clamp(v, 0.0f, 1.0f) * 255.0f)); };
    return qRgba(q(c.r), q(c.g), q(c.b), 255);
}

// Tone mapping c / (c + 1) followed by the sRGB transfer curve, with its linear branch near black.
// An input of 1 gives 0.5 and then about 0.735. The mapping keeps any non-negative input below 1,
// so overbright light does not clip.
glm::vec3 encode(const glm::vec3& c)
{
    glm::vec3 out;
    for (int i = 0; i < 3; ++i) {
        const float x = c[i] / (c[i] + 1.0f);
        out[i] = x < 0.0031308f ? 12.92f * x : 1.055f * std::pow(std::clamp(x, 0.0f, 1.0f), 1.0f / 2.4f) - 0.055f;
    }
    return out;
}

// Phong reflection with one light at the eye, as the shaded pass lights a scene.
glm::vec3 phong(const glm::vec3& P, const glm::vec3& N, const glm::vec3& eye, const CMaterial& m,
                const SLightSource& light, const glm::vec3& base, bool gamma)
{
    // The light sits at the eye, so the direction to the light and to the viewer are the same
    // vector. N must have unit length, as it is not normalised here.
    const glm::vec3 L = glm::normalize(eye - P);
    const glm::vec3 V = L;
    const float NdotL = glm::dot(N, L);
    glm::vec3 colour = m.ambient * light.ambient + m.diffuse * light.diffuse * std::max(0.0f, NdotL);
    // A surface turned away from the light gets no highlight; without this test the reflection
    // could still yield one.
    if (NdotL > 0) {
        const glm::vec3 R = glm::reflect(-L, N);
        colour += m.specular * light.specular * std::pow(std::max(glm::dot(R, V), 0.0f), m.shininess);
    }
    // With gamma on, the base colour is decoded to linear with a power of 2.2 before it is
    // multiplied by the light; encode then takes the product back to display values.
    const glm::vec3 b = gamma ? glm::pow(base, glm::vec3(2.2f)) : base;
    colour *= b;
    return gamma ? encode(colour) : colour;
}

// The world point under an image pixel on the plane through `point` with `normal`.
glm::vec3 unproject(const SFrame& f, int px, int py, const glm::vec3& point, const glm::vec3& normal)
{
    const glm::mat4 inv = glm::inverse(f.camera.projectionMatrix() * f.camera.viewMatrix());
    // Half a pixel is added to aim at the pixel centre: px 32 of 64 gives 32.5 / 64 * 2 - 1 =
    // 0.015625. The y line is flipped because image rows count downwards while GL's y points up.
    const float x = (float(px) + 0.5f) / float(f.width) * 2 - 1;
    const float y = 1 - (float(py) + 0.5f) / float(f.height) * 2;
    // The same x and y at depths -1 and 1 give the ray's ends on the near and far planes; the
    // division by w undoes the perspective. The ray must not be parallel to the plane, or the
    // quotient for t has a zero divisor.
    glm::vec4 a = inv * glm::vec4(x, y, -1, 1), b = inv * glm::vec4(x, y, 1, 1);
    const glm::vec3 from = glm::vec3(a) / a.w, to = glm::vec3(b) / b.w;
    const glm::vec3 dir = to - from;
    const float t = glm::dot(point - from, normal) / glm::dot(dir, normal);
    return from + t * dir;
}

class RenderTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(qivgl::makeCurrent());
        qivgl::takeGlError();
        config = core()->config();
        // Table, ambient occlusion, multisampling and gamma are switched off so that a pixel
        // depends only on terms the tests can compute. A test that needs one of them turns it on
        // itself.
        config->setShowTable(false);
        config->setSsao(false);
        config->setMultisampling(0);
        config->setGammaCorrection(false);
        scene = core()->scene();
        scene->clear();
        scene->setGammaCorrection(false);
        // The table test hides this node and the scene outlives a test, so it is shown again here.
        scene->table()->show();
        background = new CViewBackground();
        background->init();
    }
    void TearDown() override
    {
        scene->clear();
        delete background;
        // SetUp saves none of the former settings; TearDown writes fixed values instead, so each
        // setting that a test changes needs a line here.
        config->setShowTable(true);
        config->setSsao(true);
        config->setMultisampling(4);
        config->setGammaCorrection(true);
        config->setNormalLength(1.0f);
        scene->setGammaCorrection(true);
        EXPECT_EQ(qivgl::takeGlError(), GLenum(GL_NO_ERROR));
    }

    // One frame as the view host draws it, into a target of the frame's size.
    QImage render(const SFrame& f, bool withBackground = true, CWorldAxis* axis = nullptr)
    {
        qivgl::TargetBuffer target(f.width, f.height);
        MasterRender r;
        return render(r, target, f, withBackground, axis);
    }

    QImage render(MasterRender& r, qivgl::TargetBuffer& target, const SFrame& f, bool withBackground = true,
                  CWorldAxis* axis = nullptr)
    {
        // The order matters: bind directs drawing to the renderer's own buffer, the scene goes
        // over the background or the cleared pixels, and the blit copies the result to the target
        // before unbind. Only then is the target read.
        r.bind(f);
        if (withBackground) {
            r.DrawBackground(background);
        } else {
            // Clearing to zero alpha lets a test tell pixels that were drawn from those that were
            // not. The depth buffer needs clearing too, or a reused renderer would test against
            // the previous frame.
            core()->graphics()->setClearColor(0, 0, 0, 0);
            core()->graphics()->clear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
        }
        r.DrawScene(f, scene);
        if (axis) {
            // Set only after DrawScene, which needs the full frame. GL counts the viewport from
            // the bottom-left corner, so the gizmo covers columns 5 to 44 and the same span of
            // rows from below.
            core()->graphics()->setViewport(5, 5, 40, 40);
            r.DrawAxis(f, axis);
        }
        r.blitTo(target.frameBuffer(), 0, 0, f.width, f.height);
        r.unbind();
        EXPECT_EQ(qivgl::takeGlError(), GLenum(GL_NO_ERROR));
        return target.read();
    }

    static CMaterial* material(const glm::vec3& ambient, const glm::vec3& diffuse, const glm::vec3& specular,
                               float shininess)
    {
        auto* m = new CMaterial();
        m->ambient = ambient;
        m->diffuse = diffuse;
        m->specular = specular;
        m->shininess = shininess;
        return m;
    }

    static bool near(QRgb a, QRgb b, int tolerance) { return channelDistance(a, b) <= tolerance; }

    CConfig* config = nullptr;
    CScene* scene = nullptr;
    CViewBackground* background = nullptr;
};

const QRgb Outer = qRgba(51, 51, 51, 255);
const QRgb Inner = qRgba(83, 94, 102, 255);

TEST_F(RenderTest, BackgroundIsARadialGradientFillingTheView)
{
    const SFrame f = qivgl::frameFor(200, 100, glm::vec3(0, 0, 100), Shaded);
    const QImage image = render(f);
    EXPECT_TRUE(near(image.pixel(100, 50), Inner, 2)) << std::hex << image.pixel(100, 50);
    EXPECT_TRUE(near(image.pixel(0, 0), Outer, 1));
    EXPECT_TRUE(near(image.pixel(199, 99), Outer, 1));
    // The ellipse spans the full width: at 90 % of the half width the colour
    // is one tenth of the way from the rim to the centre.
    const QRgb expected = qRgba(54, 55, 56, 255);
    EXPECT_TRUE(near(image.pixel(190, 50), expected, 2)) << std::hex << image.pixel(190, 50);
    EXPECT_TRUE(near(image.pixel(100, 95), expected, 3)) << std::hex << image.pixel(100, 95);
}

TEST_F(RenderTest, ShadedCubeMatchesPhongLighting)
{
    CMaterial* m = material({0.2f, 0.1f, 0.05f}, {0.5f, 0.3f, 0.2f}, {0.3f, 0.3f, 0.3f}, 8.0f);
    // The model gets the original pointer, so the expected colours are computed from a separate
    // copy that the test owns.
    const std::unique_ptr<CMaterial> reference(m->copy());
    scene->addModel(qivgl::makeModel(qivgl::cubeData(20), m));
    const glm::vec3 eye(0, 0, 200);
    const SFrame f = qivgl::frameFor(96, 96, eye, Shaded);
    const QImage image = render(f);
    SLightSource light = scene->lights()[0];
    // The scene's first light supplies the intensities only; its position is replaced, since the
    // shaded pass lights from the eye.
    light.position = eye;

    // Inside the front face: Phong at the world point under each pixel.
    const glm::vec2 corner = qivgl::project(f, glm::vec3(20, 20, 20));
    // Stays two pixels inside the projected corner so that no sample touches the silhouette. The
    // picture is symmetric about 48, hence 96 - inner as the opposite bound.
    const int inner = int(std::floor(corner.x)) - 2;
    int checked = 0;
    for (int py = 96 - inner; py <= inner; py += 5) {
        for (int px = 96 - inner; px <= inner; px += 5) {
            const glm::vec3 P = unproject(f, px, py, glm::vec3(0, 0, 20), glm::vec3(0, 0, 1));
            const QRgb want = rgb255(phong(P, glm::vec3(0, 0, 1), eye, *reference, light, glm::vec3(1), false));
            EXPECT_TRUE(near(image.pixel(px, py), want, 2))
                << px << "," << py << " got " << std::hex << image.pixel(px, py) << " want " << want;
            ++checked;
        }
    }
    // Guards against an empty loop: were inner too small, no pixel would be compared and the test
    // would pass without checking anything.
    EXPECT_GT(checked, 20);
    // Outside the silhouette only the background shows.
    EXPECT_TRUE(near(image.pixel(2, 2), Outer, 1));
    EXPECT_FALSE(near(image.pixel(48, 48), Inner, 10));
}

TEST_F(RenderTest, GammaCorrectionEncodesTheLitColour)
{
    config->setGammaCorrection(true);
    scene->setGammaCorrection(true);
    scene->addModel(qivgl::makeModel(qivgl::quadData(glm::vec3(0), glm::vec3(30, 0, 0), glm::vec3(0, 30, 0))));
    const glm::vec3 eye(0, 0, 150);
    const SFrame f = qivgl::frameFor(64, 64, eye, Shaded);
    const QImage image = render(f);
    SLightSource light = scene->lights()[0];
    light.position = eye;
    // The model was made without a material, so the expectation uses a default-constructed
    // CMaterial, the fallback the renderer is meant to use.
    const CMaterial defaults;
    const glm::vec3 P = unproject(f, 32, 32, glm::vec3(0), glm::vec3(0, 0, 1));
    const QRgb want = rgb255(phong(P, glm::vec3(0, 0, 1), eye, defaults, light, glm::vec3(1), true));
    EXPECT_TRUE(near(image.pixel(32, 32), want, 2)) << std::hex << image.pixel(32, 32) << " want " << want;
    // 0.83 lit white becomes about 0.704 after tone mapping and sRGB.
    EXPECT_NEAR(qRed(want), 180, 2);
}

TEST_F(RenderTest, RotatedNodeIsLitWithWorldNormals)
{
    // The quad turned 60 degrees about y, lit by diffuse light only.
    const glm::mat4 turn = glm::rotate(glm::mat4(1.0f), glm::radians(60.0f), glm::vec3(0, 1, 0));
    // w is 0, so only the rotation applies, giving about (0.866, 0, 0.5). A pure rotation keeps
    // the normal at unit length, and no inverse transpose is required.
    const glm::vec3 normal = glm::vec3(turn * glm::vec4(0, 0, 1, 0));
    const glm::vec3 eye(0, 0, 300);
    const glm::vec3 sample = glm::vec3(turn * glm::vec4(100, -50, 0, 1)); // inside triangle (a, b, e)
    const glm::vec3 provoking = glm::vec3(turn * glm::vec4(150, 150, 0, 1)); // e, its last vertex
    const float diffuse = 0.85f;
    for (RenderingMode mode : {Shaded, Faceted}) {
        scene->clear();
        // Only the diffuse term is left, so the expected value is diffuse times the cosine. The
        // eye is 150 from the plane and 393 from the sample point, giving 0.85 * 0.382 = 0.324 or
        // level 83. For the provoking vertex the distance is 461 and the level 70, so the two
        // modes cannot be confused within a tolerance of 2.
        CMaterial* m = material({0, 0, 0}, {1, 1, 1}, {0, 0, 0}, 1.0f);
        CModel* model =
            qivgl::makeModel(qivgl::quadData(glm::vec3(0), glm::vec3(150, 0, 0), glm::vec3(0, 150, 0)), m);
        // The rotation sits in the node matrix while the mesh stays in the xy plane, so a shader
        // that used the mesh normals unturned would give another colour.
        model->rootNode()->setModelMatrix(turn);
        scene->addModel(model);
        const SFrame f = qivgl::frameFor(64, 64, eye, mode);
        const QImage image = render(f);
        // Per pixel: the light direction at the point; faceted: at the provoking vertex.
        const glm::vec3 lightFrom = mode == Shaded ? sample : provoking;
        const QRgb want = rgb255(glm::vec3(diffuse * std::max(0.0f, glm::dot(normal, glm::normalize(eye - lightFrom)))));
        const glm::vec2 p = qivgl::project(f, sample);
        EXPECT_TRUE(near(image.pixel(int(p.x), int(p.y)), want, 2))
            << mode << " " << std::hex << image.pixel(int(p.x), int(p.y)) << " want " << want;
    }
}

TEST_F(RenderTest, FacetedGivesEachTriangleOneColour)
{
    const glm::vec3 eye(0, 0, 120);
    // Returns the gap between the brightest and the darkest red value inside one triangle: close
    // to 0 for a single colour, larger when lighting changes from pixel to pixel.
    auto spread = [&](RenderingModes flags) {
        scene->clear();
        scene->addModel(qivgl::makeModel(qivgl::quadData(glm::vec3(0), glm::vec3(40, 0, 0), glm::vec3(0, 40, 0))));
        const SFrame f = qivgl::frameFor(80, 80, eye, flags);
        const QImage image = render(f);
        // Sample inside one triangle (below the diagonal from (-1,-1) to (1,1)).
        int lo = 255, hi = 0;
        for (int py = 50; py < 70; ++py) {
            for (int px = 50; px < 70; ++px) {
                // px - 40 is the offset to the right of the centre and 40 - py the offset upwards,
                // with 2 pixels kept clear of the diagonal. The first pixel, (50, 50), compares 10
                // with -8 and is sampled.
                if (px - 40 <= 40 - py + 2)
                    continue;
                lo = std::min(lo, qRed(image.pixel(px, py)));
                hi = std::max(hi, qRed(image.pixel(px, py)));
            }
        }
        return hi - lo;
    };
    EXPECT_LE(spread(Faceted), 1);
    EXPECT_LE(spread(Shaded | Faceted), 1); // faceted wins
    EXPECT_GE(spread(Shaded), 4);           // per-pixel lighting varies
}

TEST_F(RenderTest, DiffuseMapAndTheTexturingSwitch)
{
    Texture* raw = core()->graphics()->createTexture(Texture::Texture2D);
    raw->bind(0);
    // Nearest filtering and clamped edges keep each quarter of the quad at one pure texel colour;
    // linear filtering would mix neighbours and blur the expected values.
    raw->setFilter(Texture::Nearest, Texture::Nearest);
    raw->setWrap(Texture::ClampToEdge, Texture::ClampToEdge);
    PixelStoreParameters tight;
    // A row is 2 RGB texels or 6 bytes. With GL's default alignment of 4 the second row would be
    // read from byte 8 instead of byte 6. Setting it through the wrapper keeps its cache in step
    // with GL.
    tight.alignment = 1;
    core()->graphics()->setUnpackParameters(tight, false);
    const unsigned char texels[] = {255, 0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 255}; // bottom row first
    raw->setImage2D(Texture::RGB, 2, 2, InputData::RGB, InputData::UnsignedByte, texels);
    raw->unbind(0);
    const std::shared_ptr<Texture> texture(raw);

    auto build = [&](bool withMap) {
        scene->clear();
        CMaterial* m = material({1, 1, 1}, {0, 0, 0}, {0, 0, 0}, 1.0f);
        if (withMap)
            m->maps[TextureUnit::Diffuse] = STextureMap{texture, nullptr};
        scene->addModel(qivgl::makeModel(qivgl::quadData(glm::vec3(0), glm::vec3(30, 0, 0), glm::vec3(0, 30, 0)), m));
    };
    const float lit = 0.6f; // material ambient 1 times light ambient
    build(true);
    const SFrame f = qivgl::frameFor(64, 64, glm::vec3(0, 0, 120), Shaded);
    QImage image = render(f);
    EXPECT_TRUE(near(image.pixel(24, 40), rgb255({lit, 0, 0}), 2)) << std::hex << image.pixel(24, 40);
    EXPECT_TRUE(near(image.pixel(40, 40), rgb255({0, lit, 0}), 2)) << std::hex << image.pixel(40, 40);
    EXPECT_TRUE(near(image.pixel(24, 24), rgb255({0, 0, lit}), 2)) << std::hex << image.pixel(24, 24);
    EXPECT_TRUE(near(image.pixel(40, 24), rgb255({lit, lit, lit}), 2));

    SFrame off = f;
    // With texturing off the base colour is 0.8 grey: 0.8 * 0.6 = 0.48, level 122. The missing-map
    // case further down uses white instead and gives level 153, so the two paths can be told
    // apart.
    off.flags |= DisableTextures;
    image = render(off);
    EXPECT_TRUE(near(image.pixel(24, 40), rgb255(glm::vec3(0.8f * lit)), 2)) << std::hex << image.pixel(24, 40);

    build(false); // no map, texturing on: the white default texture
    image = render(f);
    EXPECT_TRUE(near(image.pixel(24, 40), rgb255(glm::vec3(lit)), 2)) << std::hex << image.pixel(24, 40);
}

TEST_F(RenderTest, MissingMaterialsFallBackToTheDefaultMaterial)
{
    const CMeshData quad = qivgl::quadData(glm::vec3(0), glm::vec3(30, 0, 0), glm::vec3(0, 30, 0));
    const SFrame f = qivgl::frameFor(48, 48, glm::vec3(0, 0, 120), Shaded);
    scene->addModel(qivgl::makeModel(quad));
    const QImage none = render(f);
    scene->clear();
    CModel* model = qivgl::makeModel(quad);
    model->rootNode()->meshes()[0]->setMaterial(7); // names no material
    scene->addModel(model);
    const QImage dangling = render(f);
    // Zero tolerance: both pictures must be identical. The check after it makes sure that the quad
    // was drawn at all, since two empty views would also be equal.
    EXPECT_EQ(qivgl::differingFraction(none, dangling, 0), 0.0);
    EXPECT_FALSE(near(none.pixel(24, 24), Inner, 10));
}

TEST_F(RenderTest, PointCloudShadesByDepthThroughTheBoundingSphere)
{
    CMeshData points;
    points.primitive = Graphics::Points;
    points.positions = {{5, 0, 10}, {-5, 0, -10}, {0, 5, 0}};
    points.colors = {{1, 0.5f, 0.25f, 1}, {1, 1, 1, 1}, {0, 1, 0, 1}};
    points.vertexCount = 3;
    CModel* model = qivgl::makeModel(points);
    BoundingSphere sphere;
    // The radius fixes the depth range for shading: z runs from 10 at the near side to -10 at the
    // far side, so the three points get factors 1, 0 and 0.5.
    sphere.radius = 10;
    model->setBoundingSphere(sphere);
    scene->addModel(model);
    const glm::vec3 eye(0, 0, 100);

    // A point may land a pixel beside its projected position, so the brightest of the 3 x 3 pixels
    // around it is taken; the caller must keep the position at least one pixel from the border.
    auto brightest = [](const QImage& image, glm::vec2 at) {
        QRgb best = 0;
        for (int dy = -1; dy <= 1; ++dy)
            for (int dx = -1; dx <= 1; ++dx) {
                const QRgb p = image.pixel(int(at.x) + dx, int(at.y) + dy);
                if (qRed(p) + qGreen(p) + qBlue(p) > qRed(best) + qGreen(best) + qBlue(best))
                    best = p;
            }
        return best;
    };
    const SFrame f = qivgl::frameFor(80, 80, eye, Shaded);
    QImage image = render(f, false);
    // Near side of the sphere: the full vertex colour.
    EXPECT_TRUE(near(brightest(image, qivgl::project(f, {5, 0, 10})), qRgba(255, 128, 64, 255), 2));
    // Far side: black (but drawn, so opaque).
    const QRgb far = brightest(image, qivgl::project(f, {-5, 0, -10}));
    EXPECT_LE(qRed(far) + qGreen(far) + qBlue(far), 3);
    // Halfway: half the colour.
    EXPECT_TRUE(near(brightest(image, qivgl::project(f, {0, 5, 0})), qRgba(0, 128, 0, 255), 2));

    // No points in the wireframe mode; drawn by the X-ray pass.
    SFrame wire = f;
    wire.flags = Wireframe;
    image = render(wire, false);
    EXPECT_EQ(brightest(image, qivgl::project(f, {5, 0, 10})), qRgba(0, 0, 0, 0));
    SFrame xray = f;
    xray.flags = XRay;
    image = render(xray, false);
    EXPECT_GT(qBlue(brightest(image, qivgl::project(f, {5, 0, 10}))), 100);
}

TEST_F(RenderTest, SinglePointWithoutRadiusStillShows)
{
    CMeshData point;
    point.primitive = Graphics::Points;
    point.positions = {{1, 2, 3}};
    point.vertexCount = 1; // no colour buffer: the constant white
    CModel* model = qivgl::makeModel(point);
    EXPECT_EQ(model->boundingSphere().radius, 0.0f);
    scene->addModel(model);
    SFrame f = qivgl::frameFor(32, 32, glm::vec3(0, 0, 100), Shaded, glm::vec3(1, 2, 3));
    f.camera.ensureVisible(model->boundingSphere(), 1.5f);
    const QImage image = render(f, false);
    // The point sits at the sphere's centre, half-way through its depth: half
    // the constant white. A radius of 0 would have made it NaN.
    int brightest = 0;
    for (int y = 14; y <= 17; ++y)
        for (int x = 14; x <= 17; ++x)
            brightest = std::max(brightest, qGreen(image.pixel(x, y)));
    EXPECT_NEAR(brightest, 128, 2);
}

TEST_F(RenderTest, XRayShowsSilhouettesAdditively)
{
    scene->addModel(qivgl::makeModel(qivgl::sphereData(30, 48, 24)));
    const SFrame f = qivgl::frameFor(100, 100, glm::vec3(0, 0, 200), XRay);
    const QImage image = render(f);
    // Reference frame without the sphere. It clears the scene, so it has to come after the picture
    // with the sphere has been rendered.
    const QImage empty = [&] {
        scene->clear();
        return render(f);
    }();
    // Facing the viewer squarely: a = 0, nothing added.
    EXPECT_LE(channelDistance(image.pixel(50, 50), empty.pixel(50, 50)), 2);
    // Near the silhouette the blue grows, red stays (the colour is (0, 0.3, 1)).
    const int rim = int(qivgl::project(f, {29.5f, 0, 0}).x);
    const QRgb edge = image.pixel(rim, 50);
    EXPECT_GT(qBlue(edge) - qBlue(empty.pixel(rim, 50)), 60) << std::hex << edge;
    EXPECT_LE(std::abs(qRed(edge) - qRed(empty.pixel(rim, 50))), 1);
    EXPECT_GT(qGreen(edge), qGreen(empty.pixel(rim, 50)));
    // Outside: untouched.
    EXPECT_EQ(image.pixel(2, 50), empty.pixel(2, 50));
}

TEST_F(RenderTest, WireframeDrawsEdgesOnly)
{
    scene->addModel(qivgl::makeModel(qivgl::quadData(glm::vec3(0), glm::vec3(30, 0, 0), glm::vec3(0, 30, 0))));
    const SFrame f = qivgl::frameFor(100, 100, glm::vec3(0, 0, 150), Wireframe);
    const QImage image = render(f, false);
    const glm::vec2 corner = qivgl::project(f, glm::vec3(30, 30, 0));
    // Interior (away from the diagonal): nothing.
    EXPECT_EQ(image.pixel(60, 40), qRgba(0, 0, 0, 0));
    // Along the right edge: lit edges in the wireframe colour (grey).
    int edges = 0;
    for (int py = 30; py < 70; ++py) {
        for (int dx = -1; dx <= 1; ++dx) {
            const QRgb p = image.pixel(int(corner.x) + dx, py);
            // Opaque, grey and bright enough counts as an edge. The break keeps a row from
            // counting twice, so 40 rows give at most 40 hits, of which 38 are required.
            if (qAlpha(p) == 255 && std::abs(qRed(p) - qGreen(p)) <= 1 && qRed(p) > 60) {
                ++edges;
                break;
            }
        }
    }
    EXPECT_GE(edges, 38);

    // State a frame leaves behind: filled polygons, depth writes on, no program.
    GLint mode[2] = {0, 0};
    glGetIntegerv(GL_POLYGON_MODE, mode);
    EXPECT_EQ(mode[0], GL_FILL);
    GLboolean depthWrites = GL_FALSE;
    glGetBooleanv(GL_DEPTH_WRITEMASK, &depthWrites);
    EXPECT_TRUE(depthWrites);
    GLint program = -1;
    glGetIntegerv(GL_CURRENT_PROGRAM, &program);
    EXPECT_EQ(program, 0);
    EXPECT_FALSE(glIsEnabled(GL_BLEND));
}

TEST_F(RenderTest, WireframeOverlayIsDepthTestedInShadedModeOnly)
{
    // A small quad in front of a large one: the large quad's edge crosses
    // behind the small one.
    CMaterial* red = material({1, 0, 0}, {0, 0, 0}, {0, 0, 0}, 1.0f);
    scene->addModel(qivgl::makeModel(qivgl::quadData(glm::vec3(0, 0, 20), glm::vec3(15, 0, 0), glm::vec3(0, 15, 0)),
                                     red, "front"));
    scene->addModel(qivgl::makeModel(qivgl::quadData(glm::vec3(10, 0, 0), glm::vec3(0.5f, 0, 0), glm::vec3(0, 40, 0)),
                                     nullptr, "sliver"));
    const SFrame shaded = qivgl::frameFor(100, 100, glm::vec3(0, 0, 150), Shaded | WireframeOverlay);
    SFrame xray = shaded;
    xray.flags = XRay | WireframeOverlay;
    // The sliver's edge runs behind the front quad at x = 10.
    const glm::vec2 at = qivgl::project(shaded, glm::vec3(10, 0, 20));
    // Red covers the sample row with hardly any green, so a grey pixel there can only be a
    // wireframe line. Six rows below the centre the row is clear of the front quad's own diagonal,
    // which passes x = 10 above the centre. The two columns either side allow for the sliver lying
    // 20 deeper and so projecting slightly nearer the middle.
    auto greyAcross = [&](const QImage& image) {
        for (int dx = -2; dx <= 2; ++dx) {
            const QRgb p = image.pixel(int(at.x) + dx, int(at.y) + 6);
            if (std::abs(qRed(p) - qGreen(p)) <= 2 && qGreen(p) > 60)
                return true;
        }
        return false;
    };
    EXPECT_FALSE(greyAcross(render(shaded))); // hidden behind the red quad
    EXPECT_TRUE(greyAcross(render(xray)));    // the X-ray pass left depth testing off
}

TEST_F(RenderTest, NormalsAreDrawnFromRedToYellow)
{
    config->setNormalLength(20.0f);
    CMeshData quad = qivgl::quadData(glm::vec3(0), glm::vec3(20, 0, 0), glm::vec3(0, 20, 0));
    scene->addModel(qivgl::makeModel(quad));
    CMeshData bare = qivgl::quadData(glm::vec3(0, -60, 0), glm::vec3(20, 0, 0), glm::vec3(0, 20, 0));
    bare.normals.clear();
    scene->addModel(qivgl::makeModel(bare, nullptr, "bare"));
    const SFrame f = qivgl::frameFor(120, 120, glm::vec3(150, 0, 60), ShowNormals | Wireframe, glm::vec3(0, -20, 0));
    const QImage image = render(f, false);
    // The normal of vertex (20, 20, 0) ends at (20, 20, 20).
    auto colourNear = [&](glm::vec3 world, auto accept) {
        const glm::vec2 p = qivgl::project(f, world);
        for (int dy = -2; dy <= 2; ++dy)
            for (int dx = -2; dx <= 2; ++dx)
                if (accept(image.pixel(int(p.x) + dx, int(p.y) + dy)))
                    return true;
        return false;
    };
    // Red is high along the whole line and green rises from 0 to full, so green alone tells the
    // ends apart: about 13 at 1 of 20 units and 242 at 19 of 20.
    auto reddish = [](QRgb p) { return qRed(p) > 200 && qGreen(p) < 80 && qBlue(p) < 40; };
    auto yellowish = [](QRgb p) { return qRed(p) > 200 && qGreen(p) > 180 && qBlue(p) < 40; };
    EXPECT_TRUE(colourNear({20, 20, 1}, reddish));
    EXPECT_TRUE(colourNear({20, 20, 19}, yellowish));
    // The mesh without normals gets no lines.
    EXPECT_FALSE(colourNear({20, -40, 10}, yellowish));
}

TEST_F(RenderTest, TableDarkensTheGroundAndHidesOnRequest)
{
    const SFrame f = qivgl::frameFor(120, 120, glm::vec3(0, 300, 1), Shaded);
    const QImage without = render(f);
    config->setShowTable(true);
    const QImage with = render(f);
    // Between the inner rings, off the spokes: the 20 % black disc.
    const glm::vec2 p = qivgl::project(f, glm::vec3(40 * std::cos(0.39f), 0, 40 * std::sin(0.39f)));
    const QRgb a = without.pixel(int(p.x), int(p.y)), b = with.pixel(int(p.x), int(p.y));
    EXPECT_NEAR(qRed(b), 0.8 * qRed(a), 2.0) << std::hex << a << " " << b;
    // On the outer ring: the white lines lighten it.
    const glm::vec2 ring = qivgl::project(f, glm::vec3(0, 0, 80));
    int lighter = 0;
    for (int dy = -1; dy <= 1; ++dy)
        lighter = std::max(lighter, qRed(with.pixel(int(ring.x), int(ring.y) + dy)) -
                                        qRed(without.pixel(int(ring.x), int(ring.y) + dy)));
    EXPECT_GT(lighter, 20);

    // The configuration still asks for the table, so a picture equal to the one without it proves
    // that hiding the node is enough by itself.
    scene->table()->hide();
    EXPECT_EQ(qivgl::differingFraction(render(f), without, 0), 0.0);
}

TEST_F(RenderTest, HiddenModelsAreSkipped)
{
    const SFrame f = qivgl::frameFor(48, 48, glm::vec3(0, 0, 120), Shaded | WireframeOverlay | ShowNormals);
    const QImage empty = render(f);
    CModel* model = qivgl::makeModel(qivgl::cubeData(20));
    scene->addModel(model);
    // Proves first that the visible cube changes more than a fifth of the picture, so the zero
    // difference after hiding is meaningful.
    EXPECT_GT(qivgl::differingFraction(render(f), empty, 2), 0.2);
    model->hide();
    for (RenderingModes flags : {RenderingModes(Shaded | WireframeOverlay | ShowNormals), RenderingModes(XRay),
                                 RenderingModes(Faceted)}) {
        SFrame g = f;
        g.flags = flags;
        // The reference was drawn with f's flags. It serves for the other modes as well, since
        // with nothing to show a frame holds just the background.
        EXPECT_EQ(qivgl::differingFraction(render(g), empty, 0), 0.0) << int(flags);
    }
}

TEST_F(RenderTest, AxisGizmoStaysInItsViewport)
{
    CWorldAxis axis;
    axis.init();
    const SFrame f = qivgl::frameFor(120, 120, glm::vec3(100, 80, 200), Shaded);
    const QImage image = render(f, false, &axis);
    int coloured = 0;
    for (int y = 0; y < 120; ++y) {
        for (int x = 0; x < 120; ++x) {
            const QRgb p = image.pixel(x, y);
            // Neither background nor model is drawn, so any pixel with alpha comes from the gizmo.
            if (qAlpha(p) == 0)
                continue;
            ++coloured;
            // Viewport (5, 5, 40, 40) from the bottom-left corner.
            EXPECT_GE(x, 5);
            EXPECT_LT(x, 45);
            // Converts the image row, counted from the top, to GL's count from the bottom: rows 75
            // to 114 pass.
            EXPECT_GE(119 - y, 5);
            EXPECT_LT(119 - y, 45);
        }
    }
    EXPECT_GT(coloured, 40);
    EXPECT_FALSE(glIsEnabled(GL_LINE_SMOOTH));
}

TEST_F(RenderTest, EveryModeDrawsTheModel)
{
    scene->addModel(qivgl::makeModel(qivgl::sphereData(25, 24, 12)));
    const SFrame base = qivgl::frameFor(64, 64, glm::vec3(30, 40, 120), Shaded);
    const QImage empty = [&] {
        scene->models()[0]->hide();
        QImage image = render(base);
        scene->models()[0]->show();
        return image;
    }();
    for (RenderingModes flags :
         {RenderingModes(Shaded), RenderingModes(Faceted), RenderingModes(XRay), RenderingModes(Wireframe),
          Shaded | WireframeOverlay, Shaded | ShowNormals, Shaded | DisableTextures, Faceted | WireframeOverlay,
          XRay | WireframeOverlay | ShowNormals}) {
        SFrame f = base;
        f.flags = flags;
        EXPECT_GT(qivgl::differingFraction(render(f), empty, 3), 0.05) << int(flags);
    }
}

TEST_F(RenderTest, MultisamplingIsClampedAndSmoothsEdges)
{
    MasterRender r;
    EXPECT_EQ(r.samples(), 0);
    {
        qivgl::MessageCapture messages;
        r.setMultisampling(4); // before any frame: 0 x 0 storage
        EXPECT_TRUE(messages.contains("prepareFrameBuffer  frame buffer is incomplete!\n\tMSAA:  4"));
    }
    const int most = core()->graphics()->maxMultisampling();
    r.setMultisampling(1000);
    EXPECT_EQ(r.samples(), most);

    scene->addModel(qivgl::makeModel(qivgl::quadData(glm::vec3(0), glm::vec3(30, 0, 0), glm::vec3(0, 30, 0))));
    SFrame f = qivgl::frameFor(64, 64, glm::vec3(0, 0, 150), Shaded);
    f.camera.rotate(0.3f, 0.0f); // slanted edges
    qivgl::TargetBuffer target(64, 64);
    // Counts distinct red levels. Averaged edge samples add levels between the quad and the
    // cleared background, while without multisampling the levels come from lighting alone.
    auto greys = [](const QImage& image) {
        QSet<int> levels;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                levels.insert(qRed(image.pixel(x, y)));
        return levels.size();
    };
    r.setMultisampling(4);
    const int smooth = greys(render(r, target, f, false));
    r.setMultisampling(0);
    const int hard = greys(render(r, target, f, false));
    EXPECT_GT(smooth, hard + 3);
}

} // namespace
