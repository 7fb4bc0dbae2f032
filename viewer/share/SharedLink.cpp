#include "share/SharedLink.h"

#include <QDebug>
#include <QDesktopServices>
#include <QUrl>

namespace SharedLink {

namespace {

// Characters that change how the text around them is shown: a link holding
// one could read as another address than the one it opens.
bool isBidiFormat(uint c)
{
    return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// White space, control and bidirectional-format characters; the parser would
// accept some of them (percent-encoded), but the shown text is the stored one.
bool hasHiddenCharacters(const QString& url)
{
    for (const uint c : url.toUcs4()) {
        if (QChar::isSpace(c) || QChar::category(c) == QChar::Other_Control || isBidiFormat(c))
            return true;
    }
    return false;
}

} // namespace

bool isWebAddress(const QString& url)
{
    if (hasHiddenCharacters(url))
        return false;
    const QUrl parsed(url);
    const QString scheme = parsed.scheme();
    // User info ("p3d.in@evil.example") makes the address read as another host's.
    return parsed.isValid() && (scheme == QLatin1String("https") || scheme == QLatin1String("http")) &&
           !parsed.host().isEmpty() && !parsed.authority().contains(QLatin1Char('@'));
}

bool open(const QString& url)
{
    if (!isWebAddress(url)) {
        qWarning().noquote() << QStringLiteral("shared link not opened (not a web address): ") + url;
        return false;
    }
    QDesktopServices::openUrl(QUrl(url));
    return true;
}

QString html(const QString& url, const QString& text)
{
    if (!isWebAddress(url)) {
        qWarning().noquote() << QStringLiteral("shared link shown as text (not a web address): ") + url;
        return text.toHtmlEscaped();
    }
    // The address goes into an attribute in single quotes: escape what could end it.
    const QString href = url.toHtmlEscaped().replace(QLatin1Char('\''), QStringLiteral("%27"));
    return QStringLiteral("<a href='%1' style='color:lightblue'>%2</a>").arg(href, text.toHtmlEscaped());
}

QString imported(const QString& url)
{
    if (url.isEmpty() || isWebAddress(url))
        return url;
    qWarning().noquote() << QStringLiteral("import: link dropped (not a web address): ") + url;
    return QString();
}

} // namespace SharedLink
