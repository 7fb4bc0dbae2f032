#pragma once

#include "share/SealKeyStore.h"

#include <QIcon>
#include <QList>
#include <QNetworkAccessManager>
#include <QObject>
#include <QPair>
#include <QString>

class CookieJar;
class QAuthenticator;
class QUrl;
class QWidget;

// OAuth 2.0 sign-in for one service: the authorisation-code grant (login page
// in an embedded browser, with state and PKCE S256) or the resource-owner
// password grant (credentials from the owner through authenticationRequired).
// A stored refresh token is tried first; "invalid_grant" falls back to the
// grant. The refresh token is kept sealed in "tokens.ini", the access token in
// memory only. Each authenticate() ends in exactly one of authenticated(),
// error() or canceled(). Main thread only. Tokens, codes, passwords and client
// secrets are never logged or shown.
class OAuth2 : public QObject
{
    Q_OBJECT
public:
    enum GrantType : qint32 {
        AuthorizationCodeGrant = 0,
        PasswordGrant = 1,
    };
    enum AuthorizationStep : qint32 {
        AuthorizeStep = 0, // query of the authorisation address
        TokenStep = 1,     // body of the code exchange and of the password request
        RefreshStep = 2,   // body of the refresh request
    };

    explicit OAuth2(QObject* parent = nullptr);
    ~OAuth2() override;

    void setClientIdentifier(const QString& value) { m_clientIdentifier = value; }
    void setAuthorizationUrl(const QString& value) { m_authorizationUrl = value; }
    void setTokenUrl(const QString& value) { m_tokenUrl = value; }
    void setRedirectURI(const QString& value) { m_redirectUri = value; }
    void setScope(const QString& value) { m_scope = value; }
    void setLoginWindowTitle(const QString& value) { m_loginWindowTitle = value; }
    void setLoginWindowIcon(const QIcon& value) { m_loginWindowIcon = value; }
    void setParentWidget(QWidget* widget) { m_parentWidget = widget; }

    QString clientIdentifier() const { return m_clientIdentifier; }
    QString authorizationUrl() const { return m_authorizationUrl; }
    QString tokenUrl() const { return m_tokenUrl; }
    QString redirectURI() const { return m_redirectUri; }
    QString scope() const { return m_scope; }
    QString accessToken() const { return m_accessToken; }

    // Appends an extra item for one step; duplicates are all sent.
    void addQueryItem(AuthorizationStep step, const QString& key, const QString& value);

    // Starts the sign-in. Connect to the signals first: the password grant
    // emits authenticationRequired() from inside this call.
    void authenticate(GrantType grant);

    // The refresh token of this service (group: the token URL's host) from and
    // into "tokens.ini". Both belong to the sign-in that authenticate() last
    // started: in one sign-in the credential store is asked at most once.
    void readTokens();
    void saveTokens();
    static QString tokenStorePath();

    void grantByCode();
    void grantByPassword();
    void refresh();

    // Handlers, connected by member-function pointer.
    void urlChanged(const QUrl& url);
    void checkViewLoad(bool ok);
    void tokenRetreived();
    void tokenRefreshed();

    static QString authFailedMessage();
    static QString badCredentialsMessage();

signals:
    void authenticated();
    void error();
    void canceled();
    // The authenticator lives only during the emission (connect directly). Set
    // user and password to go on, optionally the option "Authorization" (sent
    // verbatim as that header); leave it empty to cancel.
    void authenticationRequired(QAuthenticator* authenticator);
    void webViewOpened();
    void webViewClosed();

private:
    struct QueryItem
    {
        AuthorizationStep step;
        QString key;
        QString value;
    };
    using Form = QList<QPair<QString, QString>>;

    QString tokenGroup() const;
    void appendExtras(Form& form, AuthorizationStep step) const;
    QNetworkReply* postForm(const Form& form, const QByteArray& authorization = QByteArray());
    void failWithBox(const QString& message);
    void exchangeCode(const QString& code);

    QWidget* m_parentWidget = nullptr;
    CookieJar* m_cookieJar = nullptr;
    QString m_refreshToken;
    QString m_accessToken;
    QString m_clientIdentifier;
    QString m_authorizationUrl;
    QString m_tokenUrl;
    QString m_scope;
    QString m_redirectUri;
    QNetworkAccessManager m_manager;
    GrantType m_grantType = AuthorizationCodeGrant;
    QString m_loginWindowTitle;
    QIcon m_loginWindowIcon;
    QList<QueryItem*> m_queryItems;
    // Per code grant: the state echoed by the redirect and the PKCE verifier.
    QString m_state;
    QString m_codeVerifier;
    SealKeyStore::Lookup m_keyLookup; // of the current sign-in
};
