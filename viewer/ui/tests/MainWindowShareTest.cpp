// The main window's sharing, help and about commands, driven through their
// actions: every question and text, the collection step, the reduced-model
// offer and the Facebook link choice. Browser opens are caught. Nothing here
// starts the embedded browser (see MainWindowShareWebTest.cpp for that).
#include <QCheckBox>
#include <QDesktopServices>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QTemporaryDir>

#include "collection/QivDatabase.h"
#include "collection/QivInputDialog.h"
#include "core/CommonConfig.h"
#include "core/Config.h"
#include "share/SketchfabDialog.h"
#include "WindowTestSupport.h"

namespace {

// Runs while the program's statics are initialised, so the platform for the child is chosen before
// a test starts. The value itself only gives the call a place to run.
const bool platform = [] {
    qivui::setChildPlatform("xcb");
    return true;
}();

using qivui::SeenBox;
using qivui::WindowSession;

const QString kMaker = QStringLiteral("https://maker.test");
const QString kP3dSite = QStringLiteral("https://p3d.test");
// Must equal p3d_new_model_url in deployment(), because the test with two materials compares the
// page that was opened with this constant.
const QString kNewModel = QStringLiteral("https://p3d.test/new");

// The deployment settings the commands read, as a deployment would give them.
void deployment(qivui::ChildSetup& setup, const std::string& extra = std::string())
{
    qivtest::writeFile(setup.commonConfigPath(), "[Deployment]\n"
                                                 "link_info=https://maker.test/\n"
                                                 "url_help=https://help.maker.test/kb\n"
                                                 "p3d_site_url=https://p3d.test\n"
                                                 "p3d_new_model_url=https://p3d.test/new\n" +
                                                     extra);
}

// An OBJ whose two groups use two materials of its MTL file.
QString writeTwoMaterials(const QString& dir)
{
    // The OBJ names its MTL without a folder, so both files have to lie in the same directory.
    qivtest::writeFile((dir + "/two.mtl").toStdString(), "newmtl a\nKd 1 0 0\nnewmtl b\nKd 0 1 0\n");
    // Each material needs a face that uses it: the first triangle takes a, the second takes b,
    // which gives the count of 2 that the test asserts before it shares anything.
    qivtest::writeFile((dir + "/two.obj").toStdString(),
                       "mtllib two.mtl\nv 0 0 0\nv 1 0 0\nv 0 1 0\nv 1 1 0\nvn 0 0 1\n"
                       "usemtl a\nf 1//1 2//1 3//1\nusemtl b\nf 2//1 4//1 3//1\n");
    return dir + "/two.obj";
}

// Puts the file into the collection as a scan and loads it from there.
int loadFromCollection(WindowSession& w, const QString& obj, const QString& name)
{
    // Gives back the scan's id, which the tests use to store upload links. The checks are EXPECT
    // and not ASSERT because a gtest ASSERT returns without a value and cannot stand in a function
    // that returns an int.
    const int id = w->collection()->importScan(obj, QString(), {}, QString(), name);
    EXPECT_GT(id, 0);
    QJsonObject info;
    EXPECT_TRUE(w->collection()->getInfo(id, info));
    // Loads the path that the collection reports and not `obj`. The sharing commands ask a
    // different question for a model without a collection id, so the next line makes sure that the
    // loaded model carries this one.
    EXPECT_TRUE(w.load(info.value("path").toString()));
    EXPECT_TRUE(w.firstModel() && w.firstModel()->collectionId() && *w.firstModel()->collectionId() == id);
    return id;
}

// Waits until the recorder has seen `n` boxes (and the last one has gone).
bool boxesSeen(qivui::BoxRecorder& boxes, int n)
{
    // `n` is the total since the recorder was made, not the number of new boxes: a test that has
    // seen two and expects two more waits for 4. Waiting until no modal widget is left keeps a
    // test from going on while a box is still open.
    return qivui::waitFor([&] { return boxes.boxes.size() >= n && !QApplication::activeModalWidget(); }, 20000);
}

// Records the name prompt of the P3D upload and cancels it.
struct PromptSeen
{
    // The count grows over the whole test, while the texts below hold only what the latest prompt
    // showed.
    int count = 0;
    QString title, text, selected;
    int maxLength = 0;
};
// The handler keeps the bare pointer, so `seen` has to stay alive as long as the handler can be
// called. It answers true for the name prompt and false for other widgets.
std::function<bool(QWidget*)> cancelPrompt(PromptSeen* seen)
{
    return [seen](QWidget* w) {
        auto* prompt = qobject_cast<QivInputDialog*>(w);
        if (!prompt)
            return false;
        // Counts calls and has no mark for a prompt it has met before, so the tests' exact counts
        // rely on each prompt being handed over once.
        ++seen->count;
        seen->title = prompt->windowTitle();
        seen->text = prompt->text();
        seen->selected = prompt->lineEdit()->selectedText();
        seen->maxLength = prompt->lineEdit()->maxLength();
        // Queued, so the prompt closes when the event loop runs again and not in the middle of
        // this handler. Cancelling here also means that no test using this handler gets as far as
        // an upload.
        QMetaObject::invokeMethod(prompt, "reject", Qt::QueuedConnection);
        return true;
    };
}

} // namespace

