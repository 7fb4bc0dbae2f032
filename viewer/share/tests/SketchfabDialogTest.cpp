// The Sketchfab share form and login form: fields, the tag validator, the
// progress bar with its overlaid caption, the share and cancel paths.
#include "share/SketchfabDialog.h"
#include "share/SketchfabLoginDialog.h"

#include "UploadTestSupport.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QValidator>

// Checks two dialogs as a user meets them: each test builds the real form, sets it through its
// public setters or simulated keys and clicks, and reads the result from child widgets looked up
// by object name. The fixture writes a settings file in a temporary home before each test, and the
// forms take the maker name and the sign-up address from it, so a dialog has to be constructed
// after SetUp. No request is sent here; the share path ends at the emitted signal. Visibility
// checks need the dialog shown first, because a child of a hidden window reports itself invisible.
extern "C" const char* __lsan_default_suppressions()
{
    // LeakSanitizer looks this function up by its exact C name, and in a build without the
    // sanitizer nothing calls it. Each pattern takes one line and matches leaks whose stack passes
    // through that library, so leaks elsewhere still fail the run.
    return "leak:libfontconfig.so\n";
}

namespace {

using namespace uploadtest;

class SketchfabDialogTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        // Qt picks its platform plugin while the application object is being built, so the
        // variable has to be set before ensureApplication(); with an application already running
        // it would have no effect.
        if (!QApplication::instance())
            qputenv("QT_QPA_PLATFORM", "offscreen");
        ensureApplication("share_sketchfab_dialog_tests");
    }
    void SetUp() override
    {
        home = std::make_unique<qivtest::TempHome>();
        // The ampersand and the apostrophes in the sign-up address are deliberate: the login form
        // test checks how they are escaped inside an HTML attribute.
        writeSettings(home->qivRoot(), {{"maker_site_name", "Maker Site"},
                                        {"sketchfab_signup_url", "https://site.example/signup?a=1&b='x'"}});
    }
    void TearDown() override { home.reset(); }

    // Searches the whole widget tree below w by type and object name. A miss is recorded with the
    // name but does not stop the test, since a fatal assertion cannot be used in a function that
    // returns a value; callers that dereference the result at once rely on the widget being there.
    template <typename T>
    static T* child(QWidget& w, const char* name)
    {
        T* c = w.findChild<T*>(QLatin1String(name));
        EXPECT_NE(c, nullptr) << name;
        return c;
    }
    // The caption drawn over the bar: the bar's only label child.
    static QLabel* caption(QWidget& w) { return child<QProgressBar>(w, "progressBar")->findChild<QLabel*>(); }

    // Held by pointer so that SetUp and TearDown decide when the home appears and goes away.
    std::unique_ptr<qivtest::TempHome> home;
};

TEST_F(SketchfabDialogTest, FormHoldsItsFieldsAndTexts)
{
    SketchfabDialog d;
    EXPECT_EQ(d.objectName(), QStringLiteral("SketchfabDialog"));
    EXPECT_EQ(d.windowTitle(), QStringLiteral("Share With Sketchfab"));
    EXPECT_EQ(d.size(), QSize(532, 363));
    EXPECT_FALSE(d.windowFlags() & Qt::WindowContextHelpButtonHint);
    EXPECT_EQ(child<QLineEdit>(d, "nameEdit")->maxLength(), 48);
    // "Maker Site" comes from the settings written in SetUp, so this also shows that the form
    // reads them.
    EXPECT_EQ(child<QPlainTextEdit>(d, "descEdit")->placeholderText(), QStringLiteral("Uploaded with QIV by Maker Site"));
    EXPECT_EQ(child<QLineEdit>(d, "tagsEdit")->placeholderText(), QStringLiteral("Put your tags, separated by spaces"));
    auto* simplify = child<QCheckBox>(d, "simplifyBox");
    EXPECT_EQ(simplify->text(), QStringLiteral("Upload simplified model (original model will not be overwritten)"));
    EXPECT_EQ(simplify->toolTip(), QStringLiteral("Mesh dencity will be reduced and details baked to normal map"));
    EXPECT_FALSE(child<QLabel>(d, "logo")->pixmap(Qt::ReturnByValue).isNull());
    EXPECT_FALSE(child<QLabel>(d, "warningIcon")->pixmap(Qt::ReturnByValue).isNull());
    // The bar's built-in text is off because the overlaid label draws the caption; with both on,
    // two texts would overlap.
    EXPECT_FALSE(child<QProgressBar>(d, "progressBar")->isTextVisible());
    ASSERT_NE(caption(d), nullptr);
    EXPECT_EQ(caption(d)->alignment(), Qt::AlignCenter);
    // Without this call the two "not visible" checks below would pass for the wrong reason and the
    // spacer check would fail.
    d.show();
    EXPECT_FALSE(child<QProgressBar>(d, "progressBar")->isVisible());
    EXPECT_FALSE(child<QWidget>(d, "warningWidget")->isVisible());
    EXPECT_TRUE(child<QWidget>(d, "spacerWidget")->isVisible());
}

