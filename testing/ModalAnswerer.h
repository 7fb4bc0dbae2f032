#pragma once

#include <QDialog>
#include <QMessageBox>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QTimer>

#include <functional>

namespace qivtest {

// Answers modal widgets so that tests never hang on a dialog. While it lives it
// polls the application's active modal widget (and active popup / top-level
// message boxes); each one it finds is recorded and answered:
//  - a QMessageBox: the chosen standard button is clicked (or, when the box
//    lacks it, its escape button);
//  - any other dialog: the custom handler runs when given, else it is rejected.
// A widget whose dynamic property LeftToTest is true is left alone: the test
// answers it itself.
class ModalAnswerer : public QObject
{
    Q_OBJECT
public:
    static constexpr const char* LeftToTest = "qivLeftToTest";

    explicit ModalAnswerer(QMessageBox::StandardButton button = QMessageBox::Ok, QObject* parent = nullptr);

    void setButton(QMessageBox::StandardButton button) { m_button = button; }
    // Handler for widgets other than message boxes; return true when it answered.
    void setHandler(std::function<bool(QWidget*)> handler) { m_handler = std::move(handler); }

    int answered() const { return m_answered; }
    QStringList texts() const { return m_texts; }
    QStringList titles() const { return m_titles; }
    // Per message box: whether its text was shown as markup (rich text).
    QList<bool> richTexts() const { return m_richTexts; }

signals:
    // Emitted for each message box just before it is answered.
    void boxSeen(const QString& title, const QString& text);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void poll();
    bool answer(QWidget* widget);
    void track(QWidget* widget);

    QTimer m_timer;
    QMessageBox::StandardButton m_button;
    std::function<bool(QWidget*)> m_handler;
    // The widget being timed, forgotten when it hides or goes: the next box may
    // be shown before the next poll, even at the same address (a box on the
    // stack of the same caller), and must wait its own time.
    QPointer<QWidget> m_pending;
    qint64 m_seenAt = 0;
    int m_answered = 0;
    QStringList m_texts;
    QStringList m_titles;
    QList<bool> m_richTexts;
};

// Whether a message box shows its text as markup (rich text, or plain text
// that automatic detection takes for markup).
bool showsRichText(const QMessageBox* box);

// Counts the dialogs that `matches` picks as each is shown (and adds up their
// results), and runs `onShown` for each at that moment. The answerer above
// answers a dialog only once it has been up for a while, so a dialog that ends
// by itself sooner (a sign-in page that redirects at once) is never seen there.
class ShownDialogs : public QObject
{
public:
    explicit ShownDialogs(std::function<bool(QDialog*)> matches, std::function<void(QDialog*)> onShown = {});
    ~ShownDialogs() override;

    int shown = 0;
    int results = 0;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    std::function<bool(QDialog*)> m_matches;
    std::function<void(QDialog*)> m_onShown;
};

} // namespace qivtest
