#pragma once

#include <QString>

class CModel;
class QWidget;

// Re-points a model moved on disk: its location becomes newModelPath and every
// texture map's file a path in the new folder (named after the model when it
// has one diffuse map, with "_diffuse"/"_normal" tags when it also has one
// normal map, and with the "_normal" tag when its only map is one normal map;
// otherwise keeping the old file names), as the mesh export names the maps it
// writes. Changes references only; no file is touched. Main thread.
void UpdateLocationReferences(CModel* model, const QString& newModelPath);

// Device pixel ratio of the screen that shows the widget (the primary screen's
// when it is on none).
double getPixRatio(QWidget* widget);
