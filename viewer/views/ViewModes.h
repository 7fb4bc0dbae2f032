#pragma once

#include <QMetaType>

// The preset a view's camera follows, and the view layouts of the 3D area.
enum CameraMode
{
    Perspective = 0,
    Orthographic = 1,
    Top = 2,
    Front = 3,
    Left = 4,
};

enum LayoutMode
{
    SingleView = 0,
    TwinView = 1,
    QuadView = 2,
};

Q_DECLARE_METATYPE(CameraMode)
Q_DECLARE_METATYPE(LayoutMode)
