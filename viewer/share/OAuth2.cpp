/*
 * Signs in to one OAuth 2.0 service and keeps its refresh token between runs. authenticate() reads
 * the stored token and either refreshes it or runs the chosen grant; both ways send a form to the
 * token URL, whose reply arrives in tokenRetreived() or tokenRefreshed(). The code grant first
 * passes through a modal browser dialog, urlChanged() and exchangeCode(), with its state and
 * verifier held in members between those steps. A refresh refused with invalid_grant drops the
 * token and starts the grant remembered in m_grantType. Addresses, client identifier and extra
 * items must be set before authenticate(), as the requests are built from them.
 */
#include "share/OAuth2.h"
#include "core/SettingsFile.h"

#include "core/CommonConfig.h"
#include "core/UserInfo.h"
#include "core/WebProfile.h"
#include "share/CookieJar.h"
#include "share/SealedValue.h"

#include <QAuthenticator>
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDebug>
#include <QDialog>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSettings>
#include <QStandardPaths>
#include <QTimer>
#include <QUrl>
#include <QUrlQuery>
#include <QVBoxLayout>

#ifdef QT_WEBENGINEWIDGETS_LIB
#include <QWebEngineCookieStore>
#include <QWebEngineProfile>
#include <QWebEngineView>
#endif

#include <openssl/rand.h>

namespace {

// The strings given to SealedValue end in the same word but spell it out themselves, so changing
// this key does not change them.
const QString kRefreshKey = QStringLiteral("refreshtoken");
// Set in a service's group once its value has been written sealed.
const QString kSealedMarker = QStringLiteral("sealed");

// Returns the random bytes as unpadded URL-safe Base64, which needs no escaping in a query: 16
// bytes give 22 characters, 32 give 43. An empty string means the generator failed.
QString randomUrlSafe(int bytes)
{
    QByteArray raw(bytes, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), bytes) != 1)
        return {};
    return QString::fromLatin1(raw.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

// Key and value are encoded separately, so the '&' and '=' added here are the only separators: the
// value a+b&c under the key code becomes code=a%2Bb%26c. Order and duplicates are kept.
QByteArray encodeForm(const QList<QPair<QString, QString>>& form)
{
    QByteArray body;
    for (const auto& item : form) {
        if (!body.isEmpty())
            body += '&';
        body += QUrl::toPercentEncoding(item.first) + '=' + QUrl::toPercentEncoding(item.second);
    }
    return body;
}

// Gives 0 when no HTTP answer came, because the attribute is then an invalid variant.
int httpStatus(const QNetworkReply* reply)
{
    return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
}

// A reply that carries a token: no network error and a 2xx status (a 3xx is
// never followed, so the request and its secrets go to no other host).
bool replySucceeded(const QNetworkReply* reply)
{
    const int status = httpStatus(reply);
    return reply->error() == QNetworkReply::NoError && status >= 200 && status < 300;
}

// The second form serves a reply that Qt counts as error-free although its status is outside 2xx,
// such as a 302 that was not followed.
QString replyErrorText(const QNetworkReply* reply)
{
    if (reply->error() != QNetworkReply::NoError)
        return reply->errorString();
    return QStringLiteral("HTTP status %1").arg(httpStatus(reply));
}

// What of an error body may be logged: the standard error fields only, as the
// rest may echo the request.
QString errorFields(const QJsonObject& object)
{
    return QStringLiteral("error=\"%1\" error_description=\"%2\"")
        .arg(object.value(QStringLiteral("error")).toString(),
             object.value(QStringLiteral("error_description")).toString());
}

// On failure *object keeps its old content. Valid JSON that is an array fails too, and gets its
// own text because the parser has no error to report for it.
bool parseObject(const QByteArray& body, QJsonObject* object, QString* parseError = nullptr)
{
    QJsonParseError error {};
    const QJsonDocument doc = QJsonDocument::fromJson(body, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject()) {
        if (parseError)
            *parseError = error.error != QJsonParseError::NoError ? error.errorString()
                                                                   : QStringLiteral("not a JSON object");
        return false;
    }
    *object = doc.object();
    return true;
}

// An absent key, a value of another type and an empty string all count as missing; *value is then
// left alone.
bool stringField(const QJsonObject& object, const QString& key, QString* value)
{
    const QJsonValue v = object.value(key);
    if (!v.isString() || v.toString().isEmpty())
        return false;
    *value = v.toString();
    return true;
}

} // namespace

