/*
 * Links the controls of the settings panel with its outgoing signals and with CConfig. A change in
 * a control goes straight out as a signal or runs a private slot, which updates the enabled state
 * of related controls, emits signals, or writes the value to CConfig and saves it. The setters
 * carry values the other way. Those for multisampling, gamma and SSAO block the control's signals,
 * so showing a stored value does not save it again; the other setters leave them on, so a change
 * comes back out.
 */
#include "ui/RenderingOptions.h"

#include <QSignalBlocker>
#include <QStandardItemModel>

#include "core/Config.h"
#include "core/Core.h"
#include "ui_RenderingOptions.h"

RenderingOptions::RenderingOptions(QWidget* parent)
    : QWidget(parent)
    , m_ui(new Ui::RenderingOptions)
{
    m_ui->setupUi(this);
    m_ui->verticalLayout_2->setContentsMargins(9, 9, 20, 9);

    m_ui->renderingMode->clear();
    m_ui->renderingMode->addItem(tr("Shaded"), int(Shaded));
    m_ui->renderingMode->addItem(tr("Faceted"), int(Faceted));
    m_ui->renderingMode->addItem(tr("X-Ray"), int(XRay));
    m_ui->renderingMode->addItem(tr("Wireframe"), int(Wireframe));

    // The sample count sits in UserRole, where setMultisampling() and aaChanged() look it up, so
    // neither depends on the order of the rows. The box is the model's parent and deletes it.
    auto* quality = new QStandardItemModel(5, 1, m_ui->aaBox);
    const struct
    {
        QString text;
        int samples;
    } rows[] = {{tr("Fastest"), 0}, {tr("Low"), 2}, {tr("Normal"), 4}, {tr("High"), 8}, {tr("Ultra"), 16}};
    for (int i = 0; i < 5; ++i) {
        auto* row = new QStandardItem();
        row->setData(rows[i].text, Qt::DisplayRole);
        row->setData(rows[i].samples, Qt::UserRole);
        quality->setItem(i, 0, row);
    }
    m_ui->aaBox->setModel(quality);
    m_ui->aaBox->setStyleSheet(
        QStringLiteral("QToolTip { border: 0px solid black; background-color: #ffa02f; padding: 0px; }"));

    // The connections follow the filling of the boxes: a combo box selects its first row when it
    // gains rows, and with aaChanged() attached that would save 0 samples to the settings.
    // on_ssaoBox_toggled() is absent here because setupUi() connects it by its name.
    connect(m_ui->twoColors, &QCheckBox::toggled, this, &RenderingOptions::twoColorNormalsSlot);
    connect(m_ui->normalColorBegin, &ColorEdit::currentColorChanged, this, &RenderingOptions::normalBeginColorSlot);
    connect(m_ui->normalColorEnd, &ColorEdit::currentColorChanged, this, &RenderingOptions::normalEndColorSlot);
    connect(m_ui->normalLength, &QSlider::valueChanged, this, &RenderingOptions::normalLengthSlot);
    connect(m_ui->wireframeColor, &ColorEdit::currentColorChanged, this, &RenderingOptions::wireframeColorChanged);
    connect(m_ui->showTable, &QCheckBox::toggled, this, &RenderingOptions::showTableChanged);
    connect(m_ui->worldAxes, &QCheckBox::toggled, this, &RenderingOptions::showWorldAxesChanged);
    connect(m_ui->normals, &QCheckBox::toggled, this, &RenderingOptions::onNormalsToggled);
    connect(m_ui->wireframeOverlay, &QCheckBox::toggled, this, &RenderingOptions::onWireframeToggled);
    connect(m_ui->textures, &QCheckBox::toggled, this, &RenderingOptions::disableTexturesChanged);
    connect(m_ui->renderingMode, QOverload<int>::of(&QComboBox::currentIndexChanged), this,
            &RenderingOptions::renderingModeSlot);
    connect(m_ui->gammaEnabled, &QCheckBox::toggled, this, &RenderingOptions::onGammaEnabledToggled);
    connect(m_ui->aaBox, QOverload<int>::of(&QComboBox::currentIndexChanged), this, &RenderingOptions::aaChanged);
}

RenderingOptions::~RenderingOptions()
{
    delete m_ui;
}

// Maps 0..maximum linearly to 0.01..2.01, so the lowest position still gives a visible length;
// position 50 of 100 gives 1.01. The maximum must not be 0.
float RenderingOptions::lengthFromPosition(int position, int maximum)
{
    return 2.0f * float(position) / float(maximum) + 0.01f;
}

// The inverse of lengthFromPosition(), cut to a whole step: 1.5 with a maximum of 100 gives 74,
// which reads back as 1.49. A length of 0 gives -0.5, which is cut to position 0.
int RenderingOptions::positionFromLength(float length, int maximum)
{
    return int(float(maximum) * (length - 0.01f) * 0.5f);
}

int RenderingOptions::currentMode() const
{
    return m_ui->renderingMode->currentData().toInt();
}

void RenderingOptions::setShowTable(bool show)
{
    // A real change emits showTableChanged(), and an equal value does nothing, so an owner that
    // feeds the signal back here starts no loop.
    if (m_ui->showTable->isChecked() != show)
        m_ui->showTable->setChecked(show);
}

void RenderingOptions::setShowWorldAxes(bool show)
{
    if (m_ui->worldAxes->isChecked() != show)
        m_ui->worldAxes->setChecked(show);
}

void RenderingOptions::setNormalBeginColor(QColor color)
{
    m_ui->normalColorBegin->setColor(color);
}

