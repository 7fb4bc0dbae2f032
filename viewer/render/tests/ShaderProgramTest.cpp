// Shader and ShaderProgram: stage order, failure texts, clean-up of failed
// builds, uniform setters and the cached look-ups.
#include <gtest/gtest.h>

#include "GLTestSupport.h"

#include <iostream>

#include "core/Core.h"
#include "render/Graphics.h"

namespace {

// Builds shader programs from small GLSL sources, some of them faulty on purpose, and checks the
// outcome against GL itself or against the text captured from std::cerr. Programs come from the
// shared Graphics object or are constructed directly, and are then linked, bound, set and queried.
// The fixture makes the context current and clears old errors first, then requires that none
// remain. Heap programs need two steps at the end: remove releases the GL objects while the
// context is current, and delete frees the wrapper.
const char* Vertex = R"(#version 330 core
layout(location = 0) in vec4 position;
uniform mat4 Model;
out vec3 colour;
void main() { colour = vec3(1.0); gl_Position = Model * position; }
)";

// Each uniform contributes to the result because a GLSL compiler may drop unused ones, and their
// locations would then be -1.
const char* Fragment = R"(#version 330 core
in vec3 colour;
uniform vec3 Tint;
uniform float Weights[5];
uniform float Scale;
uniform int Count;
uniform uint Mask;
uniform bool Flag;
uniform vec3 Points[2];
out vec4 result;
void main() {
    float w = 0.0;
    for (int i = 0; i < 5; ++i) w += Weights[i];
    result = vec4(colour * Tint * Scale * w + Points[0] + Points[1], float(Count) + float(Mask) + float(Flag));
}
)";

// Takes colour as vec4 where Vertex writes vec3. Each shader compiles alone, so the error appears
// only at link time.
const char* FragmentMismatch = R"(#version 330 core
in vec4 colour;
out vec4 result;
void main() { result = colour; }
)";

// Contains nothing tied to a stage, so it fails to compile in whichever stage it is given to.
const char* Broken = "#version 330 core\nvoid main() { this is not glsl }\n";

const char* Geometry = R"(#version 330 core
layout(points) in;
layout(points, max_vertices = 1) out;
void main() { gl_Position = gl_in[0].gl_Position; EmitVertex(); EndPrimitive(); }
)";

// Live program and shader objects, found by probing the name space: an
// oracle independent of the wrapper's bookkeeping.
int liveObjects()
{
    int live = 0;
    // Asking about an unused id is no GL error, and programs and shaders share one set of names,
    // so an id counts at most once. Ids from 4096 up are not seen.
    for (GLuint id = 1; id < 4096; ++id)
        live += (glIsProgram(id) ? 1 : 0) + (glIsShader(id) ? 1 : 0);
    return live;
}

size_t count(const std::string& text, const std::string& part)
{
    size_t n = 0;
    // The search resumes one character after each match, so overlapping matches count too: "aa"
    // occurs twice in "aaa".
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

class ShaderProgramTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(qivgl::makeCurrent());
        qivgl::takeGlError();
        g = core()->graphics();
    }
    void TearDown() override { EXPECT_EQ(qivgl::takeGlError(), GLenum(GL_NO_ERROR)); }
    Graphics* g = nullptr;
};

TEST_F(ShaderProgramTest, TwoStageProgramHoldsVertexThenFragment)
{
    ShaderProgram* p = g->createShaderProgram("Good", Vertex, Fragment);
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(p->isLinked());
    ASSERT_EQ(p->shaders().size(), 2u);
    EXPECT_EQ(p->shaders()[0]->type(), Shader::Vertex);
    EXPECT_EQ(p->shaders()[1]->type(), Shader::Fragment);
    EXPECT_TRUE(p->shaders()[0]->isCompiled());
    EXPECT_EQ(p->shaders()[1]->name(), "Good");
    EXPECT_TRUE(p->link()); // already linked

    // The ids are saved first because remove empties the shader list, and GL is asked about them
    // afterwards.
    const GLuint program = p->programId();
    const GLuint vertex = p->shaders()[0]->id();
    p->remove();
    EXPECT_FALSE(glIsProgram(program));
    EXPECT_FALSE(glIsShader(vertex));
    EXPECT_TRUE(p->shaders().empty());
    // The same object builds a new program afterwards.
    EXPECT_TRUE(p->create(Vertex, Fragment));
    EXPECT_TRUE(glIsProgram(p->programId()));
    // A second create is refused while a program is held; remove has to come first.
    EXPECT_FALSE(p->create(Vertex, Fragment)); // it already holds one
    p->remove();
    delete p;
}

