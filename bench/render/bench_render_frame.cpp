// Frame time of MasterRender at 1280 x 720 for a mesh of one million
// triangles, in every rendering mode and with ambient occlusion, plus a
// million-point cloud. The "floor" case draws the same mesh once with the
// one-colour program into the same multisampled frame: the cost of the
// rasteriser alone, against which each mode's ratio is printed.
#include "render/GLHeaders.h"

#include <QApplication>
#include <QSurfaceFormat>

#include <benchmark/benchmark.h>

#include <glm/gtc/type_ptr.hpp>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <map>
#include <memory>
#include <string>

#include <algorithm>

#include "core/Config.h"
#include "core/Core.h"
#include "testing/CoreStreams.h"
#include "render/Graphics.h"
#include "render/MasterRender.h"
#include "render/Shaders.h"
#include "render/VertexLayout.h"
#include "scene/Decorations.h"
#include "scene/Mesh.h"
#include "scene/Model.h"
#include "scene/Node.h"
#include "scene/Scene.h"
#include "testing/TempHome.h"

namespace {

// Width and Height size both the offscreen target and the frame itself, so the blit at the end of
// a frame copies pixel for pixel. Change them together with nothing else: the aspect ratio,
// storage and printout all derive from these two.
constexpr int Width = 1280;
constexpr int Height = 720;

// Everything the cases share, built once by setUp and then only read. The raw pointers are not
// deleted here; they have to stay valid, with the context current, until the last benchmark has
// run.
struct Stage
{
    std::unique_ptr<qivtest::TempHome> home;
    QOpenGLContext* context = nullptr;
    QOffscreenSurface* surface = nullptr;
    CViewBackground* background = nullptr;
    CWorldAxis* axis = nullptr;
    FrameBuffer* target = nullptr;
    std::shared_ptr<RenderBuffer> targetColour;
    CModel* mesh = nullptr;
    CModel* cloud = nullptr;
    CScene* meshScene = nullptr;
    CScene* cloudScene = nullptr;
    // Item counts taken from the generated data. They feed the throughput figures and the header
    // line, so they follow along if the mesh or cloud size changes.
    size_t meshTriangles = 0;
    size_t cloudPoints = 0;
};

Stage g;
// Mean milliseconds by case name, without the "MasterRender/" prefix. The benchmark library may
// call a case several times while it settles the iteration count; each call overwrites the entry,
// so the last one is what the table shows.
std::map<std::string, double> g_msPerFrame;

// A sphere of slices x stacks quads: 2 * slices * stacks triangles.
CMeshData sphere(int slices, int stacks, float radius)
{
    CMeshData d;
    // One extra column and row: the seam is stored twice, because its vertices need texture
    // coordinate 0 on one side and 1 on the other. 1000 x 500 quads give 1001 * 501 = 501,501
    // vertices.
    d.positions.reserve(size_t(slices + 1) * size_t(stacks + 1));
    for (int j = 0; j <= stacks; ++j) {
        // phi runs from the +y pole to the -y pole. A whole row of vertices falls together at each
        // pole, so one triangle of every quad there has no area, yet it still counts towards the
        // million.
        const double phi = M_PI * j / stacks;
        for (int i = 0; i <= slices; ++i) {
            const double theta = 2 * M_PI * i / slices;
            // A little relief so the occlusion and the lighting have work to do.
            const double r = radius * (1.0 + 0.03 * std::sin(7 * theta) * std::sin(5 * phi));
            // The unit normal of the plain sphere, not of the relief; it also serves as the
            // direction along which the vertex is pushed out.
            const glm::vec3 n(float(std::sin(phi) * std::cos(theta)), float(std::cos(phi)),
                              float(std::sin(phi) * std::sin(theta)));
            d.positions.push_back(float(r) * n);
            d.normals.push_back(n);
            d.texCoords.emplace_back(float(i) / slices, float(j) / stacks, 0.0f);
        }
    }
    for (int j = 0; j < stacks; ++j) {
        for (int i = 0; i < slices; ++i) {
            // Corners of one quad: a and b lie in row j, c and e below them in row j + 1, a row
            // being slices + 1 vertices long. With 1000 slices, j = 1 and i = 2 give a = 1003, b =
            // 1004, c = 2004, e = 2005.
            const uint32_t a = uint32_t(j * (slices + 1) + i), b = a + 1, c = a + uint32_t(slices + 1), e = c + 1;
            // Both triangles share the edge between b and c and wind the same way round; swapping
            // two corners in one of them would turn its face against its neighbour.
            d.indices.insert(d.indices.end(), {a, c, b, b, c, e});
        }
    }
    d.vertexCount = d.positions.size();
    d.indexCount = d.indices.size();
    return d;
}

CMeshData cloud(size_t count, float radius)
{
    CMeshData d;
    // A point cloud carries neither indices nor normals, so the primitive has to be set explicitly
    // and only vertexCount is filled in below.
    d.primitive = Graphics::Points;
    d.positions.reserve(count);
    for (size_t k = 0; k < count; ++k) {
        // A Fibonacci sphere: even coverage without a generator.
        const double y = 1.0 - 2.0 * (double(k) + 0.5) / double(count);
        // Radius of the horizontal circle at height y. The half step in y keeps it strictly
        // between -1 and 1, so the root is never taken of a negative number: for a million points
        // the first y is 0.999999.
        const double r = std::sqrt(1.0 - y * y);
        // Each point turns about 137.5 degrees from the one before while y sinks by 2 / count,
        // which winds the points into a spiral instead of stacking them in columns.
        const double theta = double(k) * 2.399963229728653;
        d.positions.emplace_back(float(radius * r * std::cos(theta)), float(radius * y),
                                 float(radius * r * std::sin(theta)));
        d.colors.emplace_back(0.9f, 0.7f, 0.5f, 1.0f);
    }
    d.vertexCount = count;
    return d;
}

CModel* modelOf(const CMeshData& data, const char* name)
{
    auto* model = new CModel(name);
    model->rootNode()->addMesh(CMesh::fromMeshData(data));
    BoundingSphere s;
    // Has to enclose both models: the relief lifts the mesh to at most 100 * 1.03 = 103, and the
    // cloud stays at 100.
    s.radius = 105.0f;
    model->setBoundingSphere(s);
    return model;
}

bool setUp()
{
    // Has to be in the environment before the GL driver is loaded, hence ahead of the application
    // and the context.
    qputenv("LIBGL_ALWAYS_SOFTWARE", "1");
    g.home = std::make_unique<qivtest::TempHome>();
    // QApplication keeps references to argc and argv for its whole life, so they are static rather
    // than locals of this function.
    static int argc = 1;
    static char arg0[] = "bench_render_frame";
    static char* argv[] = {arg0, nullptr};
    QSurfaceFormat format;
    format.setProfile(QSurfaceFormat::CoreProfile);
    format.setVersion(4, 5);
    QSurfaceFormat::setDefaultFormat(format);
    new QApplication(argc, argv);
    qivtest::createCoreKeepingStreams([] { CCore::create(); });

    g.context = new QOpenGLContext();
    g.context->setFormat(format);
    g.surface = new QOffscreenSurface();
    if (!g.context->create())
        return false;
    // Uses the format the context really got, which can differ from the one requested; a surface
    // with an incompatible format could not be made current.
    g.surface->setFormat(g.context->format());
    g.surface->create();
    // The order matters: the core is initialised only once the context is current, and everything
    // created below relies on both.
    if (!g.context->makeCurrent(g.surface) || !core()->initialize())
        return false;

    Graphics* gr = core()->graphics();
    g.targetColour = gr->createRenderBuffer();
    g.targetColour->bind();
    g.targetColour->setStorage(RenderBuffer::RGBA, Width, Height, 0);
    g.targetColour->unbind();
    g.target = gr->createFrameBuffer();
    g.target->bind();
    // Only colour is attached. The target just receives finished frames through blitTo, and depth
    // testing happens in the frame MasterRender binds.
    g.target->attachRenderbuffer(FrameBuffer::ColorAttachment0, g.targetColour);
    g.target->unbind();
    g.background = new CViewBackground();
    g.background->init();
    g.axis = new CWorldAxis();
    g.axis->init();

    const CMeshData mesh = sphere(1000, 500, 100.0f);
    // 1000 * 500 quads with six indices each make 3,000,000 indices, hence 1,000,000 triangles.
    g.meshTriangles = mesh.indexCount / 3;
    g.mesh = modelOf(mesh, "million");
    const CMeshData points = cloud(1000000, 100.0f);
    g.cloudPoints = points.vertexCount;
    g.cloud = modelOf(points, "cloud");
    // One scene per model, each with its own table, light and defaults.
    g.meshScene = new CScene();
    g.cloudScene = new CScene();
    if (!g.meshScene->init() || !g.cloudScene->init())
        return false;
    g.meshScene->addModel(g.mesh);
    g.cloudScene->addModel(g.cloud);
    return true;
}

SFrame frame(RenderingModes flags)
{
    SFrame f;
    // The same view for every case, so that times differ by mode alone. The two points are about
    // 323 apart, well beyond the models' radius of 105.
    f.camera = CCamera(glm::vec3(0), glm::vec3(0, 120, 300));
    // The casts matter: in integers 1280 / 720 would be 1 instead of 1.78.
    f.camera.setAspectRatio(float(Width) / float(Height));
    f.width = Width;
    f.height = Height;
    f.flags = flags;
    return f;
}

// One view's frame as the view host draws it, finished on the GPU.
void drawFrame(MasterRender& render, const SFrame& f, CScene* scene)
{
    render.bind(f);
    render.DrawBackground(g.background);
    render.DrawScene(f, scene);
    // The axis gets a small viewport in the corner, so it has to follow the scene, which needs the
    // full frame. The blit is given its own size.
    core()->graphics()->setViewport(5, 5, 100, 100);
    render.DrawAxis(f, g.axis);
    render.blitTo(g.target, 0, 0, f.width, f.height);
    render.unbind();
    // Blocks until the GPU work is done. Without it the clock in run would mostly measure how fast
    // commands are queued.
    glFinish();
}

// Times frames by hand as well, for the summary table printed at the end.
template <typename Draw>
void run(benchmark::State& state, const std::string& name, double items, Draw draw)
{
    draw(); // first frame: allocation and shader variants
    double total = 0.0;
    int64_t frames = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        draw();
        total += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        ++frames;
    }
    const double ms = frames ? total / double(frames) : 0.0;
    state.counters["ms/frame"] = ms;
    // Items per millisecond are thousands per second, so 1e-3 turns them into millions: 1,000,000
    // triangles in 20 ms give 50.
    state.counters["Mitems/s"] = ms > 0 ? items / ms * 1e-3 : 0.0;
    g_msPerFrame[name] = ms;
}