TEST_F(SketchfabDialogTest, TagsAcceptLettersDigitsUnderscoreBlankAndHyphenOnly)
{
    SketchfabDialog d;
    auto* tags = child<QLineEdit>(d, "tagsEdit");
    const QValidator* v = tags->validator();
    ASSERT_NE(v, nullptr);
    struct Case
    {
        QString text;
        bool ok;
    };
    // The empty text is acceptable because tags are optional. An accented letter is refused, so
    // "letters" means unaccented ones, and a tab does not count as a blank.
    for (const Case& c : std::vector<Case> {{"", true},
                                            {"scan head_01 my-model", true},
                                            {"ABC xyz 0123456789", true},
                                            {"a,b", false},
                                            {"tag#1", false},
                                            {"caf\u00e9", false},
                                            {"a\tb", false},
                                            {"a.b", false},
                                            {"semi;colon", false}}) {
        // validate() takes its text and cursor position by non-const reference and may change
        // them, hence the copy. Comparing with Acceptable makes an Intermediate verdict count as a
        // refusal.
        QString t = c.text;
        int pos = 0;
        EXPECT_EQ(v->validate(t, pos) == QValidator::Acceptable, c.ok) << c.text.toStdString();
    }
    d.show();
    tags->setFocus();
    // The line edit drops a keystroke its validator finds invalid and keeps the rest, so "#" and
    // "!" vanish while the text around them stays.
    QTest::keyClicks(tags, QStringLiteral("ab#c d-e_f!"));
    EXPECT_EQ(d.tags(), QStringLiteral("abc d-e_f"));
    // The name takes any character, up to 48.
    auto* name = child<QLineEdit>(d, "nameEdit");
    // The prefix has 15 characters, so 75 are typed: the field keeps the prefix and 33 of the 60
    // "x", and ignores the last 27.
    QTest::keyClicks(name, QStringLiteral("My #1, (best)! ") + QString(60, QLatin1Char('x')));
    EXPECT_EQ(d.name().size(), 48);
    EXPECT_TRUE(d.name().startsWith(QStringLiteral("My #1, (best)! ")));
    name->setText(QStringLiteral("Ünï été"));
    EXPECT_EQ(d.name(), QStringLiteral("Ünï été"));
}

