/*
 * Holds two free helpers with no shared state. One rewrites the file references of a model and its
 * materials in memory, in two passes over the materials: the first counts maps, the second derives
 * each new path from those counts. The other looks up the scale between widget coordinates and
 * device pixels.
 */
#include "views/ViewUtils.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

#include <memory>

#include "scene/Material.h"
#include "scene/Model.h"

void UpdateLocationReferences(CModel* model, const QString& newModelPath)
{
    if (!model)
        return;
    model->setLocation(std::make_shared<QFile>(newModelPath));

    // Totals over the whole model must be known before any map is renamed: with two diffuse maps,
    // naming both after the model would give them the same path.
    int diffuse = 0, normal = 0;
    for (const CMaterial* material : model->materials()) {
        if (!material)
            continue;
        diffuse += material->hasDiffuseMap() ? 1 : 0;
        normal += material->hasNormalMap() ? 1 : 0;
    }
    const QFileInfo target(newModelPath);
    const QDir folder(target.absolutePath());
    const QString base = target.completeBaseName();
    // As the export names the maps it copies: a normal map alone is tagged as beside a diffuse map.
    const bool named = (diffuse == 1 && (normal == 0 || normal == 1)) || (diffuse == 0 && normal == 1);
    // For scan.obj with png maps: one diffuse map gives scan.png, one of each gives
    // scan_diffuse.png and scan_normal.png, and two diffuse maps keep their old names.
    const bool tagged = normal == 1 && diffuse <= 1;

    for (CMaterial* material : model->materials()) {
        if (!material)
            continue;
        for (auto it = material->maps.begin(); it != material->maps.end(); ++it) {
            STextureMap& map = it.value();
            // A map without a file has nothing to re-point.
            if (!map.file)
                continue;
            const QFileInfo old(map.file->fileName());
            QString name = old.fileName();
            if (named) {
                QString tag;
                if (tagged)
                    tag = it.key() == TextureUnit::Normal    ? QStringLiteral("_normal")
                          : it.key() == TextureUnit::Diffuse ? QStringLiteral("_diffuse")
                                                             : QString();
                name = base + tag + QLatin1Char('.') + old.suffix();
            }
            map.file = std::make_shared<QFile>(folder.absoluteFilePath(name));
        }
    }
}

double getPixRatio(QWidget* widget)
{
    const QList<QScreen*> screens = QGuiApplication::screens();
    QScreen* screen = widget ? widget->screen() : nullptr;
    // No screen gives -1, which leads to the primary screen below, and to 1.0 when there is none.
    const int n = screen ? screens.indexOf(screen) : -1;
    if (n >= 0 && n < screens.size())
        return screens[n]->devicePixelRatio();
    QScreen* primary = QGuiApplication::primaryScreen();
    return primary ? primary->devicePixelRatio() : 1.0;
}