void BM_Mode(benchmark::State& state, RenderingModes flags, bool ssao, bool points, const std::string& name)
{
    // The configuration is shared by all cases, so each sets what it depends on instead of
    // inheriting it from the case before.
    core()->config()->setSsao(ssao);
    core()->config()->setShowTable(true);
    MasterRender render;
    const SFrame f = frame(flags);
    CScene* scene = points ? g.cloudScene : g.meshScene;
    run(state, name, double(points ? g.cloudPoints : g.meshTriangles), [&] { drawFrame(render, f, scene); });
}

void BM_Floor(benchmark::State& state)
{
    core()->config()->setSsao(false);
    MasterRender render;
    const SFrame f = frame(Shaded);
    ShaderProgram* program = Shaders::UniformColor;
    // modelOf gives the root node exactly one mesh, so the first entry is the whole million
    // triangles.
    const VertexLayout* layout = g.mesh->rootNode()->meshes()[0]->vertexLayout();
    run(state, "floor", double(g.meshTriangles), [&] {
        // The same bind, blit and finish as drawFrame, so the ratio compares what is drawn between
        // them and not the cost of the frame around it.
        render.bind(f);
        core()->graphics()->setClearColor(0, 0, 0, 1);
        core()->graphics()->clear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
        core()->graphics()->depthTest()->Enable();
        program->bind();
        Helpers::SetMatrices(program, f.camera.viewMatrix(), f.camera.projectionMatrix());
        const glm::mat4 identity(1.0f);
        program->setUniformMatrix("Model", glm::value_ptr(identity));
        core()->graphics()->draw(layout);
        program->unbind();
        render.blitTo(g.target, 0, 0, f.width, f.height);
        render.unbind();
        glFinish();
    });
}

} // namespace

