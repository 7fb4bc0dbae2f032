// The sharing commands' simplified uploads, baking on PoCL's processor device:
// cancelling the simplification of a large scan goes on with the full model
// without asking, and a failed simplification asks whether to go on (over the
// Sketchfab form, whose No closes it without an upload).
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QJsonObject>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>

#include "WindowTestSupport.h"
#include "collection/QivDatabase.h"
#include "collection/QivInputDialog.h"
#include "core/CommonConfig.h"
#include "core/GraphicCard.h"
#include "share/SketchfabDialog.h"

using qivui::SeenBox;
using qivui::WindowSession;

namespace {

const bool platform = [] {
    qivui::setChildPlatform("xcb");
    return true;
}();

void allowProcessorDevice(qivui::ChildSetup& setup)
{
    ASSERT_TRUE(qivtest::writeFile(setup.commonConfigPath(), "gpu_allow_cpu=true\n"));
    setup.env.emplace_back("POCL_CACHE_DIR", QIV_POCL_CACHE_DIR);
    setup.timeoutSeconds = 280;
}

// The sample scan in the collection, its OBJ padded with comments to `mib` MiB.
int importPadded(WindowSession& w, const QString& dir, int mib)
{
    const QString src = QFileInfo(qivui::sampleScanPath()).absolutePath();
    for (const char* name : {"sample_scan.mtl", "sample_scan.png"})
        QFile::copy(src + QLatin1Char('/') + QLatin1String(name), dir + QLatin1Char('/') + QLatin1String(name));
    QFile in(qivui::sampleScanPath());
    QFile out(dir + QStringLiteral("/sample_scan.obj"));
    EXPECT_TRUE(in.open(QIODevice::ReadOnly) && out.open(QIODevice::WriteOnly));
    out.write(in.readAll());
    const QByteArray line = QByteArray(1023, 'x').prepend('#').append('\n');
    while (out.size() < qint64(mib) * 1048576)
        out.write(line);
    out.close();
    const int id = w->collection()->importScan(out.fileName(), QString(), {dir + "/sample_scan.png"},
                                               dir + "/sample_scan.mtl", QStringLiteral("big"));
    EXPECT_GT(id, 0);
    QJsonObject info;
    EXPECT_TRUE(w->collection()->getInfo(id, info));
    EXPECT_TRUE(w.load(info.value("path").toString()));
    EXPECT_TRUE(w.progressGone());
    return id;
}

// Cancels the simplification's progress dialog while its run goes on, however
// fast the run is: the run's first signal (its start message) reaches the
// dialog as a queued call, and the cancel is posted behind it. The run cannot
// end without steps it hands to the main thread after that (the bake's input,
// the new model), which come behind the cancel. `label` gets the dialog's text
// when the cancel lands.
class CancelOnceRunning : public QObject
{
public:
    CancelOnceRunning(ProgressDialog* dialog, QString* label)
        : QObject(dialog)
        , m_label(label)
    {
        dialog->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() != QEvent::MetaCall)
            return false;
        auto* dialog = static_cast<ProgressDialog*>(watched);
        dialog->removeEventFilter(this);
        QString* label = m_label;
        QMetaObject::invokeMethod(
            dialog,
            [dialog, label] {
                *label = dialog->labelText();
                dialog->reject();
            },
            Qt::QueuedConnection);
        return false;
    }

private:
    QString* m_label;
};

} // namespace

