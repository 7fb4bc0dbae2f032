#pragma once

#include <QFlags>

#include "scene/Camera.h"

// What a view draws: exactly one shading mode (the first four) plus options.
enum RenderingMode
{
    Shaded = 0x1,
    XRay = 0x2,
    Wireframe = 0x4,
    Faceted = 0x8,
    ShowNormals = 0x400,
    WireframeOverlay = 0x800,
    DisableTextures = 0x1000,
};
Q_DECLARE_FLAGS(RenderingModes, RenderingMode)
Q_DECLARE_OPERATORS_FOR_FLAGS(RenderingModes)

// Everything a render pass needs to know about one view: its camera, its
// rectangle in the view host's drawable (device pixels, y from the bottom)
// and its flags. Copied by value.
struct SFrame
{
    CCamera camera;
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    RenderingModes flags = Shaded;
};