OAuth2::OAuth2(QObject* parent)
    : QObject(parent)
{
    // Set on the manager, so it holds for each request postForm() makes; a redirect then ends as a
    // plain 3xx reply, which replySucceeded() turns down.
    m_manager.setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
}

OAuth2::~OAuth2()
{
    // The list owns the items that addQueryItem() allocates.
    qDeleteAll(m_queryItems);
}

// Translated in the "QObject" context, so a translation must be filed there and not under OAuth2.
// The bracketed code is added outside the translated text and stays the same in every language.
QString OAuth2::authFailedMessage()
{
    return QCoreApplication::translate("QObject", "Failed to authenticate. Please try again later!") +
           QStringLiteral(" Err. [0x2200:05]");
}

QString OAuth2::badCredentialsMessage()
{
    return QCoreApplication::translate("QObject", "Invalid username or password.") +
           QStringLiteral(" Err. [0x2200:06]");
}

// One file serves all services, each in its own group. The generic data location has no
// application part, so the folders are spelled out here.
QString OAuth2::tokenStorePath()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QStringLiteral("/Mardoxa/QIV/") +
           QStringLiteral("common/") + QStringLiteral("tokens.ini");
}

// Items stay in the list for the life of the object, so a second sign-in sends them again.
void OAuth2::addQueryItem(AuthorizationStep step, const QString& key, const QString& value)
{
    m_queryItems.append(new QueryItem {step, key, value});
}

void OAuth2::authenticate(GrantType grant)
{
    // Kept for tokenRefreshed(), which has to know the grant to start when the refresh token is
    // refused.
    m_grantType = grant;
    m_keyLookup.reset(); // a new sign-in may ask the credential store again
    // Needs the token URL to be set already: the group is derived from it, and without a host no
    // stored token is found.
    readTokens();
    if (!m_refreshToken.isEmpty()) {
        refresh();
        return;
    }
    qDebug() << "Granting access";
    if (grant == AuthorizationCodeGrant)
        grantByCode();
    else
        grantByPassword();
}

// Only the host counts, not the port or path, so services whose token URLs share a host also share
// one stored token.
QString OAuth2::tokenGroup() const
{
    return QUrl(m_tokenUrl).host(QUrl::FullyDecoded);
}

void OAuth2::readTokens()
{
    // Cleared first, so that each early return below leaves no token and authenticate() goes on to
    // the grant.
    m_refreshToken.clear();
    const QString group = tokenGroup();
    if (group.isEmpty())
        return;
    // The same m_keyLookup serves saveTokens() and the cookie load, which is how one sign-in asks
    // the credential store at most once.
    const SealKeyStore::Operation operation(&m_keyLookup);
    QSettings settings(tokenStorePath(), QSettings::IniFormat);
    if (!qiv::settingsDecode(settings))
        return;
    settings.beginGroup(group);
    const QByteArray stored = settings.value(kRefreshKey).toString().toUtf8();
    const bool sealedGroup = settings.value(kSealedMarker).toBool();
    settings.endGroup();
    if (stored.isEmpty())
        return;

    // The marker decides what an unsealed value means: in a group already written sealed it is
    // refused, in a group without the marker it is taken over.
    if (!SealedValue::looksSealed(stored)) {
        if (sealedGroup) {
            qWarning().noquote() << "token store: the refresh token of" << group << "is not sealed; ignored";
            return;
        }
        // Written by an older version: used once and sealed at once.
        m_refreshToken = QString::fromUtf8(stored);
        // This also sets the marker. If sealing fails the file stays as it was, and the token in
        // memory still serves this sign-in.
        saveTokens();
        return;
    }
    QByteArray plain;
    // The second argument names file, group and key, and must equal the one in saveTokens(); for
    // the host files.example it is tokens.ini/files.example/refreshtoken. On each result but Ok
    // the member stays empty, which leads to a new grant.
    switch (SealedValue::open(stored, "tokens.ini/" + group.toUtf8() + "/refreshtoken", &plain)) {
    case SealedValue::Opened::Ok:
        m_refreshToken = QString::fromUtf8(plain);
        break;
    case SealedValue::Opened::NoKey:
        qWarning().noquote() << "token store: the credential store gave no key; the refresh token of" << group
                             << "is not used";
        break;
    case SealedValue::Opened::Rejected:
        qWarning().noquote() << "token store: the refresh token of" << group
                             << "is damaged or was sealed elsewhere; ignored";
        break;
    }
}