TEST_F(ShaderProgramTest, FailedBuildsLeaveNothingInGl)
{
    // Other programs may be alive in the shared context, so the test compares with this count and
    // not with zero.
    const int before = liveObjects();
    struct Case
    {
        const char* vertex;
        const char* geometry;
        const char* fragment;
        const char* expected;
    } cases[] = {
        {Vertex, nullptr, Broken, "Fail to compile Bad fragment (pixel) shader:\n"},
        {Vertex, Broken, Fragment, "Fail to compile Bad geometry shader:\n"},
        {Broken, nullptr, Fragment, "Fail to compile Bad vertex shader:\n"},
        {Vertex, nullptr, FragmentMismatch, "Fail to link shader program Bad:\n"},
    };
    for (const Case& c : cases) {
        // A new capture for each case starts empty, so the prefix check below sees only that
        // case's message.
        qivgl::StreamCapture err(std::cerr);
        ShaderProgram* p = g->createShaderProgram("Bad", c.vertex, c.geometry, nullptr, nullptr, c.fragment, nullptr);
        EXPECT_EQ(p, nullptr);
        // rfind with position 0 matches only at the very start, which makes this a starts-with
        // test. What follows the heading is the GL log, whose wording varies by driver.
        EXPECT_EQ(err.text().rfind(c.expected, 0), 0u) << err.text();
        EXPECT_EQ(err.text().back(), '\n');
        // Stages that compiled before the failing one must go as well, such as the good vertex
        // shader in the first case.
        EXPECT_EQ(liveObjects(), before) << c.expected;
    }

    ShaderProgram direct("Direct");
    qivgl::StreamCapture err(std::cerr);
    // Calling create directly shows that a failed build also leaves the wrapper itself empty, with
    // program id 0 and no shaders.
    EXPECT_FALSE(direct.create(Vertex, Broken, nullptr, nullptr, Fragment, nullptr));
    EXPECT_EQ(direct.programId(), 0u);
    EXPECT_TRUE(direct.shaders().empty());
    EXPECT_EQ(liveObjects(), before);
}

TEST_F(ShaderProgramTest, GeometryStageSitsBetweenVertexAndFragment)
{
    ShaderProgram* p = g->createShaderProgram("Three", Vertex, Geometry, nullptr, nullptr, Fragment, nullptr);
    ASSERT_NE(p, nullptr);
    // Null sources add no entry, so the list holds just the three given stages.
    ASSERT_EQ(p->shaders().size(), 3u);
    EXPECT_EQ(p->shaders()[1]->type(), Shader::Geometry);
    p->remove();
    delete p;
}

TEST_F(ShaderProgramTest, StageNames)
{
    // These names appear inside the compile failure messages, as in "Fail to compile Bad fragment
    // (pixel) shader:", so they are compared letter for letter.
    EXPECT_STREQ(Shader::typeName(Shader::Vertex), "vertex");
    EXPECT_STREQ(Shader::typeName(Shader::Fragment), "fragment (pixel)");
    EXPECT_STREQ(Shader::typeName(Shader::Geometry), "geometry");
    EXPECT_STREQ(Shader::typeName(Shader::TessControl), "tesselation control (hull)");
    EXPECT_STREQ(Shader::typeName(Shader::TessEvaluation), "tesselation evalution (domain)");
    EXPECT_STREQ(Shader::typeName(Shader::Compute), "compute");
}

TEST_F(ShaderProgramTest, UniformSettersReachTheProgram)
{
    ShaderProgram* p = g->createShaderProgram("Uniforms", Vertex, Fragment);
    ASSERT_NE(p, nullptr);
    // The setters act on the current program, so it must be bound before the first of them.
    p->bind();
    const GLuint id = p->programId();
    auto floats = [&](const char* name, int n) {
        // Prefilled with -1, which none of the expected values use, so a value GL never wrote
        // stands out. The location is asked of GL directly, past the wrapper's cache.
        std::vector<GLfloat> v(size_t(n), -1.0f);
        glGetUniformfv(id, glGetUniformLocation(id, name), v.data());
        return v;
    };

    const float tint[3] = {0.1f, 0.2f, 0.3f};
    // The same call serves a vec3 and a float array, so the number 3 here means components, while
    // 5 below means elements. A mismatch with the declared type would raise a GL error that
    // TearDown reports.
    p->setUniformArrayf("Tint", 3, tint); // one 3-vector
    EXPECT_EQ(floats("Tint", 3), (std::vector<float>{0.1f, 0.2f, 0.3f}));

    const float weights[5] = {1, 2, 3, 4, 5};
    p->setUniformArrayf("Weights", 5, weights); // an array of five
    EXPECT_EQ(floats("Weights[4]", 1)[0], 5.0f);
    EXPECT_EQ(floats("Weights[0]", 1)[0], 1.0f);

    const float one = 2.5f;
    p->setUniformArrayf("Scale", 1, &one); // one float through the array call
    EXPECT_EQ(floats("Scale", 1)[0], 2.5f);
    p->setUniformValue("Scale", 0.75f);
    EXPECT_EQ(floats("Scale", 1)[0], 0.75f);

    p->setUniformValue("Count", 7);
    // The u suffix selects the unsigned setter; GL rejects a signed integer for a uint uniform.
    p->setUniformValue("Mask", 9u);
    p->setUniformValue("Flag", true);
    GLint i = 0;
    glGetUniformiv(id, glGetUniformLocation(id, "Count"), &i);
    EXPECT_EQ(i, 7);
    GLuint u = 0;
    glGetUniformuiv(id, glGetUniformLocation(id, "Mask"), &u);
    EXPECT_EQ(u, 9u);
    glGetUniformiv(id, glGetUniformLocation(id, "Flag"), &i);
    EXPECT_EQ(i, 1);

    const float points[6] = {1, 2, 3, 4, 5, 6};
    // Here the count is in vectors, not floats: 2 vectors use 6 floats, and Points[1] starts at
    // index 3.
    p->setUniformArray3f("Points", 2, points);
    EXPECT_EQ(floats("Points[1]", 3), (std::vector<float>{4, 5, 6}));

    float model[16] = {};
    for (int k = 0; k < 16; ++k)
        model[k] = float(k);
    p->setUniformMatrix("Model", model);
    // Index 13 is column 3, row 1. Had the matrix been transposed on the way, 7 would be found
    // here.
    EXPECT_EQ(floats("Model", 16)[13], 13.0f); // column-major, untransposed

    EXPECT_GE(p->uniformLocation("Tint"), 0);
    EXPECT_GE(p->attributeLocation("position"), 0);
    p->unbind();
    p->remove();
    delete p;
}