// The help address is used as configured, while the two other pages are a path and an anchor added
// to link_info. The catcher's list keeps the order of the triggers, so the expected list has to
// follow it.
QIV_UI_CORE_TEST_PREPARED(MainWindowHelp, ThePagesOpenTheConfiguredAddressesAndAboutShowsTheBuild, deployment(setup))
{
    WindowSession w;
    qivui::UrlCatcher urls;
    w.ui()->actionHelp->trigger();
    w.ui()->actionTermOfUse->trigger();
    w.ui()->action3d_Party_Software->trigger();
    EXPECT_EQ(urls.urls, (QStringList {"https://help.maker.test/kb", "https://maker.test/pages/terms-of-use#seua",
                                       "https://maker.test/pages/terms-of-use#thirdparty"}));

    // Made after the three page commands, so the index 0 below is the About box.
    qivui::BoxRecorder boxes;
    w.ui()->actionAbout->trigger();
    ASSERT_TRUE(boxesSeen(boxes, 1));
    const SeenBox& about = boxes.boxes.at(0);
    EXPECT_EQ(about.title, QString());
    EXPECT_EQ(about.text, QString());
    // The whole content is in the informative text, and title and main text stay empty. Version
    // and commit id are written out here, so they have to change together with the ones the
    // program shows.
    EXPECT_EQ(about.informative,
              QStringLiteral("<b>QIV Viewer</b><br><br><b>Software:</b><br>Version: 22.04.21.1220<br>Commit id: "
                             "0xe526287b<br><br><a href='https://maker.test/' "
                             "style='color:lightblue'>https://maker.test/</a>"));
    EXPECT_EQ(about.buttons, QStringList {"OK"});
    EXPECT_EQ(about.iconSize, QSize(64, 64));
    EXPECT_EQ(about.parentClass, QString());
    EXPECT_EQ(urls.urls.size(), 3); // nothing else opened
}

// The counterpart of the test above, run without deployment(): the same three actions must leave
// the catcher empty. The list is read straight after the triggers, as it is there.
QIV_UI_CORE_TEST(MainWindowHelp, WithoutConfiguredAddressesNothingIsOpened)
{
    WindowSession w;
    qivui::UrlCatcher urls;
    w.ui()->actionHelp->trigger();
    w.ui()->actionTermOfUse->trigger();
    w.ui()->action3d_Party_Software->trigger();
    EXPECT_TRUE(urls.urls.isEmpty()) << urls.urls.join(' ').toStdString();
}

