#include "share/SharedLink.h"

#include <QDebug>
#include <QDesktopServices>
#include <QUrl>

namespace SharedLink {

bool isWebAddress(const QString& url)
{
    const QUrl parsed(url);
    const QString scheme = parsed.scheme();
    return parsed.isValid() && (scheme == QLatin1String("https") || scheme == QLatin1String("http")) &&
           !parsed.host().isEmpty();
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
