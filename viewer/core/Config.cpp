/*
 * Holds the viewer's settings in memory and moves them to and from an XML file. The constructor
 * loads the file through a streaming parser that updates fields as elements arrive, and falls back
 * to built-in "Open With" entries when the file gives no such list. Setters that have a signal
 * store the value first and then emit, so a slot reading the getter sees the new value. Saving
 * writes a fixed set of elements whose names must match those the loader looks for.
 */
#include "core/Config.h"

#include <QFile>
#include <QSaveFile>
#include <QVariant>
#include <QXmlStreamReader>
#include <QXmlStreamWriter>

#include <algorithm>
#include <cmath>

// Static, so load() on one object replaces the value that every CConfig sees and saves.
bool CConfig::DebugOpenGLContext = false;
const float CConfig::BackgroundOuterColor[3] = {0.2f, 0.2f, 0.2f};
const float CConfig::BackgroundInnerColor[3] = {0.32549f, 0.36862f, 0.4f};
const float CConfig::XRayColor[4] = {0.0f, 0.3f, 1.0f, 0.1f};

namespace {

// Qt's text-to-bool rule: false for "", "0" and "false" (any case), else true.
bool toBool(const QString& text)
{
    return QVariant(text).toBool();
}

QString boolText(bool value)
{
    // Written capitalised; toBool() ignores case, so "False" reads back as false.
    return value ? QStringLiteral("True") : QStringLiteral("False");
}

// Where a Simplify3D installation would be found. No lookup is made on this
// platform, so the default list holds the MeshLab entry alone.
QString findSimplify3D()
{
    return QString();
}

} // namespace

CConfig::CConfig(const QString& path, QObject* parent)
    : QObject(parent)
    , m_path(path)
{
    // Only a failed open gets here; load() adds the defaults itself when an opened file has no
    // "OpenWith" element, so they are not added twice. Signals emitted during this call reach
    // nobody, as nothing can be connected yet.
    if (!load(path))
        loadDefaultOpenWith();
}

bool CConfig::lengthsEqual(float a, float b)
{
    // For 1.0 and 1.000005 the scaled difference is about 0.5, below 1, so they are equal; for 1.0
    // and 1.001 it is about 100, so they differ. Zero equals only zero, because the smaller
    // magnitude is then 0.
    return std::fabs(a - b) * 100000.0f <= std::min(std::fabs(a), std::fabs(b));
}

void CConfig::loadDefaultOpenWith()
{
    OpenWithApp meshlab;
    meshlab.title = QStringLiteral("MeshLab");
    // Translated once, here; save() then stores this text, so a later change of language does not
    // alter a saved entry.
    meshlab.description = tr("Open current model with MeshLab");
    meshlab.command = QStringLiteral("meshlab");
    meshlab.params = QStringLiteral("\"%{FilePath}\"");
    meshlab.toolbar = true;
    m_openWith.append(meshlab);

    const QString simplify3D = findSimplify3D();
    if (!simplify3D.isEmpty()) {
        OpenWithApp app;
        app.title = QStringLiteral("Simplify3D");
        app.description = tr("Open current model with Simplify3D");
        app.command = simplify3D;
        app.params = QStringLiteral("\"%{FilePath}\"");
        app.toolbar = true;
        m_openWith.append(app);
    }
}