QIV_UI_CORE_TEST_PREPARED(MainWindowShareP3d, AModelWithTwoMaterialsIsNotUploadedButTheServicePageAndFolderOpen,
                          deployment(setup))
{
    WindowSession w;
    QTemporaryDir dir;
    ASSERT_TRUE(w.load(writeTwoMaterials(dir.path())));
    // The premise of the test: if the loader merged the two materials, the command would take the
    // path for a single material and the question would not come.
    ASSERT_EQ(w.firstModel()->materialCount(), 2u);
    qivui::UrlCatcher urls;
    qivui::BoxRecorder boxes;
    PromptSeen prompt;
    // No prompt is expected. The handler is there so that one appearing by mistake is counted and
    // closed, and the check for 0 at the end can report it.
    w.dialogHandler = cancelPrompt(&prompt);
    // One answer for each of the two triggers. After No nothing may have been opened; after Yes
    // the same question has led to the page first and the model's folder second.
    boxes.clicks = QStringList {"&No", "&Yes"};
    w.ui()->actionShare_p3din->trigger();
    ASSERT_TRUE(boxesSeen(boxes, 1));
    const QString text = QStringLiteral(
        "Models with multiple materials or textures cannot be uploaded via QIV Viewer.<br/><br/>You can use original "
        "P3D web page: <a href='https://p3d.test/new' style='color:lightblue'>https://p3d.test/new</a><br/>Should we "
        "open p3d web page and folder containing this model for you?");
    EXPECT_EQ(boxes.boxes[0].text, text);
    EXPECT_EQ(boxes.boxes[0].title, QString());
    EXPECT_EQ(boxes.boxes[0].parentClass, QStringLiteral("MainWindow"));
    EXPECT_TRUE(urls.urls.isEmpty());

    w.ui()->actionShare_p3din->trigger();
    ASSERT_TRUE(boxesSeen(boxes, 2));
    EXPECT_EQ(boxes.boxes[1].text, text);
    EXPECT_EQ(urls.urls, (QStringList {kNewModel, QUrl::fromLocalFile(dir.path()).toString()}));
    EXPECT_EQ(prompt.count, 0);
    EXPECT_FALSE(w.firstModel()->collectionId().has_value()); // not added to the collection
}

QIV_UI_CORE_TEST_PREPARED(MainWindowShareP3d, AModelOutsideTheCollectionIsAddedFirstOnlyWhenTheUserAgrees,
                          deployment(setup))
{
    WindowSession w;
    QTemporaryDir dir;
    ASSERT_TRUE(w.load(qivui::sampleScanPath()));
    qivui::BoxRecorder boxes;
    PromptSeen prompt;
    w.dialogHandler = cancelPrompt(&prompt);
    const QString question =
        QStringLiteral("Sorry, but we can not upload models not from collection.\nWould you like to add it now?");

    // No has to stop the command completely: the model gets no collection id and the name prompt
    // does not come.
    boxes.clicks = QStringList {"&No"};
    w.ui()->actionShare_p3din->trigger();
    ASSERT_TRUE(boxesSeen(boxes, 1));
    EXPECT_EQ(boxes.boxes[0].text, question);
    EXPECT_EQ(boxes.boxes[0].title, QString());
    EXPECT_FALSE(w.firstModel()->collectionId().has_value());
    EXPECT_EQ(prompt.count, 0);

    // Yes: the scan is made, and the name prompt offers its name.
    boxes.clicks = QStringList {"&Yes"};
    w.ui()->actionShare_p3din->trigger();
    // Importing the scan and asking for the name both follow the Yes, so the prompt's arrival
    // shows that the import is over and the collection id can be checked.
    ASSERT_TRUE(qivui::waitFor([&] { return prompt.count == 1; }, 30000));
    ASSERT_TRUE(w.firstModel()->collectionId().has_value());
    EXPECT_EQ(prompt.title, QStringLiteral("Enter name to use on https://p3d.test"));
    // The model was loaded from a plain file, so the scan takes the file's name without its
    // extension. The name comes selected, so typing replaces it.
    EXPECT_EQ(prompt.text, QStringLiteral("sample_scan"));
    EXPECT_EQ(prompt.selected, QStringLiteral("sample_scan"));
    EXPECT_EQ(prompt.maxLength, 50);
    // The earlier No and this Yes; no further question came before the prompt.
    EXPECT_EQ(boxes.boxes.size(), 2);

    // Sketchfab and Facebook ask the same, Facebook under its own title; No leaves all as it is.
    ASSERT_TRUE(w.load(qivui::sampleScanPath()));
    ASSERT_FALSE(w.firstModel()->collectionId().has_value());
    int forms = 0;
    // Replaces the handler that cancels prompts. This one only counts Sketchfab forms and answers
    // false even for them, so it watches without taking them over.
    w.dialogHandler = [&forms](QWidget* widget) {
        if (!qobject_cast<SketchfabDialog*>(widget))
            return false;
        ++forms;
        return false;
    };
    boxes.clicks = QStringList {"&No", "&No"};
    w.ui()->actionShare_with_Sketchfab->trigger();
    w.ui()->actionShareFacebook->trigger();
    // Two boxes from the P3D part plus one from each of these commands make 4.
    ASSERT_TRUE(boxesSeen(boxes, 4));
    EXPECT_EQ(boxes.boxes[2].text, question);
    EXPECT_EQ(boxes.boxes[2].title, QString());
    EXPECT_EQ(boxes.boxes[3].text, question);
    EXPECT_EQ(boxes.boxes[3].title, QStringLiteral("Share with Facebook"));
    EXPECT_EQ(forms, 0);
    EXPECT_FALSE(w.firstModel()->collectionId().has_value());
}