TEST_F(SketchfabDialogTest, AccessorsAndTheAlreadySharedWarning)
{
    SketchfabDialog d;
    d.show();
    d.setName(QStringLiteral("Bust"));
    EXPECT_EQ(d.name(), QStringLiteral("Bust"));
    EXPECT_EQ(d.description(), QStringLiteral("Uploaded with QIV by Maker Site")); // untouched: the placeholder
    child<QPlainTextEdit>(d, "descEdit")->setPlainText(QStringLiteral("two\nlines"));
    EXPECT_EQ(d.description(), QStringLiteral("two\nlines"));

    child<QCheckBox>(d, "simplifyBox")->setChecked(true);
    // Switching the option off hides the box but leaves its tick, so simplifyChecked() still
    // returns true. A caller must not read a hidden box as unchecked.
    d.setSimplifyEnabled(false);
    EXPECT_FALSE(child<QCheckBox>(d, "simplifyBox")->isVisible());
    EXPECT_TRUE(d.simplifyChecked());
    d.setSimplifyEnabled(true);
    EXPECT_TRUE(child<QCheckBox>(d, "simplifyBox")->isVisible());

    auto* warning = child<QWidget>(d, "warningWidget");
    d.setUrl(QStringLiteral("https://site.example/models/abc"));
    EXPECT_TRUE(warning->isVisible());
    EXPECT_EQ(child<QLabel>(d, "warningLabel")->text(),
              QStringLiteral("This model is already shared with <a href='https://site.example/models/abc' "
                             "style='color:lightblue'>Sketchfab</a>"));
    // An address cannot leave its attribute.
    d.setUrl(QStringLiteral("https://site.example/x'onclick='y\"<b>"));
    // The apostrophes would end the single-quoted href, so they become %27; the double quote and
    // the angle brackets become HTML entities.
    EXPECT_EQ(child<QLabel>(d, "warningLabel")->text(),
              QStringLiteral("This model is already shared with <a href='https://site.example/x%27onclick=%27y&quot;"
                             "&lt;b&gt;' style='color:lightblue'>Sketchfab</a>"));
    // A stored link that is not a web address (or holds white space) is no link.
    for (const char* url : {"file:///etc/passwd", "https://site.example/x' onclick='y"}) {
        // The first address has a scheme other than the web's, the second contains a blank. In
        // both cases the warning still appears, but as plain text without an anchor.
        d.setUrl(QString::fromLatin1(url));
        EXPECT_TRUE(warning->isVisible());
        EXPECT_EQ(child<QLabel>(d, "warningLabel")->text(), QStringLiteral("This model is already shared with Sketchfab"))
            << url;
    }
    // An empty address means the model has not been shared, so the warning goes away.
    d.setUrl(QString());
    EXPECT_FALSE(warning->isVisible());
}

TEST_F(SketchfabDialogTest, ShareNeedsANameAndThenStaysDisabled)
{
    SketchfabDialog d;
    d.show();
    QSignalSpy share(&d, &SketchfabDialog::shareButtonClicked);
    auto* button = child<QPushButton>(d, "shareButton");
    {
        qivtest::ModalAnswerer answerer(QMessageBox::Ok);
        // The click opens a modal box that blocks until it is answered, so it is queued with a
        // zero timer and runs from the event loop that spinUntil() drives.
        QTimer::singleShot(0, button, &QPushButton::click);
        spinUntil([&] { return answerer.answered() > 0; }, 10000);
        EXPECT_EQ(answerer.texts(), QStringList {QStringLiteral("Name could not be empty!")});
        EXPECT_EQ(answerer.titles(), QStringList {QStringLiteral("Error")});
    }
    // A refused attempt emits nothing and leaves the button usable, so the user can type a name
    // and try again.
    EXPECT_EQ(share.count(), 0);
    EXPECT_TRUE(button->isEnabled());
    d.setName(QStringLiteral("x"));
    button->click();
    EXPECT_EQ(share.count(), 1);
    // Disabling the button after the accepted click keeps a second click from starting a second
    // share.
    EXPECT_FALSE(button->isEnabled());
}

TEST_F(SketchfabDialogTest, ProgressShowsTheBarWithItsCaption)
{
    SketchfabDialog d;
    d.show();
    // Brings the warning up first, so that the check further down shows progress hiding it.
    d.setUrl(QStringLiteral("https://site.example/m"));
    auto* bar = child<QProgressBar>(d, "progressBar");
    d.setProgressTitle(QStringLiteral("Preparing, please wait..."));
    EXPECT_EQ(caption(d)->text(), QStringLiteral("Preparing, please wait..."));
    // A negative value means busy: a range of 0 to 0 is Qt's indeterminate mode. The same call
    // swaps the warning and the spacer for the bar.
    d.setProgress(-1);
    EXPECT_TRUE(bar->isVisible());
    EXPECT_FALSE(child<QWidget>(d, "warningWidget")->isVisible());
    EXPECT_FALSE(child<QWidget>(d, "spacerWidget")->isVisible());
    EXPECT_EQ(bar->minimum(), 0);
    EXPECT_EQ(bar->maximum(), 0);
    EXPECT_EQ(caption(d)->text(), QStringLiteral("Preparing, please wait..."));

    d.setProgress(0);
    // The title is a template. %p is filled in from the current value now, and again when
    // setProgress() changes that value, as the step from 0 to 42 shows.
    d.setProgressTitle(QStringLiteral("Uploading %p%"));
    EXPECT_EQ(caption(d)->text(), QStringLiteral("Uploading 0%"));
    d.setProgress(42);
    EXPECT_EQ(bar->maximum(), 100);
    EXPECT_EQ(bar->value(), 42);
    EXPECT_EQ(caption(d)->text(), QStringLiteral("Uploading 42%"));
    // Busy mode has no percentage to show, so the last rendered text is kept instead of being
    // filled in with -1.
    d.setProgress(-1); // busy again; the caption stays
    EXPECT_EQ(bar->maximum(), 0);
    EXPECT_EQ(caption(d)->text(), QStringLiteral("Uploading 42%"));
    d.setProgress(7);
    // Both placeholders are replaced, not just the first.
    d.setProgressTitle(QStringLiteral("%p of %p"));
    EXPECT_EQ(caption(d)->text(), QStringLiteral("7 of 7"));

    // The caption follows the bar's size as the layout changes it.
    const int before = bar->width();
    d.resize(900, 400);
    settle(50);
    // Makes sure the bar really grew; otherwise equal sizes would prove nothing about the caption
    // following it.
    EXPECT_GT(bar->width(), before);
    EXPECT_EQ(caption(d)->size(), bar->size());

    d.setCancelEnabled(false);
    EXPECT_FALSE(child<QPushButton>(d, "cancelButton")->isEnabled());
    d.setCancelEnabled(true);
    EXPECT_TRUE(child<QPushButton>(d, "cancelButton")->isEnabled());
}

