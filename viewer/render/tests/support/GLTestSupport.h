#pragma once

// GL test support shared by the render, scene and views tests: one process-wide
// set-up with a temporary per-user data root, a QApplication, the core (with
// the standard streams and Qt messages handed back to the test process), and
// an off-screen OpenGL context that is current on the main thread.

#include <GL/glew.h>

#include <QImage>
#include <QString>
#include <QtGlobal>

#include <sstream>
#include <string>
#include <vector>

#include "testing/StreamCapture.h"

class QOpenGLContext;
class QOffscreenSurface;

namespace qivgl {

struct Options
{
    int major = 4;
    int minor = 5;
    // Run CCore::initialize with the off-screen context (GL tests of the
    // wrapper and scene); the view tests let the widget do it.
    bool initializeCore = true;
    // Create the off-screen context at all.
    bool offscreenContext = true;
};

// Registers the global set-up; call from a static initialiser of the binary.
void registerEnvironment(const Options& options);

// The set-up done by the environment, for scenarios that run in a child:
// returns false (with a message on stderr) when anything fails.
bool setUpProcess(const Options& options);

// CCore::cleanup, then CCore::initialize with the off-screen context, and the
// make-current functions installed again. False when initialize fails.
bool reinitializeCore();

QOpenGLContext* context();
QOffscreenSurface* surface();
bool makeCurrent();
// GL version of the current context as major*10 + minor.
int contextVersion();
// Drains the GL error queue; returns the first error (GL_NO_ERROR when none).
GLenum takeGlError();

using qivtest::StreamCapture;

// Collects Qt messages (qDebug, qWarning, ...) while it lives.
class MessageCapture
{
public:
    MessageCapture();
    ~MessageCapture();
    MessageCapture(const MessageCapture&) = delete;
    MessageCapture& operator=(const MessageCapture&) = delete;
    const std::vector<std::string>& messages() const;
    bool contains(const std::string& part) const;
};

// Reads the colour buffer of the frame buffer bound for reading, bottom row
// first as GL delivers it, into an RGBA8888 image with row 0 at the top.
QImage readPixels(int x, int y, int width, int height);

// Compares two images channel by channel: fraction of pixels whose largest
// channel difference exceeds `tolerance`.
double differingFraction(const QImage& a, const QImage& b, int tolerance);

} // namespace qivgl