QIV_UI_CORE_TEST_PREPARED(MainWindowShareP3d, AnUploadedScanAsksBeforeUploadingAgain, deployment(setup))
{
    WindowSession w;
    const int id = loadFromCollection(w, qivui::sampleScanPath(), QStringLiteral("bunny"));
    // The apostrophe is deliberate: the box puts the link into an href in single quotes, where a
    // bare one would end the attribute early. The expected text has it as %27. The visible part of
    // the link is the site's address and not the stored one.
    const QString link = QStringLiteral("https://p3d.test/abc'x");
    ASSERT_TRUE(w->collection()->setP3DURL(id, link));
    qivui::BoxRecorder boxes;
    PromptSeen prompt;
    w.dialogHandler = cancelPrompt(&prompt);
    boxes.clicks = QStringList {"&No", "&Yes"};
    w.ui()->actionShare_p3din->trigger();
    ASSERT_TRUE(boxesSeen(boxes, 1));
    EXPECT_EQ(boxes.boxes[0].text,
              QStringLiteral("Object is already uploaded to <a href='https://p3d.test/abc%27x' "
                             "style='color:lightblue'>https://p3d.test</a><br/>Are you sure you want to upload it "
                             "again?"));
    EXPECT_EQ(boxes.boxes[0].parentClass, QString()); // this one has no parent
    EXPECT_EQ(prompt.count, 0);

    w.ui()->actionShare_p3din->trigger();
    ASSERT_TRUE(qivui::waitFor([&] { return prompt.count == 1; }, 20000));
    // The prompt offers the name in the collection, not the file name sample_scan.
    EXPECT_EQ(prompt.text, QStringLiteral("bunny"));
}

// Stored links that are not web addresses (from an imported collection file or
// an older database) are shown as text in the boxes, never as links.
QIV_UI_CORE_TEST_PREPARED(MainWindowShareP3d, StoredLinksThatAreNotWebAddressesAreShownAsText, deployment(setup))
{
    WindowSession w;
    const int id = loadFromCollection(w, qivui::sampleScanPath(), QStringLiteral("bunny"));
    // The same question as for a web link, but the stored address does not appear in it at all:
    // only the site's address is shown, without an anchor around it.
    ASSERT_TRUE(w->collection()->setP3DURL(id, QStringLiteral("file:///etc/passwd")));
    qivui::BoxRecorder boxes;
    PromptSeen prompt;
    w.dialogHandler = cancelPrompt(&prompt);
    boxes.clicks = QStringList {"&No"};
    w.ui()->actionShare_p3din->trigger();
    ASSERT_TRUE(boxesSeen(boxes, 1));
    EXPECT_EQ(boxes.boxes[0].text, QStringLiteral("Object is already uploaded to https://p3d.test<br/>Are you sure you "
                                                  "want to upload it again?"));

    // The P3D link from above is still stored, so Facebook finds both. One text then shows both
    // treatments: P3D as a plain word, Sketchfab as a link.
    ASSERT_TRUE(w->collection()->setSketchfabURL(id, QStringLiteral("https://sketchfab.test/models/m2")));
    boxes.clicks = QStringList {"Cancel"};
    w.ui()->actionShareFacebook->trigger();
    ASSERT_TRUE(boxesSeen(boxes, 2));
    EXPECT_EQ(boxes.boxes[1].text,
              QStringLiteral("Your model uploaded to both P3D and <a href='https://sketchfab.test/models/m2' "
                             "style='color:lightblue'>Sketchfab</a>.\nWhich one you would like to use on Facebook?"));
    EXPECT_EQ(prompt.count, 0);
}