bool CConfig::load(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return false;

    QXmlStreamReader xml(&file);
    bool sawOpenWith = false;

    // Text of the current element; empty when reading it failed (the caller
    // then checks hasError and stops).
    auto text = [&xml]() { return xml.readElementText(); };

    while (!xml.atEnd()) {
        xml.readNext();
        if (xml.hasError())
            break;
        if (!xml.isStartElement())
            continue;
        // Refers to the reader's own buffer, so it must not be used after the next read. The
        // branches below therefore finish comparing names before they call text().
        const QStringRef name = xml.name();
        if (name == QLatin1String("config"))
            continue;

        if (name == QLatin1String("Multisampling")) {
            const QString value = text();
            if (xml.hasError())
                break;
            bool ok = false;
            // "16" becomes 8 and "-2" becomes 0. Text that is no number also converts to 0, but
            // clears ok, so the current value stays.
            const int samples = std::clamp(value.toInt(&ok, 10), 0, MaxMultisampling);
            if (ok && samples != m_multisampling) {
                m_multisampling = samples;
                emit multisamplingChanged(samples);
            }
        } else if (name == QLatin1String("SSAO") || name == QLatin1String("GammaCorrection")) {
            const bool isSsao = name == QLatin1String("SSAO");
            const QString value = text();
            if (xml.hasError())
                break;
            const bool enabled = toBool(value);
            if (isSsao && enabled != m_ssao) {
                m_ssao = enabled;
                emit ssaoChanged(enabled);
            } else if (!isSsao && enabled != m_gammaCorrection) {
                m_gammaCorrection = enabled;
                emit gammaCorrectionChanged(enabled);
            }
        } else if (name == QLatin1String("DebugContext") || name == QLatin1String("ShowOpenWithToolbar") ||
                   name == QLatin1String("ShowMainToolbar") || name == QLatin1String("DisableP3DWarning")) {
            bool* target = name == QLatin1String("DebugContext")          ? &DebugOpenGLContext
                           : name == QLatin1String("ShowOpenWithToolbar") ? &m_showOpenWithToolBar
                           : name == QLatin1String("ShowMainToolbar")     ? &m_showMainToolbar
                                                                          : &m_disableP3DWarning;
            const QString value = text();
            if (xml.hasError())
                break;
            *target = toBool(value);
        } else if (name == QLatin1String("OpenWith")) {
            sawOpenWith = true;
            // The file's list replaces the current one. An "OpenWith" element without items leaves
            // the list empty and, through sawOpenWith, keeps the defaults away, so a list the user
            // emptied stays empty.
            m_openWith.clear();
            while (xml.readNextStartElement()) {
                if (xml.name() != QLatin1String("Item")) {
                    // Consumes the whole unknown element; otherwise its end tag would be taken for
                    // the end of the list and the loop would stop early.
                    xml.skipCurrentElement();
                    continue;
                }
                OpenWithApp app;
                while (xml.readNextStartElement()) {
                    const QStringRef field = xml.name();
                    if (field == QLatin1String("Title"))
                        app.title = text();
                    else if (field == QLatin1String("Description"))
                        app.description = text();
                    else if (field == QLatin1String("Command"))
                        app.command = text();
                    else if (field == QLatin1String("Params"))
                        app.params = text();
                    else if (field == QLatin1String("Toolbar"))
                        app.toolbar = toBool(text());
                    else
                        xml.skipCurrentElement();
                }
                // Drops the half-read entry but keeps those completed before it. This leaves only
                // the inner loop; the check after it ends the parse.
                if (xml.hasError())
                    break;
                m_openWith.append(app);
            }
            if (xml.hasError())
                break;
        }
        // Elements of other names are passed over; their children are examined in turn.
    }

    // Also reached after a parse error, so a file broken before its "OpenWith" element still gets
    // the built-in entries.
    if (!sawOpenWith)
        loadDefaultOpenWith();
    return true;
}

bool CConfig::save()
{
    return save(m_path);
}