// Writes m_refreshToken even when it is empty: tokenRefreshed() clears the member and calls this
// to blank the stored value, a case that needs no key.
void OAuth2::saveTokens()
{
    const QString group = tokenGroup();
    if (group.isEmpty())
        return;
    const SealKeyStore::Operation operation(&m_keyLookup);
    QString stored;
    if (!m_refreshToken.isEmpty()) {
        QByteArray sealed;
        if (!SealedValue::seal(m_refreshToken.toUtf8(), "tokens.ini/" + group.toUtf8() + "/refreshtoken", &sealed)) {
            qWarning().noquote() << "token store: no sealing key; the refresh token of" << group << "is not saved";
            // Nothing has been written yet, so a value stored earlier stays in the file.
            return;
        }
        stored = QString::fromLatin1(sealed);
    }
    QSettings settings(tokenStorePath(), QSettings::IniFormat);
    if (!qiv::settingsDecode(settings))
        return;
    settings.beginGroup(group);
    settings.setValue(kRefreshKey, stored);
    settings.setValue(kSealedMarker, true);
    settings.endGroup();
    // Forces the write now, so that the status checked next covers it.
    settings.sync();
    if (settings.status() != QSettings::NoError)
        qWarning() << "token store: cannot write" << tokenStorePath();
}

// Extras come after the standard fields and replace none of them; a repeated key is sent twice.
void OAuth2::appendExtras(Form& form, AuthorizationStep step) const
{
    for (const QueryItem* item : m_queryItems)
        if (item->step == step)
            form.append({item->key, item->value});
}

// The answer is delivered from the event loop, so callers can connect to finished() after this
// returns without missing it. An empty authorization sends no such header.
QNetworkReply* OAuth2::postForm(const Form& form, const QByteArray& authorization)
{
    QNetworkRequest request{QUrl(m_tokenUrl)};
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/x-www-form-urlencoded"));
    if (!authorization.isEmpty())
        request.setRawHeader("Authorization", authorization);
    return m_manager.post(request, encodeForm(form));
}

// The signal goes out last, because a receiver may end the owner, as P3D::finish() does with the
// object that holds this one.
void OAuth2::failWithBox(const QString& message)
{
    userinfo::standard_error(nullptr, message, msg_Error, QMessageBox::Ok);
    emit error();
}