namespace {

// A scan whose model file is `mib` MiB (a triangle and a long comment).
QString writeSized(const QString& dir, qint64 mib)
{
    const QString path = dir + QStringLiteral("/big%1.obj").arg(mib);
    // Closed by its destructor on return, so the content is written out before the caller imports
    // the file. Opening it for writing empties it first, so the second 43 MiB case starts afresh
    // under the same name.
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return path;
    const QByteArray head("v 0 0 0\nv 1 0 0\nv 0 1 0\nvn 0 0 1\nf 1//1 2//1 3//1\n");
    file.write(head);
    // The size has to be exact because the test probes a limit. For 10 MiB, 10485760 bytes less
    // the 50 of the head leave 10485710. Lines of 1025 bytes (#, 1023 x and a newline) fit 10229
    // times, and the remaining 985 bytes are filled with newlines.
    const qint64 rest = mib * 1048576 - head.size();
    QByteArray line(1023, 'x');
    line.prepend('#');
    line.append('\n');
    for (qint64 written = 0; written + line.size() <= rest; written += line.size())
        file.write(line);
    file.write(QByteArray(int(rest % line.size()), '\n'));
    return path;
}

} // namespace

QIV_UI_CORE_TEST_PREPARED(MainWindowShareP3d, LargeScansThatCanBeSimplifiedAreOfferedAReducedUpload,
                          deployment(setup))
{
    WindowSession w;
    QTemporaryDir dir;
    PromptSeen prompt;
    w.dialogHandler = cancelPrompt(&prompt);
    qivui::BoxRecorder boxes;
    // The flag is static and shared with the rest of the process, so its value is kept here and
    // put back after the last case.
    const bool openCl = CCore::IsOpenClSupported;
    struct Case
    {
        // The pair 10 and 11 encloses the limit: 10 MiB exactly brings no offer, 11 MiB does. The
        // two 43 MiB cases differ only in the OpenCL flag, which shows that the flag alone
        // suppresses the offer.
        qint64 mib;
        bool openCl;
        const char* question; // null: none
    } cases[] = {
        {10, true, nullptr},
        {11, true, "Model size is 11 Mb, would you like to upload a reduced size model - as suggested by P3D?<br><br>"
                   "Click 'Yes' to upload reduced size model (ca. 0 Mb); original model will not be overwritten by "
                   "size reduction.<br><br>Click 'No' to upload the original size model."},
        {43, true, "Model size is 43 Mb, would you like to upload a reduced size model - as suggested by P3D?<br><br>"
                   "Click 'Yes' to upload reduced size model (ca. 2 Mb); original model will not be overwritten by "
                   "size reduction.<br><br>Click 'No' to upload the original size model."},
        {43, false, nullptr}, // cannot be simplified: no question, and no box about why
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mib);
        // Set before the command runs, since it decides whether the offer is made. It can be
        // forced either way because the answer is No, so no simplification is started.
        CCore::IsOpenClSupported = c.openCl;
        loadFromCollection(w, writeSized(dir.path(), c.mib), QStringLiteral("big"));
        // Boxes and prompts add up over the cases, so each case compares with the counts at its
        // own start.
        const int before = boxes.boxes.size();
        const int prompts = prompt.count;
        boxes.clicks = QStringList {"&No"};
        w.ui()->actionShare_p3din->trigger();
        // The name prompt ends every case, with or without an offer. Waiting for it is what gives
        // the check for no box its meaning: a question would have come before it.
        ASSERT_TRUE(qivui::waitFor([&] { return prompt.count == prompts + 1; }, 30000));
        if (c.question) {
            ASSERT_EQ(boxes.boxes.size(), before + 1);
            EXPECT_EQ(boxes.boxes.last().text, QString::fromLatin1(c.question));
            EXPECT_EQ(boxes.boxes.last().parentClass, QStringLiteral("MainWindow"));
        } else {
            EXPECT_EQ(boxes.boxes.size(), before);
        }
        boxes.clicks.clear();
    }
    CCore::IsOpenClSupported = openCl;
}

