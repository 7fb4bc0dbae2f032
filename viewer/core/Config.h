#pragma once

#include <QColor>
#include <QList>
#include <QObject>
#include <QString>

#include <glm/vec3.hpp>

// The viewer's settings, kept in "config.xml" in the viewer data folder. Loaded
// once on construction; written whole by save(), which callers invoke after each
// change they make (setters never save). Main thread only.
class CConfig : public QObject
{
    Q_OBJECT
public:
    // One entry of the "Open With" list.
    struct OpenWithApp
    {
        QString title;       // menu and tool-bar text
        QString description; // tool tip and status text
        QString command;     // application to start
        QString params;      // argument text; "%{FilePath}" stands for the model's file
        bool toolbar = true; // also shown on the Open With tool bar

        bool operator==(const OpenWithApp& o) const
        {
            return title == o.title && description == o.description && command == o.command && params == o.params &&
                   toolbar == o.toolbar;
        }
    };

    // Sets the defaults, then loads path; a file that cannot be opened gives the
    // default Open With list.
    CConfig(const QString& path, QObject* parent);

    // True when the file could be opened, whatever its content. Values read
    // before a parse error are kept.
    bool load(const QString& path);
    // Writes the whole file atomically; false (and the old file untouched) when
    // it cannot be written.
    bool save();
    bool save(const QString& path);

    // Appends the built-in "Open With" entries to the current list.
    void loadDefaultOpenWith();

    bool isTableShown() const { return m_showTable; }
    bool isWorldAxisShown() const { return m_showWorldAxes; }
    int multisampling() const { return m_multisampling; }
    float normalLength() const { return m_normalLength; }
    QColor normalBeginColor() const { return m_normalBeginColor; }
    QColor normalEndColor() const { return m_normalEndColor; }
    QColor wireframeColor() const { return m_wireframeColor; }
    glm::vec3 normalBeginColorGlm() const { return toGlm(m_normalBeginColor); }
    glm::vec3 normalEndColorGlm() const { return toGlm(m_normalEndColor); }
    glm::vec3 wireframeColorGlm() const { return toGlm(m_wireframeColor); }
    const QString& path() const { return m_path; }
    const QList<OpenWithApp>& openWith() const { return m_openWith; }
    bool reversedZ() const { return m_reversedZ; }
    bool showOpenWithToolBar() const { return m_showOpenWithToolBar; }
    bool showMainToolbar() const { return m_showMainToolbar; }
    bool gammaCorrection() const { return m_gammaCorrection; }
    bool ssao() const { return m_ssao; }
    bool disableP3DWarning() const { return m_disableP3DWarning; }
    float ssaoRadius() const { return m_ssaoRadius; }
    int ssaoKernelSize() const { return m_ssaoKernelSize; }
    float ssaoBias() const { return m_ssaoBias; }
    float ssaoPower() const { return m_ssaoPower; }

    void setShowOpenWithToolBar(bool show) { m_showOpenWithToolBar = show; }
    void setShowMainToolBar(bool show) { m_showMainToolbar = show; }
    void setDisableP3DWarning(bool disable) { m_disableP3DWarning = disable; }
    void setReversedZ(bool reversed) { m_reversedZ = reversed; }

    // Samples per pixel are kept within 0..8.
    static constexpr int MaxMultisampling = 8;

    // Relative comparison of lengths: equal within one part in 100000.
    static bool lengthsEqual(float a, float b);

    static bool DebugOpenGLContext;
    static const float BackgroundOuterColor[3];
    static const float BackgroundInnerColor[3];
    static const float XRayColor[4];

public slots:
    void setShowTable(bool show);
    void setShowWorldAxes(bool show);
    void setNormalLength(float length);
    void setNormalBeginColor(const QColor& color);
    void setNormalEndColor(const QColor& color);
    void setWireframeColor(const QColor& color);
    void setMultisampling(int samples);
    void setOpenWith(const QList<CConfig::OpenWithApp>& list);
    void setGammaCorrection(bool enabled);
    void setSsao(bool enabled);

signals:
    void showTableChanged(bool value);
    void showWorldAxesChanged(bool value);
    void normalLengthChanged(float value);
    void normalBeginColorChanged(QColor color);
    void normalEndColorChanged(QColor color);
    void wireframeColorChanged(QColor color);
    void multisamplingChanged(int samples);
    void openWithChanged();
    void gammaCorrectionChanged(bool enabled);
    void ssaoChanged(bool enabled);

private:
    static glm::vec3 toGlm(const QColor& c) { return glm::vec3(float(c.redF()), float(c.greenF()), float(c.blueF())); }

    bool m_showTable = true;
    bool m_showWorldAxes = true;
    int m_multisampling = 4;
    float m_normalLength = 1.0f;
    QColor m_normalBeginColor{255, 0, 0};
    QColor m_normalEndColor{255, 255, 0};
    QColor m_wireframeColor{178, 178, 178};
    QString m_path;
    QList<OpenWithApp> m_openWith;
    bool m_reversedZ = false;
    bool m_showOpenWithToolBar = true;
    bool m_showMainToolbar = true;
    bool m_gammaCorrection = true;
    bool m_ssao = true;
    bool m_disableP3DWarning = false;
    float m_ssaoRadius = 8.0f;
    int m_ssaoKernelSize = 64;
    float m_ssaoBias = 0.0f;
    float m_ssaoPower = 4.0f;
};