// Stays in exec() until the login window closes. The code is not returned from here: urlChanged()
// picks it up and calls exchangeCode() while the modal loop is still running.
void OAuth2::grantByCode()
{
#ifdef QT_WEBENGINEWIDGETS_LIB
    m_cookieJar = new CookieJar(this);
    {
        // The block ends the key operation before the modal loop starts, instead of holding it for
        // as long as the user takes to log in.
        const SealKeyStore::Operation operation(&m_keyLookup);
        m_cookieJar->load();
    }

    auto* dialog = new QDialog(m_parentWidget, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                                                   Qt::WindowSystemMenuHint);
    auto* layout = new QVBoxLayout(dialog);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    dialog->setWindowIcon(m_loginWindowIcon);
    dialog->setWindowTitle(m_loginWindowTitle);
    // Closing the window therefore destroys it, and that is what the destroyed() connection below
    // turns into canceled().
    dialog->setAttribute(Qt::WA_DeleteOnClose);

    qivWebProfile(); // the default profile, in the viewer's own folder, before its first page
    auto* view = new QWebEngineView(dialog);
    view->setContextMenuPolicy(Qt::NoContextMenu);
    layout->addWidget(view);
    view->page()->profile()->cookieStore()->loadAllCookies();

    connect(view, &QWebEngineView::urlChanged, this, &OAuth2::urlChanged);
    connect(view, &QWebEngineView::loadFinished, this, &OAuth2::checkViewLoad);
    // destroyed() is emitted from within the destructor, so canceled() waits for the next turn of
    // the event loop, when the teardown is over. After a redirect urlChanged() cuts this
    // connection, or a finished login would also report a cancel.
    connect(
        dialog, &QObject::destroyed, this,
        [this] { QTimer::singleShot(0, this, [this] { emit canceled(); }); }, Qt::DirectConnection);

    // Fresh for each grant. Should the generator fail, m_state is empty and urlChanged() refuses
    // the redirect.
    m_state = randomUrlSafe(16);
    m_codeVerifier = randomUrlSafe(32);
    // Only this hash passes through the browser; exchangeCode() sends the verifier itself, which
    // lets the service tie the two requests together. The hash covers the 43-character text, not
    // the 32 raw bytes.
    const QByteArray challenge = QCryptographicHash::hash(m_codeVerifier.toLatin1(), QCryptographicHash::Sha256)
                                     .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("client_id"), m_clientIdentifier);
    query.addQueryItem(QStringLiteral("response_type"), QStringLiteral("code"));
    query.addQueryItem(QStringLiteral("redirect_uri"), m_redirectUri);
    query.addQueryItem(QStringLiteral("state"), m_state);
    query.addQueryItem(QStringLiteral("code_challenge"), QString::fromLatin1(challenge));
    query.addQueryItem(QStringLiteral("code_challenge_method"), QStringLiteral("S256"));
    for (const QueryItem* item : qAsConst(m_queryItems))
        if (item->step == AuthorizeStep)
            query.addQueryItem(item->key, item->value);
    // Every item fully encoded, so '&', '+', '=' or '#' in a value stay inside it.
    QString encoded;
    // Items are decoded before they are encoded, so nothing is encoded twice: a '/' ends up as
    // %2F, not %252F.
    for (const auto& item : query.queryItems(QUrl::FullyDecoded)) {
        if (!encoded.isEmpty())
            encoded += QLatin1Char('&');
        encoded += QString::fromLatin1(QUrl::toPercentEncoding(item.first) + '=' +
                                       QUrl::toPercentEncoding(item.second));
    }
    QUrl login(m_authorizationUrl);
    login.setQuery(encoded, QUrl::StrictMode);

    emit webViewOpened();
    view->load(login);
    dialog->resize(1024, 750);
    // Returns once the user closes the window or urlChanged() accepts it. The dialog deletes
    // itself on closing, so neither dialog nor view may be used after this line.
    dialog->exec();
#else
    qWarning() << "grantByCode: this build has no embedded browser";
    failWithBox(authFailedMessage());
#endif
}

