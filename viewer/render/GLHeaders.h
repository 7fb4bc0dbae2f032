#pragma once

// GLEW must come before any OpenGL header. Qt's context header warns when it
// sees GLEW because Qt's own function tables cannot be mixed with GLEW's; the
// viewer never uses those tables (all GL calls go through GLEW), so the guard
// is hidden while Qt's headers are read. GLEW's own guards keep gl.h and
// glext.h from being read a second time.
#include <GL/glew.h>

#undef __GLEW_H__
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLWidget>
#define __GLEW_H__