void RenderingOptions::setNormalEndColor(QColor color)
{
    // With one colour the end colour follows the begin colour, so a value given here is dropped
    // and the field keeps its own.
    if (m_ui->twoColors->isChecked())
        m_ui->normalColorEnd->setColor(color);
}

void RenderingOptions::setNormalLength(float length)
{
    m_ui->normalLength->setValue(positionFromLength(length, m_ui->normalLength->maximum()));
}

void RenderingOptions::setWireframeColor(const QColor& color)
{
    m_ui->wireframeColor->setColor(color);
}

void RenderingOptions::setMultisampling(int samples)
{
    const QSignalBlocker blocker(m_ui->aaBox);
    // A count without a row, such as 6, gives index -1 and leaves the box with no selection.
    m_ui->aaBox->setCurrentIndex(m_ui->aaBox->findData(samples, Qt::UserRole, Qt::MatchExactly));
}

void RenderingOptions::setGammaCorrection(bool enabled)
{
    const QSignalBlocker blocker(m_ui->gammaEnabled);
    m_ui->gammaEnabled->setChecked(enabled);
}

void RenderingOptions::setSSAO(bool enabled)
{
    const QSignalBlocker blocker(m_ui->ssaoBox);
    m_ui->ssaoBox->setChecked(enabled);
}

void RenderingOptions::setRenderingFlags(const QFlags<RenderingMode>& flags)
{
    // Only the panel's own signals are blocked. The child controls still emit, so
    // renderingModeSlot(), onNormalsToggled() and onWireframeToggled() run and update the enabled
    // states.
    const bool wasBlocked = blockSignals(true);
    // If several of these modes test true, the later one in the list stays selected; if none does,
    // the row is left alone.
    for (RenderingMode mode : {Shaded, Faceted, XRay, Wireframe}) {
        if (flags.testFlag(mode)) {
            const int row = m_ui->renderingMode->findData(int(mode));
            if (row >= 0)
                m_ui->renderingMode->setCurrentIndex(row);
        }
    }
    m_ui->normals->setChecked(flags.testFlag(ShowNormals));
    m_ui->wireframeOverlay->setChecked(flags.testFlag(WireframeOverlay));
    m_ui->textures->setChecked(flags.testFlag(DisableTextures));
    // Set from the flags directly, because the slots run only for controls whose value changed.
    m_ui->wireframeColor->setEnabled(flags.testFlag(WireframeOverlay) || flags.testFlag(Wireframe));
    // Restores the earlier state instead of unblocking, so a block set by the caller stays in
    // force.
    blockSignals(wasBlocked);
}

void RenderingOptions::renderingModeSlot(int index)
{
    const int mode = m_ui->renderingMode->itemData(index).toInt();
    {
        const QSignalBlocker blocker(m_ui->wireframeOverlay);
        m_ui->wireframeOverlay->setEnabled(mode != Wireframe);
    }
    m_ui->wireframeColor->setEnabled(mode == Wireframe || m_ui->wireframeOverlay->isChecked());
    // Disabling the box keeps its tick, so the choice is still there on return to a shaded or
    // faceted view.
    m_ui->textures->setEnabled(mode != Wireframe && mode != XRay);
    emit renderingModeChanged(RenderingMode(mode));
}

void RenderingOptions::onNormalsToggled(bool checked)
{
    m_ui->twoColors->setEnabled(checked);
    m_ui->normalColorBegin->setEnabled(checked);
    // The end colour needs both boxes ticked: normals shown and two colours chosen.
    m_ui->normalColorEnd->setEnabled(checked && m_ui->twoColors->isChecked());
    m_ui->normalLength->setEnabled(checked);
    emit showNormalsChanged(checked);
}

void RenderingOptions::onWireframeToggled(bool on)
{
    m_ui->wireframeColor->setEnabled(on || currentMode() == Wireframe);
    emit wireframeOverlayChanged(on);
}

void RenderingOptions::twoColorNormalsSlot(bool on)
{
    m_ui->normalColorEnd->setEnabled(on);
    // Switching to one colour reports the begin colour as the end colour. The end field keeps its
    // own value, which is reported again when the box is ticked.
    emit normalEndColorChanged(on ? m_ui->normalColorEnd->color() : m_ui->normalColorBegin->color());
}

void RenderingOptions::normalBeginColorSlot(const QColor& color)
{
    emit normalBeginColorChanged(color);
    // Keeps both ends equal in one-colour mode: picking red emits red as begin and as end colour.
    if (!m_ui->twoColors->isChecked())
        emit normalEndColorChanged(color);
}

void RenderingOptions::normalEndColorSlot(const QColor& color)
{
    emit normalEndColorChanged(color);
}

void RenderingOptions::normalLengthSlot(int value)
{
    emit normalLengthChanged(lengthFromPosition(value, m_ui->normalLength->maximum()));
}

void RenderingOptions::aaChanged(int /*index*/)
{
    // The row's stored count is used, not its index: row 3, "High", gives 8.
    const int samples = m_ui->aaBox->currentData(Qt::UserRole).toInt();
    CConfig* config = core()->config();
    config->setMultisampling(samples);
    config->save();
}

void RenderingOptions::onGammaEnabledToggled(bool on)
{
    CConfig* config = core()->config();
    config->setGammaCorrection(on);
    config->save();
    // Emitted after the write, so a listener that reads CConfig finds the new value.
    emit gammaCorrectionToggled(on);
}

void RenderingOptions::on_ssaoBox_toggled(bool on)
{
    CConfig* config = core()->config();
    config->setSsao(on);
    config->save();
}