int main(int argc, char** argv)
{
    if (!setUp()) {
        std::fprintf(stderr, "no OpenGL 4.5 core context or core initialisation failed\n");
        return 1;
    }
    std::printf("Renderer: %s | %d x %d, %d samples | mesh %zu triangles, cloud %zu points\n",
                reinterpret_cast<const char*>(glGetString(GL_RENDERER)), Width, Height,
                std::min(core()->config()->multisampling(), core()->graphics()->maxMultisampling()),
                g.meshTriangles, g.cloudPoints);

    // Real time, because a software renderer works on threads of its own that the CPU time of the
    // calling thread would miss.
    benchmark::RegisterBenchmark("floor/UniformColor", BM_Floor)->UseRealTime()->Unit(benchmark::kMillisecond);
    // The name is both the end of the benchmark's name and the key in g_msPerFrame. A cloud case
    // must begin with "Points", since the summary picks the item count by that prefix.
    struct Case
    {
        const char* name;
        RenderingModes flags;
        bool ssao;
        bool points;
    } cases[] = {
        {"Shaded", Shaded, false, false},
        {"Shaded+SSAO", Shaded, true, false},
        {"Faceted", Faceted, false, false},
        {"Faceted+SSAO", Faceted, true, false},
        {"XRay", XRay, false, false},
        {"Wireframe", Wireframe, false, false},
        {"Shaded+WireframeOverlay", Shaded | WireframeOverlay, false, false},
        {"Shaded+ShowNormals", Shaded | ShowNormals, false, false},
        {"Shaded+DisableTextures", Shaded | DisableTextures, false, false},
        {"Points(1M)", Shaded, false, true},
        {"Points(1M)+SSAO", Shaded, true, true},
    };
    for (const Case& c : cases) {
        // The case is captured by value because the lambda runs later, from
        // RunSpecifiedBenchmarks.
        benchmark::RegisterBenchmark((std::string("MasterRender/") + c.name).c_str(),
                                     [c](benchmark::State& s) { BM_Mode(s, c.flags, c.ssao, c.points, c.name); })
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    // A benchmark filter on the command line can leave the floor out. The count check keeps the
    // lookup from inserting an empty row, and the ratio column then prints 0.
    const double floor = g_msPerFrame.count("floor") ? g_msPerFrame["floor"] : 0.0;
    std::printf("\n%-28s %12s %14s %14s\n", "case", "ms/frame", "Mitems/s", "x floor");
    for (const auto& [name, ms] : g_msPerFrame) {
        const bool points = name.rfind("Points", 0) == 0;
        const double items = double(points ? g.cloudPoints : g.meshTriangles);
        std::printf("%-28s %12.1f %14.2f %14.2f\n", name.c_str(), ms, ms > 0 ? items / ms * 1e-3 : 0.0,
                    floor > 0 ? ms / floor : 0.0);
    }
    std::printf("(items: triangles, or points for the cloud; floor: the mesh drawn once in one colour)\n");
    return 0;
}