void OAuth2::urlChanged(const QUrl& url)
{
    // The query is cut from the log because the final redirect carries the code and the state
    // there.
    qDebug().noquote() << QStringLiteral("Redirected to: ") +
                              url.toString(QUrl::RemoveQuery | QUrl::RemoveFragment | QUrl::RemoveUserInfo);
    // All but the query must match character for character: a redirect to /cb is not taken for a
    // configured /cb/. Other addresses are pages of the login itself and pass by.
    if (url.toString(QUrl::RemoveQuery) != m_redirectUri)
        return;
#ifdef QT_WEBENGINEWIDGETS_LIB
    auto* view = qobject_cast<QWebEngineView*>(sender());
    if (!view)
        return;
    // Both disconnects come before the dialog closes: another address change would run this
    // handler again, and the dialog's destruction would emit canceled().
    view->disconnect();
    if (auto* dialog = qobject_cast<QDialog*>(view->parent())) {
        dialog->disconnect();
        qDebug() << "closing web dialog";
        // Ends the modal loop in grantByCode(), which resumes only after this handler has
        // returned.
        dialog->accept();
    }
#else
    return;
#endif
    emit webViewClosed();

    // Taken out of the member at once, so a state serves one redirect; a second one finds it empty
    // and is refused.
    const QString expectedState = m_state;
    m_state.clear();
    const QUrlQuery query(url);
    // Succeeds only if the key occurs exactly once: code=1&code=2 gives two values, and choosing
    // either would be a guess.
    auto single = [&query](const QString& key, QString* value) {
        const QStringList all = query.allQueryItemValues(key, QUrl::FullyDecoded);
        if (all.size() != 1)
            return false;
        *value = all.first();
        return true;
    };
    QString state;
    QString code;
    QString errorCode;
    // Comes before error and code are looked at, so that neither is believed from a redirect this
    // request did not cause.
    if (expectedState.isEmpty() || !single(QStringLiteral("state"), &state) || state != expectedState) {
        qDebug() << "authorization redirect without the request's state; refused";
        failWithBox(authFailedMessage());
        return;
    }
    const bool hasCode = query.hasQueryItem(QStringLiteral("code"));
    const bool hasError = query.hasQueryItem(QStringLiteral("error"));
    if (hasError && !hasCode && single(QStringLiteral("error"), &errorCode)) {
        qDebug().noquote() << QStringLiteral("authorization refused: ") + errorCode;
        // The user said no on the service's own page, which is a cancel and needs no error box.
        if (errorCode == QLatin1String("access_denied"))
            emit canceled();
        else
            failWithBox(authFailedMessage());
        return;
    }
    // Also catches a redirect with both error and code, and one with a repeated error, which fall
    // through the branch above.
    if (hasError || !single(QStringLiteral("code"), &code) || code.isEmpty()) {
        qDebug() << "authorization redirect without a usable code";
        failWithBox(authFailedMessage());
        return;
    }
    exchangeCode(code);
}

void OAuth2::exchangeCode(const QString& code)
{
    Form form {{QStringLiteral("grant_type"), QStringLiteral("authorization_code")},
               {QStringLiteral("code"), code},
               {QStringLiteral("redirect_uri"), m_redirectUri},
               {QStringLiteral("client_id"), m_clientIdentifier},
               {QStringLiteral("code_verifier"), m_codeVerifier}};
    // The form holds its own copy by now; the verifier belongs to this one exchange.
    m_codeVerifier.clear();
    appendExtras(form, TokenStep);
    QNetworkReply* reply = postForm(form);
    connect(reply, &QNetworkReply::finished, this, &OAuth2::tokenRetreived);
    qDebug() << "Authorization Code received, querying tokens";
}

void OAuth2::checkViewLoad(bool)
{
    // A page that fails to load leaves the login window open; closing it cancels.
}

void OAuth2::grantByPassword()
{
    qDebug() << "grantByPassword";
    QAuthenticator authenticator;
    emit authenticationRequired(&authenticator);
    // An authenticator nobody has filled in is still null, whether the user gave up or no receiver
    // was connected.
    if (authenticator.isNull()) {
        emit canceled();
        return;
    }
    Form form {{QStringLiteral("grant_type"), QStringLiteral("password")},
               {QStringLiteral("username"), authenticator.user()},
               {QStringLiteral("password"), authenticator.password()}};
    appendExtras(form, TokenStep);
    // Without that option the variant is invalid and gives an empty array, so postForm() leaves
    // the header out.
    QNetworkReply* reply = postForm(form, authenticator.option(QStringLiteral("Authorization")).toByteArray());
    connect(reply, &QNetworkReply::finished, this, &OAuth2::tokenRetreived);
}

// Needs a non-empty m_refreshToken, which authenticate() checks. The reply goes to a handler of
// its own because a refusal here can still fall back to the grant.
void OAuth2::refresh()
{
    qDebug() << "Refreshing tokens";
    Form form {{QStringLiteral("grant_type"), QStringLiteral("refresh_token")},
               {QStringLiteral("refresh_token"), m_refreshToken},
               {QStringLiteral("redirect_uri"), m_redirectUri},
               {QStringLiteral("client_id"), m_clientIdentifier}};
    appendExtras(form, RefreshStep);
    QNetworkReply* reply = postForm(form);
    connect(reply, &QNetworkReply::finished, this, &OAuth2::tokenRefreshed);
}

