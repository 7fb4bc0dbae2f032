#pragma once

#include <QColor>
#include <QFlags>
#include <QWidget>

#include "render/Frame.h"

namespace Ui {
class RenderingOptions;
}

// The panel of the "Settings" dock. Per-view state (shading mode, normals,
// wireframe overlay, textures off) is only reported by signal and pushed back
// with setRenderingFlags(); viewer settings are either written to CConfig and
// saved here (quality, ambient occlusion, gamma) or reported by signal for the
// owner to route into CConfig (table, axes, normal length and colours,
// wireframe colour). Main thread.
class RenderingOptions : public QWidget
{
    Q_OBJECT
public:
    explicit RenderingOptions(QWidget* parent = nullptr);
    ~RenderingOptions() override;

    // Shows a view's flags without emitting any of the panel's signals.
    void setRenderingFlags(const QFlags<RenderingMode>& flags);

    // Slider position and normal length, both ways (single precision).
    static float lengthFromPosition(int position, int maximum);
    static int positionFromLength(float length, int maximum);

signals:
    void normalBeginColorChanged(QColor color);
    void normalEndColorChanged(QColor color);
    void normalLengthChanged(float value);
    void wireframeColorChanged(QColor color);
    void renderingModeChanged(RenderingMode);
    void showNormalsChanged(bool);
    void wireframeOverlayChanged(bool);
    void disableTexturesChanged(bool);
    void showTableChanged(bool);
    void showWorldAxesChanged(bool);
    void gammaCorrectionToggled(bool);

public slots:
    void setShowTable(bool show);
    void setShowWorldAxes(bool show);
    void setNormalBeginColor(QColor color);
    void setNormalEndColor(QColor color);
    void setNormalLength(float length);
    void setWireframeColor(const QColor& color);
    void setMultisampling(int samples);
    void setGammaCorrection(bool enabled);
    void setSSAO(bool enabled);

private slots:
    void aaChanged(int index);
    void normalBeginColorSlot(const QColor& color);
    void normalEndColorSlot(const QColor& color);
    void normalLengthSlot(int value);
    void twoColorNormalsSlot(bool on);
    void renderingModeSlot(int index);
    void onNormalsToggled(bool checked);
    void onWireframeToggled(bool on);
    void onGammaEnabledToggled(bool on);
    void on_ssaoBox_toggled(bool on);

private:
    int currentMode() const;

    Ui::RenderingOptions* m_ui = nullptr;
};
