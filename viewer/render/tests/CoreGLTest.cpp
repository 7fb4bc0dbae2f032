// The core's OpenGL side: initialize / cleanup cycles, the debug filter, and
// the version floor on drivers that report 3.3 and 3.2 (Mesa's version
// override, in child processes).
#include <gtest/gtest.h>

#include "GLTestSupport.h"

#include <iostream>

#include "core/Config.h"
#include "core/Core.h"
#include "render/Graphics.h"
#include "render/Shaders.h"
#include "scene/Scene.h"
#include "testing/Scenario.h"

namespace {

// Takes the shared core down and up again within one process, and leaves it initialized for the
// tests that follow.
TEST(CoreGL, CleanupAndInitializeAgain)
{
    // cleanup deletes GL objects, which needs the context current.
    ASSERT_TRUE(qivgl::makeCurrent());
    core()->cleanup();
    EXPECT_FALSE(core()->isInitialized());
    EXPECT_EQ(core()->graphics(), nullptr);
    EXPECT_EQ(core()->scene(), nullptr);
    core()->cleanup(); // safe twice

    // The capture must start before the core is rebuilt, because the version line is printed
    // during initialization.
    qivgl::StreamCapture out(std::cout);
    ASSERT_TRUE(qivgl::reinitializeCore());
    EXPECT_TRUE(core()->isInitialized());
    ASSERT_NE(core()->graphics(), nullptr);
    ASSERT_NE(core()->scene(), nullptr);
    EXPECT_NE(out.text().find("OpenGL Version: "), std::string::npos); // info() ran
    EXPECT_EQ(core()->scene()->lights().size(), 1u);
    EXPECT_EQ(qivgl::takeGlError(), GLenum(GL_NO_ERROR));
}

// Checks the debug path from a real GL error to a Qt message, then the filter rules by calling the
// callback directly, so that part does not depend on which messages the driver emits.
TEST(CoreGL, DebugContextFilterForwardsErrorsToQtMessages)
{
    if (core()->graphics()->version() < 430)
        GTEST_SKIP() << "needs OpenGL 4.3";
    ASSERT_TRUE(qivgl::makeCurrent());
    // A failed ASSERT returns from the test at once; the destructor still switches the flag off
    // and rebuilds the core. Declared before `messages`, it is destroyed after it, so the capture
    // has ended by then.
    struct Restore
    {
        ~Restore()
        {
            CConfig::DebugOpenGLContext = false;
            qivgl::reinitializeCore();
        }
    } restore;
    // Set before the core is rebuilt, as the debug context is requested during initialization.
    CConfig::DebugOpenGLContext = true;
    qivgl::MessageCapture messages;
    ASSERT_TRUE(qivgl::reinitializeCore());
    EXPECT_TRUE(messages.contains("Debug OpenGL context requested"));
    ASSERT_TRUE(core()->graphics()->debug()->IsEnabled());

    // An invalid target makes GL report an error; takeGlError then clears the error flag. The
    // message text varies by driver, hence the two accepted spellings below.
    glBindBuffer(0xDEAD, 0);
    qivgl::takeGlError();
    // Counted after the real error, so the comparison below covers only the direct filter calls.
    const size_t afterError = messages.messages().size();
    EXPECT_TRUE(messages.contains("GL_INVALID_ENUM") || messages.contains("invalid")) << afterError;

    // Performance hints and notifications are dropped, everything else logged.
    const Debug::Callback& filter = core()->graphics()->debug()->callback();
    ASSERT_TRUE(filter);
    // Dropped for its type in spite of high severity; the next call is dropped for its severity in
    // spite of being an error.
    filter(Debug::SourceApi, Debug::TypePerformance, 1, Debug::SeverityHigh, 4, "perf");
    filter(Debug::SourceApi, Debug::TypeError, 2, Debug::SeverityNotification, 4, "note");
    EXPECT_EQ(messages.messages().size(), afterError);
    // Low severity alone does not suppress a message.
    filter(Debug::SourceApi, Debug::TypeOther, 3, Debug::SeverityLow, 4, "kept");
    EXPECT_TRUE(messages.contains("kept"));

    // After cleanup the context no longer calls back into the freed wrapper.
    core()->cleanup();
    EXPECT_FALSE(glIsEnabled(GL_DEBUG_OUTPUT));
    // Provokes another error with the wrapper gone; a callback still registered would now run on
    // freed memory.
    glBindBuffer(0xDEAD, 0);
    qivgl::takeGlError();
}

// A child that asks for a core context of the given version and runs the
// core's initialisation; prints what it found.
int initializeWithVersion(int major, int minor)
{
    qivgl::Options options;
    options.major = major;
    options.minor = minor;
    // Leaves the initialization to the explicit call below, whose result is what the scenario
    // reports.
    options.initializeCore = false;
    if (!qivgl::setUpProcess(options))
        return 2;
    // Requested in both scenarios, so that the 3.3 run also shows how a refused debug context is
    // handled.
    CConfig::DebugOpenGLContext = true;
    qivgl::MessageCapture messages;
    const bool ok = core()->initialize();
    std::cout << "initialize=" << ok << " graphics=" << (core()->graphics() != nullptr)
              << " context=" << qivgl::contextVersion() << "\n";
    // Graphics is null after a refused initialization.
    if (core()->graphics())
        std::cout << "version=" << core()->graphics()->version() << "\n";
    std::cout << "programs=" << Shaders::AllShaders.size() << "\n";
    for (const std::string& m : messages.messages())
        std::cout << "message: " << m << "\n";
    core()->cleanup();
    std::cout << "after cleanup initialized=" << core()->isInitialized() << "\n";
    // Zero even when initialize failed: the parent judges that from the printed lines, and a
    // nonzero code means the set-up itself failed.
    return 0;
}

QIV_SCENARIO(InitializeOnGl33)
{
    return initializeWithVersion(3, 3);
}

QIV_SCENARIO(InitializeOnGl32)
{
    return initializeWithVersion(3, 2);
}

// Each GL version is paired with its GLSL version: 3.3 with 330, 3.2 with 150.
const qivtest::EnvList Mesa33 = {{"MESA_GL_VERSION_OVERRIDE", "3.3"}, {"MESA_GLSL_VERSION_OVERRIDE", "330"}};
const qivtest::EnvList Mesa32 = {{"MESA_GL_VERSION_OVERRIDE", "3.2"}, {"MESA_GLSL_VERSION_OVERRIDE", "150"}};

TEST(CoreGL, A33DriverIsEnoughAndHasNoDebugOutput)
{
    const qivtest::ChildResult r = qivtest::runScenario("InitializeOnGl33", Mesa33);
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    // The two version figures are scaled differently: 3.3 is 33 for the context and 330 for
    // Graphics.
    EXPECT_NE(r.out.find("initialize=1 graphics=1 context=33"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("version=330"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("programs=9"), std::string::npos) << r.out << r.err; // GLSL 3.30 suffices
    // Debug output needs 4.3: the request is refused with a line, not a failure.
    EXPECT_NE(r.err.find("Fail to initialize debug context\n"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("after cleanup initialized=0"), std::string::npos);
}

TEST(CoreGL, A32DriverIsRefused)
{
    const qivtest::ChildResult r = qivtest::runScenario("InitializeOnGl32", Mesa32);
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    // Refusal leaves no Graphics object, yet the child still runs cleanup and exits normally.
    EXPECT_NE(r.out.find("initialize=0 graphics=0 context=32"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("message: OpenGL version is less than 3.3"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("after cleanup initialized=0"), std::string::npos);
}

} // namespace