TEST_F(ShaderProgramTest, MissingNamesAreReportedOncePerProgramAndName)
{
    ShaderProgram* p = g->createShaderProgram("Lookup", Vertex, Fragment);
    ShaderProgram* q = g->createShaderProgram("Other", Vertex, Fragment);
    ASSERT_NE(p, nullptr);
    ASSERT_NE(q, nullptr);
    p->bind();
    qivgl::StreamCapture err(std::cerr);
    // Each pass looks up "Missing" twice, once through the setter and once directly, so six
    // look-ups must give a single message.
    for (int frame = 0; frame < 3; ++frame) {
        p->setUniformValue("Missing", 1.0f);
        p->setUniformValue("AlsoMissing", 1);
        EXPECT_EQ(p->uniformLocation("Missing"), -1);
        EXPECT_EQ(p->attributeLocation("nowhere"), -1);
    }
    // The second program must report the same name itself, which shows that the record of missing
    // names is kept per program.
    q->bind();
    q->setUniformValue("Missing", 1.0f);
    const std::string text = err.text();
    EXPECT_EQ(count(text, "Lookup can not find uniform location Missing\n"), 1u) << text;
    EXPECT_EQ(count(text, "Lookup can not find uniform location AlsoMissing\n"), 1u);
    EXPECT_EQ(count(text, "Lookup can not find attribute location nowhere\n"), 1u);
    EXPECT_EQ(count(text, "Other can not find uniform location Missing\n"), 1u);
    // GL ignores a uniform set at location -1, so missing names must leave no error behind.
    EXPECT_EQ(qivgl::takeGlError(), GLenum(GL_NO_ERROR));

    // A relink forgets the cache, so a program rebuilt later reports afresh.
    p->remove();
    ASSERT_TRUE(p->create(Vertex, Fragment));
    // Cleared after the rebuild, so the count below covers only messages from the new program.
    err.clear();
    p->bind();
    p->setUniformValue("Missing", 1.0f);
    EXPECT_EQ(count(err.text(), "can not find uniform location Missing"), 1u);
    p->unbind();
    p->remove();
    q->remove();
    delete p;
    delete q;
}

TEST_F(ShaderProgramTest, LookupBeforeLinkIsRefused)
{
    // Given a name alone, the call returns a program with no stages that is not yet linked.
    ShaderProgram* p = g->createShaderProgram("Unlinked");
    ASSERT_NE(p, nullptr);
    qivgl::StreamCapture err(std::cerr);
    EXPECT_EQ(p->uniformLocation("Model"), -1);
    EXPECT_EQ(p->attributeLocation("position"), -1);
    // The whole text is compared, so each refused look-up must print exactly one line, naming the
    // method that was called.
    EXPECT_EQ(err.text(), "uniformLocation shader program Unlinked is not linked!\n"
                          "attributeLocation shader program Unlinked is not linked!\n");
    p->remove();
    delete p;
}

TEST_F(ShaderProgramTest, StagesAddedByHandAreKeptByTheCaller)
{
    ShaderProgram* p = g->createShaderProgram("Manual");
    Shader* v = g->createShader("Manual", Shader::Vertex);
    Shader* f = g->createShader("Manual", Shader::Fragment);
    ASSERT_TRUE(v && f && p);
    ASSERT_TRUE(v->compile(Vertex));
    ASSERT_TRUE(f->compile(Fragment));
    p->addShader(v);
    p->addShader(f);
    EXPECT_TRUE(p->link());
    p->detachShader(v);
    // Detaching a stage makes the earlier link result void, so the program no longer counts as
    // linked.
    EXPECT_FALSE(p->isLinked());
    p->detachShader(f);
    p->remove();
    EXPECT_TRUE(glIsShader(v->id())); // not the program's to delete
    // The caller made these shaders, so it must release the GL object and then the wrapper for
    // each.
    v->remove();
    f->remove();
    delete v;
    delete f;
    delete p;
}

} // namespace