bool CConfig::save(const QString& path)
{
    // Written beside the target and renamed over it, so a failed save leaves the old file.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Text))
        return false;

    QXmlStreamWriter xml(&file);
    xml.setAutoFormatting(true);
    xml.writeStartDocument();
    xml.writeStartElement(QStringLiteral("config"));
    // Only the elements written here survive a restart. Colours, normal length, and table and axes
    // visibility are not among them and return to their defaults.
    xml.writeTextElement(QStringLiteral("Multisampling"), QString::number(m_multisampling));
    xml.writeTextElement(QStringLiteral("SSAO"), boolText(m_ssao));
    xml.writeTextElement(QStringLiteral("DebugContext"), boolText(DebugOpenGLContext));
    xml.writeTextElement(QStringLiteral("GammaCorrection"), boolText(m_gammaCorrection));
    xml.writeTextElement(QStringLiteral("ShowMainToolbar"), boolText(m_showMainToolbar));
    xml.writeTextElement(QStringLiteral("ShowOpenWithToolbar"), boolText(m_showOpenWithToolBar));
    xml.writeTextElement(QStringLiteral("DisableP3DWarning"), boolText(m_disableP3DWarning));
    xml.writeStartElement(QStringLiteral("OpenWith"));
    for (const OpenWithApp& app : m_openWith) {
        xml.writeStartElement(QStringLiteral("Item"));
        xml.writeTextElement(QStringLiteral("Title"), app.title);
        xml.writeTextElement(QStringLiteral("Description"), app.description);
        xml.writeTextElement(QStringLiteral("Command"), app.command);
        xml.writeTextElement(QStringLiteral("Params"), app.params);
        xml.writeTextElement(QStringLiteral("Toolbar"), boolText(app.toolbar));
        xml.writeEndElement();
    }
    xml.writeEndElement(); // OpenWith
    xml.writeEndElement(); // config
    xml.writeEndDocument();

    if (xml.hasError()) {
        // Discards the temporary file, so the target keeps its old content.
        file.cancelWriting();
        return false;
    }
    return file.commit();
}

void CConfig::setShowTable(bool show)
{
    // Ignoring an unchanged value stops a control and this object from signalling each other
    // endlessly. The other guarded setters rely on the same test.
    if (show == m_showTable)
        return;
    m_showTable = show;
    emit showTableChanged(show);
}

void CConfig::setShowWorldAxes(bool show)
{
    if (show == m_showWorldAxes)
        return;
    m_showWorldAxes = show;
    emit showWorldAxesChanged(show);
}

void CConfig::setNormalLength(float length)
{
    // Compared with the stored length: from 1.0, a request for 1.000005 is dropped and 1.0 stays.
    if (lengthsEqual(length, m_normalLength))
        return;
    m_normalLength = length;
    emit normalLengthChanged(length);
}

void CConfig::setNormalBeginColor(const QColor& color)
{
    // QColor compares the colour model and alpha too, so the same red given as HSV counts as a
    // change. The colour setters below behave alike.
    if (color == m_normalBeginColor)
        return;
    m_normalBeginColor = color;
    emit normalBeginColorChanged(color);
}

void CConfig::setNormalEndColor(const QColor& color)
{
    if (color == m_normalEndColor)
        return;
    m_normalEndColor = color;
    emit normalEndColorChanged(color);
}

void CConfig::setWireframeColor(const QColor& color)
{
    if (color == m_wireframeColor)
        return;
    m_wireframeColor = color;
    emit wireframeColorChanged(color);
}

void CConfig::setMultisampling(int samples)
{
    // Clamped before the comparison, so asking for 12 when 8 is stored emits nothing.
    samples = std::clamp(samples, 0, MaxMultisampling);
    if (samples == m_multisampling)
        return;
    m_multisampling = samples;
    emit multisamplingChanged(samples);
}

void CConfig::setOpenWith(const QList<OpenWithApp>& list)
{
    // No equality test here: the signal is emitted even for an identical list.
    m_openWith = list;
    emit openWithChanged();
}

void CConfig::setGammaCorrection(bool enabled)
{
    if (enabled == m_gammaCorrection)
        return;
    m_gammaCorrection = enabled;
    emit gammaCorrectionChanged(enabled);
}

void CConfig::setSsao(bool enabled)
{
    // load() does not come through here; it repeats this test and signal for the "SSAO" element,
    // so a change to either belongs in both.
    if (enabled == m_ssao)
        return;
    m_ssao = enabled;
    emit ssaoChanged(enabled);
}