// The second write has to follow deployment(): it reads the finished file back and stores it with
// a [General] section at the end. The new header keeps Language out of [Deployment].
QIV_UI_CORE_TEST_PREPARED(MainWindowShareP3d, TheLanguageWarningComesUntilTheUserTicksItsBox,
                          deployment(setup); qivtest::writeFile(setup.commonConfigPath(),
                                                                qivtest::readFile(setup.commonConfigPath()) +
                                                                    "[General]\nLanguage=de\n"))
{
    WindowSession w;
    ASSERT_TRUE(GetCommonConfig()->enable_warn_english_only);
    loadFromCollection(w, qivui::sampleScanPath(), QStringLiteral("scan"));
    qivui::BoxRecorder boxes;
    PromptSeen prompt;
    w.dialogHandler = cancelPrompt(&prompt);
    w.ui()->actionShare_p3din->trigger();
    // The warning does not stop the upload: the name prompt follows it each time, so the prompt's
    // count marks the end of each of the three rounds.
    ASSERT_TRUE(qivui::waitFor([&] { return prompt.count == 1; }, 20000));
    ASSERT_EQ(boxes.boxes.size(), 1);
    EXPECT_EQ(boxes.boxes[0].icon, QMessageBox::Warning);
    EXPECT_EQ(boxes.boxes[0].title, QString());
    EXPECT_EQ(boxes.boxes[0].checkBox, QStringLiteral("Do not show this message again"));
    EXPECT_TRUE(boxes.boxes[0].text.endsWith(QStringLiteral(" [Err. 0x1700:02] ")));
    // The box was not ticked, so the setting stays off and the next upload has to warn again.
    EXPECT_FALSE(core()->config()->disableP3DWarning());

    boxes.tickCheckBoxes = true;
    w.ui()->actionShare_p3din->trigger();
    ASSERT_TRUE(qivui::waitFor([&] { return prompt.count == 2; }, 20000));
    ASSERT_EQ(boxes.boxes.size(), 2);
    EXPECT_TRUE(core()->config()->disableP3DWarning());
    QFile stored(core()->config()->path());
    ASSERT_TRUE(stored.open(QIODevice::ReadOnly));
    // Read only to be printed if the last check fails, so the message shows what was really stored
    // after the box was ticked.
    const QByteArray xml = stored.readAll();

    w.ui()->actionShare_p3din->trigger();
    ASSERT_TRUE(qivui::waitFor([&] { return prompt.count == 3; }, 20000));
    EXPECT_EQ(boxes.boxes.size(), 2); // no third warning
    // A second object reads the same file, which proves that the choice was saved and not just
    // held by the running configuration.
    CConfig reread(core()->config()->path(), nullptr);
    EXPECT_TRUE(reread.disableP3DWarning()) << xml.toStdString();
}

QIV_UI_CORE_TEST_PREPARED(MainWindowShareSketchfab, TheFormIsPresetFromTheScan, deployment(setup))
{
    WindowSession w;
    const int id = loadFromCollection(w, qivui::sampleScanPath(), QStringLiteral("bunny"));
    // The handler copies what it needs out of the form while the form is open; the checks run
    // after it has closed.
    struct Seen
    {
        int count = 0;
        QString name, warning;
        bool simplifyShown = false, warningShown = false;
    } seen;
    w.dialogHandler = [&seen](QWidget* widget) {
        auto* form = qobject_cast<SketchfabDialog*>(widget);
        if (!form)
            return false;
        ++seen.count;
        seen.name = form->name();
        // isHidden() tells whether the widget itself was hidden, whereas isVisible() would also be
        // false as long as the form around it is not shown.
        seen.simplifyShown = !form->findChild<QCheckBox*>("simplifyBox")->isHidden();
        seen.warningShown = !form->findChild<QWidget*>("warningWidget")->isHidden();
        seen.warning = form->findChild<QLabel*>("warningLabel")->text();
        QMetaObject::invokeMethod(form, "reject", Qt::QueuedConnection);
        return true;
    };
    const bool openCl = CCore::IsOpenClSupported;
    // First round: no OpenCL and no stored link, so neither the simplify box nor the warning may
    // show. The second round turns both on, and the warning has to name the stored link.
    CCore::IsOpenClSupported = false;
    w.ui()->actionShare_with_Sketchfab->trigger();
    ASSERT_TRUE(qivui::waitFor([&] { return seen.count == 1 && !QApplication::activeModalWidget(); }));
    EXPECT_EQ(seen.name, QStringLiteral("bunny"));
    EXPECT_FALSE(seen.simplifyShown);
    EXPECT_FALSE(seen.warningShown);

    CCore::IsOpenClSupported = true;
    const QString link = QStringLiteral("https://sketchfab.test/models/u1");
    ASSERT_TRUE(w->collection()->setSketchfabURL(id, link));
    w.ui()->actionShare_with_Sketchfab->trigger();
    ASSERT_TRUE(qivui::waitFor([&] { return seen.count == 2 && !QApplication::activeModalWidget(); }));
    EXPECT_TRUE(seen.simplifyShown);
    EXPECT_TRUE(seen.warningShown);
    EXPECT_TRUE(seen.warning.contains(link)) << seen.warning.toStdString();
    CCore::IsOpenClSupported = openCl;
}

