#pragma once

#include <QChar>
#include <QList>
#include <QtGlobal>

// What one column of an XYZ row holds.
enum XyzColumnType
{
    Ignore = 0,
    CoordX = 1,
    CoordY = 2,
    CoordZ = 3,
    NormalX = 4,
    NormalY = 5,
    NormalZ = 6,
    Red255 = 7,
    Green255 = 8,
    Blue255 = 9,
    Red1 = 10,
    Green1 = 11,
    Blue1 = 12,
    Grayscale255 = 13,
    Grayscale1 = 14,
};

// The column layout of one XYZ import, as chosen in the options dialog.
struct XyzImportOptions
{
    qint64 skipLines = 0;
    QChar separator = QLatin1Char(' ');
    QList<XyzColumnType> columns;
};