QIV_UI_CORE_TEST_PREPARED(MainWindowShareSimplify, CancellingTheReducedUploadsSimplificationGoesOnWithTheFullModel,
                          allowProcessorDevice(setup))
{
    initProxyCL();
    CCore::IsOpenClSupported = GraphicCard::CheckCL();
    ASSERT_TRUE(CCore::IsOpenClSupported);
    WindowSession w;
    w->setRemeshTextureSize(128);
    QTemporaryDir dir;
    importPadded(w, dir.path(), 11);
    int prompts = 0;
    w.answerer.setHandler([&](QWidget* widget) {
        if (qobject_cast<ProgressDialog*>(widget))
            return true; // cancelled from its Show below
        if (auto* prompt = qobject_cast<QivInputDialog*>(widget)) {
            if (!prompt->property("seen").toBool()) {
                prompt->setProperty("seen", true);
                ++prompts;
                QMetaObject::invokeMethod(prompt, "reject", Qt::QueuedConnection);
            }
            return true;
        }
        return false;
    });
    QString labelAtCancel;
    qivtest::ShownDialogs progress(
        [](QDialog* d) { return qobject_cast<ProgressDialog*>(d) != nullptr; },
        [&](QDialog* d) { new CancelOnceRunning(static_cast<ProgressDialog*>(d), &labelAtCancel); });
    qivui::BoxRecorder boxes;
    boxes.clicks = QStringList {"&Yes"};
    w.ui()->actionShare_p3din->trigger();
    ASSERT_TRUE(qivui::waitFor([&] { return prompts == 1 && !QApplication::activeModalWidget(); }, 200000));
    EXPECT_EQ(progress.shown, 1);
    EXPECT_EQ(labelAtCancel, QStringLiteral("Remeshing model, please wait...")); // the run had started
    ASSERT_EQ(boxes.boxes.size(), 1); // the offer only: no question after the cancel
    EXPECT_TRUE(boxes.boxes[0].text.startsWith(QStringLiteral("Model size is 11 Mb")));
    EXPECT_EQ(core()->scene()->models().size(), 1u);
    EXPECT_EQ(w->currentIndex(), 0u);
}

QIV_UI_CORE_TEST_PREPARED(MainWindowShareSimplify, AFailedSimplificationAsksOverTheSketchfabFormAndNoClosesIt,
                          allowProcessorDevice(setup))
{
    initProxyCL();
    CCore::IsOpenClSupported = GraphicCard::CheckCL();
    ASSERT_TRUE(CCore::IsOpenClSupported);
    {
        // The stored device vanishes after start-up: the bake's context cannot be made.
        QSettings ini(CCommonConfig::commonConfigPath(), QSettings::IniFormat);
        ini.setValue(QStringLiteral("gpu_platform_name"), QStringLiteral("No such platform"));
    }
    WindowSession w;
    w->setRemeshTextureSize(128);
    QTemporaryDir dir;
    const int id = importPadded(w, dir.path(), 0);
    int forms = 0;
    bool failed = false;
    bool formClosed = false;
    w.answerer.setHandler([&](QWidget* widget) {
        if (auto* progress = qobject_cast<ProgressDialog*>(widget)) {
            auto* ok = progress->findChild<QPushButton*>(QStringLiteral("okButton"));
            if (ok && ok->isVisible()) {
                failed = true;
                ok->click();
            }
            return true;
        }
        if (auto* form = qobject_cast<SketchfabDialog*>(widget)) {
            if (!form->property("sent").toBool()) {
                form->setProperty("sent", true);
                ++forms;
                QObject::connect(form, &QDialog::finished, form, [&formClosed](int) { formClosed = true; });
                EXPECT_FALSE(form->findChild<QCheckBox*>(QStringLiteral("simplifyBox"))->isHidden());
                form->findChild<QCheckBox*>(QStringLiteral("simplifyBox"))->setChecked(true);
                QMetaObject::invokeMethod(form->findChild<QPushButton*>(QStringLiteral("shareButton")), "click",
                                          Qt::QueuedConnection);
            }
            return true;
        }
        return false;
    });
    qivui::BoxRecorder boxes;
    boxes.clicks = QStringList {"&No"};
    w.ui()->actionShare_with_Sketchfab->trigger(); // returns when the form has closed
    EXPECT_EQ(forms, 1);
    EXPECT_TRUE(failed);
    EXPECT_TRUE(formClosed);
    ASSERT_EQ(boxes.boxes.size(), 1);
    EXPECT_EQ(boxes.boxes[0].text, QStringLiteral("Model simplification failed. Proceed to uploading of the full size model?"));
    EXPECT_EQ(boxes.boxes[0].title, QString());
    EXPECT_EQ(boxes.boxes[0].parentClass, QStringLiteral("SketchfabDialog"));
    QTest::qWait(500);
    EXPECT_EQ(boxes.boxes.size(), 1); // no upload started, so no failure box either
    QJsonObject info;
    ASSERT_TRUE(w->collection()->getInfo(id, info));
    EXPECT_EQ(info.value("sketchfaburl").toString(), QString());
    EXPECT_EQ(core()->scene()->models().size(), 1u);
}