QIV_UI_CORE_TEST_PREPARED(MainWindowShareFacebook, WithoutALinkItOffersTheUploadsAndThenEnds, deployment(setup))
{
    WindowSession w;
    loadFromCollection(w, qivui::sampleScanPath(), QStringLiteral("bunny"));
    qivui::BoxRecorder boxes;
    int forms = 0;
    QString formName;
    w.dialogHandler = [&](QWidget* widget) {
        auto* form = qobject_cast<SketchfabDialog*>(widget);
        if (!form)
            return false;
        ++forms;
        formName = form->name();
        QMetaObject::invokeMethod(form, "reject", Qt::QueuedConnection);
        return true;
    };
    const QString text = QStringLiteral("If you want to share your model on Facebook, you have to upload your model to "
                                        "P3D or Sketchfab first.\nWhere would you like to upload it now?");
    // Cancel has to end the command without a form. The second answer opens the Sketchfab form,
    // which the handler rejects, and the command then ends without another box, hence the total of
    // 2.
    boxes.clicks = QStringList {"Cancel", "Upload to Sketchfab"};
    w.ui()->actionShareFacebook->trigger();
    ASSERT_TRUE(boxesSeen(boxes, 1));
    EXPECT_EQ(forms, 0);
    w.ui()->actionShareFacebook->trigger();
    ASSERT_TRUE(qivui::waitFor([&] { return forms == 1 && !QApplication::activeModalWidget(); }));
    ASSERT_EQ(boxes.boxes.size(), 2);
    for (const SeenBox& box : boxes.boxes) {
        EXPECT_EQ(box.text, text);
        EXPECT_EQ(box.title, QStringLiteral("Share with Facebook"));
        EXPECT_EQ(box.icon, QMessageBox::Question);
        QStringList buttons = box.buttons;
        // Qt orders a message box's buttons by platform style, so the names are sorted before they
        // are compared.
        buttons.sort();
        EXPECT_EQ(buttons, (QStringList {"Cancel", "Upload to P3D", "Upload to Sketchfab"}));
    }
    EXPECT_EQ(formName, QStringLiteral("bunny"));
}

QIV_UI_CORE_TEST_PREPARED(MainWindowShareFacebook, WithBothLinksCancelChoosesNothing, deployment(setup))
{
    WindowSession w;
    const int id = loadFromCollection(w, qivui::sampleScanPath(), QStringLiteral("bunny"));
    ASSERT_TRUE(w->collection()->setP3DURL(id, QStringLiteral("https://p3d.test/m1")));
    ASSERT_TRUE(w->collection()->setSketchfabURL(id, QStringLiteral("https://sketchfab.test/models/m2")));
    qivui::BoxRecorder boxes;
    int dialogs = 0;
    // Counts whatever widget it is given and takes over none. The 0 expected at the end therefore
    // covers the upload forms and prompts alike, and relies on the question box going to the
    // recorder and not here.
    w.dialogHandler = [&dialogs](QWidget*) {
        ++dialogs;
        return false;
    };
    boxes.clicks = QStringList {"Cancel"};
    w.ui()->actionShareFacebook->trigger();
    ASSERT_TRUE(boxesSeen(boxes, 1));
    EXPECT_EQ(boxes.boxes[0].text,
              QStringLiteral("Your model uploaded to both <a href='https://p3d.test/m1' style='color:lightblue'>P3D</a> "
                             "and <a href='https://sketchfab.test/models/m2' style='color:lightblue'>Sketchfab</a>."
                             "\nWhich one you would like to use on Facebook?"));
    QStringList buttons = boxes.boxes[0].buttons;
    buttons.sort();
    EXPECT_EQ(buttons, (QStringList {"Cancel", "Use P3D", "Use Sketchfab"}));
    EXPECT_EQ(dialogs, 0);
}

QIV_UI_CORE_TEST(MainWindowShare, TwitterDoesNothing)
{
    WindowSession w;
    // Called by name through the meta-object, and the ASSERT fails if the window has no such
    // method to call.
    ASSERT_TRUE(QMetaObject::invokeMethod(w.window.get(), "shareTwitter"));
    // Keeps the event loop running for a moment, so that a dialog opened by a queued call would
    // still be counted.
    QTest::qWait(200);
    EXPECT_EQ(w.answerer.answered(), 0);
}