TEST_F(SketchfabDialogTest, CancelEscapeAndRejectEmitCancelFirst)
{
    // One fresh dialog for each way out: the button, the Escape key and a direct reject().
    for (int way = 0; way < 3; ++way) {
        SketchfabDialog d;
        d.show();
        QStringList order;
        QObject::connect(&d, &SketchfabDialog::cancelButtonClicked, [&] { order << "cancel"; });
        QObject::connect(&d, &QDialog::rejected, [&] { order << "rejected"; });
        if (way == 0)
            child<QPushButton>(d, "cancelButton")->click();
        else if (way == 1)
            QTest::keyClick(&d, Qt::Key_Escape);
        else
            d.reject();
        // Comparing the whole list proves the order and also that each signal came exactly once,
        // so a listener can abort its work before the dialog reports that it closed.
        EXPECT_EQ(order, (QStringList {"cancel", "rejected"})) << way;
        EXPECT_EQ(d.result(), int(QDialog::Rejected));
    }
}

TEST_F(SketchfabDialogTest, LoginFormAsksForNameAndHiddenPassword)
{
    SketchfabLoginDialog d;
    EXPECT_EQ(d.objectName(), QStringLiteral("SketchfabLoginDialog"));
    EXPECT_EQ(d.windowTitle(), QStringLiteral("Sketchfab Login"));
    EXPECT_EQ(d.size(), QSize(518, 232));
    EXPECT_FALSE(d.windowFlags() & Qt::WindowContextHelpButtonHint);
    EXPECT_EQ(child<QLineEdit>(d, "password")->echoMode(), QLineEdit::Password);
    auto* link = child<QLabel>(d, "label");
    // The ampersand turns into an entity and the apostrophes into %27, so the address stays within
    // its attribute and both query parameters survive.
    EXPECT_EQ(link->text(), QStringLiteral("Don't have an account? <a href='https://site.example/signup?a=1&amp;b=%27x%27' "
                                           "style='color:lightblue'>Sign up!</a>"));
    EXPECT_TRUE(link->openExternalLinks());
    EXPECT_TRUE(link->textInteractionFlags() & Qt::LinksAccessibleByKeyboard);
    d.show();
    QTest::keyClicks(child<QLineEdit>(d, "login"), QStringLiteral("me@example.org"));
    // The blank and the ampersand must come back unchanged: the form neither trims nor escapes
    // what was typed.
    QTest::keyClicks(child<QLineEdit>(d, "password"), QStringLiteral("p w&"));
    EXPECT_EQ(d.username(), QStringLiteral("me@example.org"));
    EXPECT_EQ(d.password(), QStringLiteral("p w&"));
    child<QDialogButtonBox>(d, "buttonBox")->button(QDialogButtonBox::Ok)->click();
    EXPECT_EQ(d.result(), int(QDialog::Accepted));
    // The same form is shown again, and Cancel has to replace the Accepted result left by the
    // first round.
    d.show();
    child<QDialogButtonBox>(d, "buttonBox")->button(QDialogButtonBox::Cancel)->click();
    EXPECT_EQ(d.result(), int(QDialog::Rejected));
}

} // namespace