// Takes the reply of both the code exchange and the password request.
void OAuth2::tokenRetreived()
{
    auto* reply = qobject_cast<QNetworkReply*>(sender());
    if (!reply)
        return;
    const QByteArray body = reply->readAll();
    QJsonObject object;
    if (!replySucceeded(reply)) {
        if (!parseObject(body, &object)) {
            qDebug().noquote() << QStringLiteral("Fail to receice token: ") + replyErrorText(reply) +
                                      QStringLiteral(" (no JSON body)");
            failWithBox(authFailedMessage());
            return;
        }
        qDebug().noquote() << QStringLiteral("Fail to receice token: ") + replyErrorText(reply) + QLatin1Char(' ') +
                                  errorFields(object);
        // Wrong credentials are recognised by this exact text alone; any other wording gets the
        // general message.
        const QJsonValue description = object.value(QStringLiteral("error_description"));
        failWithBox(description.isString() && description.toString() == QLatin1String("Invalid credentials given.")
                        ? badCredentialsMessage()
                        : authFailedMessage());
        return;
    }
    QString access;
    QString refreshToken;
    if (!parseObject(body, &object)) {
        qDebug() << "Fail to receice token: the reply is not JSON";
        emit error();
        return;
    }
    // A first sign-in needs both tokens. The members are set only after both were found, so a
    // partial reply changes nothing.
    if (!stringField(object, QStringLiteral("access_token"), &access) ||
        !stringField(object, QStringLiteral("refresh_token"), &refreshToken)) {
        qDebug() << "Fail to receice token:";
        emit error();
        return;
    }
    m_accessToken = access;
    m_refreshToken = refreshToken;
    // A failed save is only logged: the sign-in still counts, but the token is not there for the
    // next one.
    saveTokens();
    qDebug() << "Tokens received";
    emit authenticated();
}

void OAuth2::tokenRefreshed()
{
    auto* reply = qobject_cast<QNetworkReply*>(sender());
    if (!reply)
        return;
    qDebug() << "Token refresh reply received";
    const QByteArray body = reply->readAll();
    QJsonObject object;
    QString parseError;
    if (!replySucceeded(reply)) {
        if (!parseObject(body, &object, &parseError)) {
            qDebug().noquote() << replyErrorText(reply) + QStringLiteral("; Fail to parse error message: ") + parseError;
            failWithBox(authFailedMessage());
            return;
        }
        qDebug().noquote() << replyErrorText(reply) << errorFields(object);
        const QString code = object.value(QStringLiteral("error")).toString();
        // The service no longer accepts the token. It is blanked in the file before the grant
        // starts, so a login the user then cancels does not leave it to be tried again.
        if (code == QLatin1String("invalid_grant")) {
            qDebug() << "invalid_grant received, granting access";
            m_refreshToken.clear();
            saveTokens();
            if (m_grantType == AuthorizationCodeGrant)
                grantByCode();
            else
                grantByPassword();
            return;
        }
        // Other refusals keep the stored token, so a passing server error does not force a new
        // login next time.
        qDebug().noquote() << QStringLiteral("error: ") + code;
        failWithBox(authFailedMessage());
        return;
    }
    if (!parseObject(body, &object, &parseError)) {
        qDebug().noquote() << QStringLiteral("Fail to parse reply: ") + parseError;
        failWithBox(authFailedMessage());
        return;
    }
    QString access;
    if (!stringField(object, QStringLiteral("access_token"), &access)) {
        qDebug() << "Invalid server responce:";
        failWithBox(authFailedMessage());
        return;
    }
    // A service may keep the refresh token it issued: then the stored one stays.
    QString refreshToken;
    if (stringField(object, QStringLiteral("refresh_token"), &refreshToken))
        m_refreshToken = refreshToken;
    m_accessToken = access;
    // Runs even if the token did not change; it is then sealed and written anew.
    saveTokens();
    emit authenticated();
}
