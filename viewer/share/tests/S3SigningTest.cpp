// Signature Version 4 signing: function level against the published example
// values of Signature Version 4, request level against botocore.
#include "share/S3Client_p.h"
#include "testing/peers/LoopbackPeers.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include <atomic>
#include <thread>
#include <vector>

namespace {

const QByteArray kEmptyHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
// Example key pair of the signature documentation.
const QByteArray kExampleAccessKey = "AKIAIOSFODNN7EXAMPLE";
const QByteArray kExampleS3Secret = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
const QByteArray kExampleSecret = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";

QDateTime utc(int y, int mo, int d, int h, int mi, int s)
{
    return QDateTime(QDate(y, mo, d), QTime(h, mi, s), Qt::UTC);
}

QByteArray sha256Hex(const QByteArray& data)
{
    return S3ClientPrivate::hash(data).toHex();
}

class SigningTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { qivtest::peers::ensureCoreApplication(); }
};

TEST_F(SigningTest, DerivesTheDocumentedSigningKey)
{
    // Key derivation example of the signature documentation (service "iam").
    const QByteArray key = S3ClientPrivate::deriveSigningKey(kExampleSecret, "20120215", "us-east-1", "iam");
    EXPECT_EQ(key.toHex(), QByteArray("f4780e2d9f65fa895f9c67b32ce1baf0b0d8a43505a000a1a9e090d414db404d"));
    EXPECT_EQ(key.size(), 32);
}

TEST_F(SigningTest, FormatsDateAndDateTimeInUtc)
{
    const QDateTime t = utc(2013, 5, 24, 0, 0, 0);
    EXPECT_EQ(S3ClientPrivate::formatDate(t.date()), QByteArray("20130524"));
    EXPECT_EQ(S3ClientPrivate::formatDateTime(t), QByteArray("20130524T000000Z"));
    EXPECT_EQ(S3ClientPrivate::formatDateTime(utc(2024, 12, 31, 23, 5, 9)), QByteArray("20241231T230509Z"));
    // A local time is written as its UTC instant.
    const QDateTime offset(QDate(2020, 1, 1), QTime(1, 30, 0), Qt::OffsetFromUTC, 3600);
    EXPECT_EQ(S3ClientPrivate::formatDateTime(offset), QByteArray("20200101T003000Z"));
}

TEST_F(SigningTest, CanonicalRequestOfTheDocumentedGetObject)
{
    const QHash<QByteArray, QByteArray> headers{{"Host", "examplebucket.s3.amazonaws.com"},
                                                {"Range", "bytes=0-9"},
                                                {"x-amz-content-sha256", kEmptyHash},
                                                {"x-amz-date", "20130524T000000Z"}};
    const QByteArray canonical =
        S3ClientPrivate::formatCanonicalRequest("GET", "/test.txt", "", headers, sha256Hex(""));
    EXPECT_EQ(canonical, QByteArray("GET\n/test.txt\n\n"
                                    "host:examplebucket.s3.amazonaws.com\n"
                                    "range:bytes=0-9\n"
                                    "x-amz-content-sha256:" + kEmptyHash + "\n"
                                    "x-amz-date:20130524T000000Z\n"
                                    "\n"
                                    "host;range;x-amz-content-sha256;x-amz-date\n" + kEmptyHash));
    EXPECT_EQ(sha256Hex(canonical),
              QByteArray("7344ae5b7ee6c3e7e6b0fe0640412a37625d1fbfff95c48bbb2dc43964946972"));
    EXPECT_EQ(S3ClientPrivate::formatStringToSign(utc(2013, 5, 24, 0, 0, 0), "us-east-1", "s3", sha256Hex(canonical)),
              QByteArray("AWS4-HMAC-SHA256\n20130524T000000Z\n20130524/us-east-1/s3/aws4_request\n"
                         "7344ae5b7ee6c3e7e6b0fe0640412a37625d1fbfff95c48bbb2dc43964946972"));
}

struct DocumentedCase
{
    const char* name;
    QByteArray method, path, query, payload, secret, region, service;
    QDateTime time;
    QHash<QByteArray, QByteArray> headers;
    QByteArray signature;
    QByteArray signedHeaders;
};

TEST_F(SigningTest, SignaturesOfTheDocumentedExamples)
{
    const QDateTime t2013 = utc(2013, 5, 24, 0, 0, 0);
    const QDateTime t2015 = utc(2015, 8, 30, 12, 36, 0);
    const QByteArray welcome = "Welcome to Amazon S3.";
    const std::vector<DocumentedCase> cases = {
        {"s3 get object", "GET", "/test.txt", "", "", kExampleS3Secret, "us-east-1", "s3", t2013,
         {{"Host", "examplebucket.s3.amazonaws.com"},
          {"Range", "bytes=0-9"},
          {"x-amz-content-sha256", kEmptyHash},
          {"x-amz-date", "20130524T000000Z"}},
         "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41",
         "host;range;x-amz-content-sha256;x-amz-date"},
        {"s3 put object, $ in the name", "PUT", "/test$file.text", "", welcome, kExampleS3Secret, "us-east-1", "s3",
         t2013,
         {{"Host", "examplebucket.s3.amazonaws.com"},
          {"Date", "Fri, 24 May 2013 00:00:00 GMT"},
          {"x-amz-date", "20130524T000000Z"},
          {"x-amz-storage-class", "REDUCED_REDUNDANCY"},
          {"x-amz-content-sha256", sha256Hex(welcome)}},
         "98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd",
         "date;host;x-amz-content-sha256;x-amz-date;x-amz-storage-class"},
        {"s3 bucket sub-resource without value", "GET", "/", "lifecycle", "", kExampleS3Secret, "us-east-1", "s3",
         t2013,
         {{"Host", "examplebucket.s3.amazonaws.com"},
          {"x-amz-date", "20130524T000000Z"},
          {"x-amz-content-sha256", kEmptyHash}},
         "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543",
         "host;x-amz-content-sha256;x-amz-date"},
        {"s3 list objects, two parameters", "GET", "/", "max-keys=2&prefix=J", "", kExampleS3Secret, "us-east-1",
         "s3", t2013,
         {{"Host", "examplebucket.s3.amazonaws.com"},
          {"x-amz-date", "20130524T000000Z"},
          {"x-amz-content-sha256", kEmptyHash}},
         "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7",
         "host;x-amz-content-sha256;x-amz-date"},
        {"iam list users, other service", "GET", "/", "Action=ListUsers&Version=2010-05-08", "", kExampleSecret,
         "us-east-1", "iam", t2015,
         {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"},
          {"Host", "iam.amazonaws.com"},
          {"X-Amz-Date", "20150830T123600Z"}},
         "5d672d79c15b13162d9279b0855cfba6789a8edb4c82c400e06b5924a6f2b5d7",
         "content-type;host;x-amz-date"},
    };
    for (const DocumentedCase& c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray key =
            S3ClientPrivate::deriveSigningKey(c.secret, S3ClientPrivate::formatDate(c.time.date()), c.region, c.service);
        const QByteArray signature = S3ClientPrivate::signRequestData(c.headers, c.method, c.path, c.query, c.payload,
                                                                      key, c.time, c.region, c.service);
        EXPECT_EQ(signature.toHex(), c.signature);
        const QByteArray auth = S3ClientPrivate::createAuthorizationHeader(
            c.headers, c.method, c.path, c.query, c.payload, kExampleAccessKey, key, c.time, c.region, c.service);
        EXPECT_EQ(auth, "AWS4-HMAC-SHA256 Credential=" + kExampleAccessKey + '/' +
                            S3ClientPrivate::formatDate(c.time.date()) + '/' + c.region + '/' + c.service +
                            "/aws4_request, SignedHeaders=" + c.signedHeaders + ", Signature=" + c.signature);
    }
}

TEST_F(SigningTest, CanonicalQueryStrings)
{
    const std::vector<std::pair<QByteArray, QByteArray>> cases = {
        {"", ""},
        {"location", "location="},
        {"b=2&a=1", "a=1&b=2"},
        {"prefix=a b", "prefix=a%20b"},
        {"prefix=a%20b", "prefix=a%20b"}, // already encoded stays
        {"x=1&x", "x=&x=1"},              // parts compared as a whole
        {"k=v/w", "k=v%2Fw"},
        {"tilde=~._-", "tilde=~._-"},
    };
    for (const auto& [in, out] : cases) {
        SCOPED_TRACE(in.constData());
        EXPECT_EQ(S3ClientPrivate::createCanonicalQueryString(in), out);
    }
}

TEST_F(SigningTest, CanonicalUriEncoding)
{
    EXPECT_EQ(S3ClientPrivate::uriEncodePath("/dir/ticket 1.qiv"), QByteArray("/dir/ticket%201.qiv"));
    EXPECT_EQ(S3ClientPrivate::uriEncodePath("/a-b.c_d~e/F9"), QByteArray("/a-b.c_d~e/F9"));
    EXPECT_EQ(S3ClientPrivate::uriEncodePath(QString::fromUtf8("/caf\xC3\xA9+%").toUtf8()),
              QByteArray("/caf%C3%A9%2B%25"));
}

TEST_F(SigningTest, CanonicalHeadersAreTrimmedLowerCasedAndSorted)
{
    const QHash<QByteArray, QByteArray> headers{
        {"X-Amz-Date", "20200101T000000Z"}, {"Content-Type", "  text/plain  "}, {"Host", "h"},
        {"X-Amz-Meta-Note", "\ta  b\t"}};
    const QMap<QByteArray, QByteArray> canonical = S3ClientPrivate::canonicalHeaders(headers);
    EXPECT_EQ(S3ClientPrivate::formatHeaderNameList(canonical), QByteArray("content-type;host;x-amz-date;x-amz-meta-note"));
    EXPECT_EQ(S3ClientPrivate::formatHeaderNameValueList(canonical),
              QByteArray("content-type:text/plain\nhost:h\nx-amz-date:20200101T000000Z\nx-amz-meta-note:a  b\n"));
}

TEST_F(SigningTest, KeyCacheRenewsPerUtcDateAndOnClockSetBack)
{
    QHash<QByteArray, S3ClientPrivate::S3KeyStruct> cache;
    int calls = 0;
    const S3ClientPrivate::Provider secret = [&] {
        ++calls;
        return QByteArray("secret");
    };
    const QDateTime lateEvening = utc(2024, 3, 9, 23, 59, 0);
    EXPECT_TRUE(S3ClientPrivate::checkGenerateSigningKey(&cache, lateEvening, secret, "eu", "s3"));
    EXPECT_FALSE(S3ClientPrivate::checkGenerateSigningKey(&cache, lateEvening.addSecs(30), secret, "eu", "s3"));
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(cache.value("eu").key, S3ClientPrivate::deriveSigningKey("secret", "20240309", "eu", "s3"));

    // Two minutes later it is another UTC date: a new key for the new date.
    const QDateTime nextDay = utc(2024, 3, 10, 0, 1, 0);
    EXPECT_TRUE(S3ClientPrivate::checkGenerateSigningKey(&cache, nextDay, secret, "eu", "s3"));
    EXPECT_EQ(cache.value("eu").key, S3ClientPrivate::deriveSigningKey("secret", "20240310", "eu", "s3"));
    EXPECT_EQ(cache.value("eu").time, nextDay);

    // A stamp after the request (clock set back) is replaced.
    EXPECT_TRUE(S3ClientPrivate::checkGenerateSigningKey(&cache, nextDay.addSecs(-1), secret, "eu", "s3"));
    EXPECT_EQ(cache.value("eu").key, S3ClientPrivate::deriveSigningKey("secret", "20240310", "eu", "s3"));
    EXPECT_TRUE(S3ClientPrivate::checkGenerateSigningKey(&cache, lateEvening, secret, "eu", "s3"));
    EXPECT_EQ(cache.value("eu").key, S3ClientPrivate::deriveSigningKey("secret", "20240309", "eu", "s3"));

    // Regions have their own entries.
    EXPECT_TRUE(S3ClientPrivate::checkGenerateSigningKey(&cache, nextDay, secret, "us", "s3"));
    EXPECT_EQ(cache.size(), 2);
    EXPECT_EQ(calls, 5);
}

TEST_F(SigningTest, SignedRequestCarriesOneInstantEverywhere)
{
    std::atomic<int> keyCalls{0};
    S3ClientPrivate d([&] {
        ++keyCalls;
        return QByteArray("AKID");
    }, [] { return QByteArray("SECRET"); });
    const QDateTime t = utc(2023, 7, 1, 13, 14, 15);
    d.setClock([t] { return t; });
    EXPECT_EQ(keyCalls.load(), 1); // once at construction

    const QUrl url = QUrl::fromEncoded("https://bkt.s3.example.com/dir/a%20b.qiv?", QUrl::StrictMode);
    QNetworkRequest r = d.createSignedRequest("PUT", url, {{"Content-Type", " application/octet-stream "}},
                                              "bkt.s3.example.com", "", "eu-west-1");
    EXPECT_EQ(keyCalls.load(), 2); // once per signed request
    EXPECT_EQ(r.url(), url);
    EXPECT_EQ(r.rawHeader("X-Amz-Date"), QByteArray("20230701T131415Z"));
    EXPECT_EQ(r.rawHeader("x-amz-content-sha256"), kEmptyHash);
    EXPECT_EQ(r.rawHeader("User-Agent"), QByteArray("Qt"));
    EXPECT_EQ(r.rawHeader("Host"), QByteArray("bkt.s3.example.com"));
    const QByteArray auth = r.rawHeader("Authorization");
    EXPECT_TRUE(auth.startsWith("AWS4-HMAC-SHA256 Credential=AKID/20230701/eu-west-1/s3/aws4_request, "
                                "SignedHeaders=content-type;host;user-agent;x-amz-content-sha256;x-amz-date, "
                                "Signature="))
        << auth.constData();

    // Recomputed from the request's own headers (all but Authorization), with
    // the blank in the object name encoded as %20 in the canonical URI.
    QHash<QByteArray, QByteArray> headers = S3ClientPrivate::requestHeaders(r);
    headers.remove("Authorization");
    const QByteArray key = S3ClientPrivate::deriveSigningKey("SECRET", "20230701", "eu-west-1", "s3");
    const QByteArray canonical = S3ClientPrivate::formatCanonicalRequest("PUT", "/dir/a b.qiv", "", headers, kEmptyHash);
    EXPECT_TRUE(canonical.startsWith("PUT\n/dir/a%20b.qiv\n\ncontent-type:application/octet-stream\n"));
    EXPECT_TRUE(canonical.endsWith("\n" + kEmptyHash));
    const QByteArray sts = S3ClientPrivate::formatStringToSign(t, "eu-west-1", "s3", sha256Hex(canonical));
    EXPECT_TRUE(auth.endsWith("Signature=" + S3ClientPrivate::sign(key, sts).toHex()));
    EXPECT_EQ(d.signingKeyEntry("eu-west-1").time, t);
}

TEST_F(SigningTest, ConcurrentRequestsDeriveARegionKeyOnce)
{
    std::atomic<int> secretCalls{0};
    S3ClientPrivate d([] { return QByteArray("AKID"); }, [&] {
        ++secretCalls;
        return QByteArray("SECRET");
    });
    const QUrl url = QUrl::fromEncoded("https://bkt.s3.example.com/o?", QUrl::StrictMode);
    std::vector<std::thread> threads;
    std::atomic<int> mismatches{0};
    const QByteArray expectedKey =
        S3ClientPrivate::deriveSigningKey("SECRET", S3ClientPrivate::formatDate(QDateTime::currentDateTimeUtc().date()),
                                          "r1", "s3");
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
            for (int k = 0; k < 40; ++k) {
                const QNetworkRequest r = d.createSignedRequest("GET", url, {}, "bkt.s3.example.com", "", "r1");
                if (!r.rawHeader("Authorization").contains("/r1/s3/aws4_request"))
                    ++mismatches;
            }
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(mismatches.load(), 0);
    // Once at construction, once for the region (unless the UTC date turned meanwhile).
    EXPECT_LE(secretCalls.load(), 3);
    EXPECT_GE(secretCalls.load(), 2);
    if (secretCalls.load() == 2) {
        EXPECT_EQ(d.signingKeyEntry("r1").key, expectedKey);
    }
}

TEST_F(SigningTest, RequestsMatchBotocoreAtAFrozenTime)
{
    struct Case
    {
        QByteArray method, url, host, payload, region;
        QHash<QByteArray, QByteArray> headers;
        QDateTime time;
    };
    QByteArray binary;
    for (int i = 0; i < 300; ++i)
        binary += char(i * 7);
    const std::vector<Case> cases = {
        {"PUT", "https://qiv-bucket.s3.example.com/support/ticket%201-caf%C3%A9.qiv?", "qiv-bucket.s3.example.com",
         binary, "eu-central-1", {{"Content-Type", "application/octet-stream"}}, utc(2024, 2, 29, 23, 59, 59)},
        {"GET", "https://s3.example.com/qiv-bucket?location", "s3.example.com", "", "us-east-1", {},
         utc(2013, 5, 24, 0, 0, 0)},
        {"HEAD", "https://qiv-bucket.s3.localhost:4433/a/b-c.d_e~f?", "qiv-bucket.s3.localhost:4433", "", "us-east-1",
         {}, utc(2030, 1, 1, 0, 0, 0)},
        {"DELETE", "https://qiv-bucket.s3.example.com/x%2By%24z?", "qiv-bucket.s3.example.com", "", "ap-south-1",
         {{"X-Amz-Meta-Note", "  hello world  "}}, utc(2022, 10, 3, 8, 9, 10)},
        {"GET", "https://qiv-bucket.s3.example.com/?prefix=J&max-keys=2", "qiv-bucket.s3.example.com", "",
         "us-west-2", {}, utc(2021, 6, 15, 12, 0, 0)},
    };

    QJsonArray input;
    std::vector<QNetworkRequest> requests;
    for (const Case& c : cases) {
        S3ClientPrivate d([] { return QByteArray("AKIDEXAMPLE"); }, [] { return QByteArray("botocore/secret+key"); });
        const QDateTime t = c.time;
        d.setClock([t] { return t; });
        const QUrl url = QUrl::fromEncoded(c.url, QUrl::StrictMode);
        ASSERT_TRUE(url.isValid()) << c.url.constData();
        const QNetworkRequest r = d.createSignedRequest(c.method, url, c.headers, c.host, c.payload, c.region);
        requests.push_back(r);
        QJsonArray headers;
        for (const QByteArray& name : r.rawHeaderList()) {
            if (name == "Authorization")
                continue;
            headers.append(QJsonArray{QString::fromLatin1(name), QString::fromLatin1(r.rawHeader(name))});
        }
        input.append(QJsonObject{{"method", QString::fromLatin1(c.method)},
                                 {"url", QString::fromLatin1(r.url().toEncoded())},
                                 {"headers", headers},
                                 {"payload_b64", QString::fromLatin1(c.payload.toBase64())},
                                 {"region", QString::fromLatin1(c.region)},
                                 {"access_key", "AKIDEXAMPLE"},
                                 {"secret_key", "botocore/secret+key"},
                                 {"timestamp", QString::fromLatin1(S3ClientPrivate::formatDateTime(t))}});
    }

    QProcess py;
    py.start(QStringLiteral("/usr/bin/python3"), {QStringLiteral(QIV_SHARE_TEST_DIR "/sigv4_botocore.py")});
    ASSERT_TRUE(py.waitForStarted(10000));
    py.write(QJsonDocument(input).toJson());
    py.closeWriteChannel();
    ASSERT_TRUE(py.waitForFinished(60000));
    ASSERT_EQ(py.exitCode(), 0) << py.readAllStandardError().constData();
    const QJsonArray out = QJsonDocument::fromJson(py.readAllStandardOutput()).array();
    ASSERT_EQ(out.size(), int(cases.size()));
    for (int i = 0; i < out.size(); ++i) {
        SCOPED_TRACE(cases[i].url.constData());
        const QJsonObject o = out.at(i).toObject();
        EXPECT_EQ(requests[i].rawHeader("Authorization").toStdString(), o.value("authorization").toString().toStdString());
        EXPECT_EQ(requests[i].rawHeader("X-Amz-Date").toStdString(), o.value("x_amz_date").toString().toStdString());
        EXPECT_EQ(requests[i].rawHeader("x-amz-content-sha256").toStdString(),
                  o.value("content_sha256").toString().toStdString());
    }
}

TEST_F(SigningTest, ErrorDocumentElements)
{
    const QByteArray compact =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>SignatureDoesNotMatch</Code><Message>The request "
        "signature we calculated does not match.</Message><StringToSign>AWS4-HMAC-SHA256\n20130524T000000Z</"
        "StringToSign><CanonicalRequest>GET\n/\n</CanonicalRequest></Error>";
    EXPECT_EQ(S3ClientPrivate::getStringToSign(compact), QByteArray("AWS4-HMAC-SHA256\n20130524T000000Z"));
    EXPECT_EQ(S3ClientPrivate::getCanonicalRequest(compact), QByteArray("GET\n/\n"));
    const auto parts = S3ClientPrivate::getErrorComponents(compact);
    EXPECT_EQ(parts.value("Code"), QByteArray("SignatureDoesNotMatch"));
    EXPECT_TRUE(parts.contains("Error"));

    // Indented documents keep each element's own text.
    const QByteArray indented = "<Error>\n  <Code>NoSuchKey</Code>\n  <Message>gone &amp; away</Message>\n</Error>\n";
    const auto p2 = S3ClientPrivate::getErrorComponents(indented);
    EXPECT_EQ(p2.value("Code"), QByteArray("NoSuchKey"));
    EXPECT_EQ(p2.value("Message"), QByteArray("gone & away"));
    EXPECT_TRUE(S3ClientPrivate::getStringToSign(indented).isEmpty());

    // Not XML: what was read before the error.
    const auto p3 = S3ClientPrivate::getErrorComponents("<Error><Code>X</Code><oops");
    EXPECT_EQ(p3.value("Code"), QByteArray("X"));
}

TEST_F(SigningTest, ReplyWithoutState)
{
    const S3ClientReply<bool> none;
    EXPECT_FALSE(none.isSuccess());
    EXPECT_EQ(none.s3Error(), S3ClientReplyBase::ReplyStateMissing);
    EXPECT_EQ(int(none.networkError()), 499);
    EXPECT_EQ(none.networkErrorString(), QStringLiteral("empty error string"));
    EXPECT_EQ(none.s3ErrorString(), QStringLiteral("empty error string"));
    EXPECT_EQ(none.anyErrorString(), QStringLiteral("empty error string"));
    EXPECT_TRUE(none.replyData().isEmpty());
    EXPECT_FALSE(none.value());
    EXPECT_EQ(S3ClientReply<int>().value(), 0);

    // A fresh state has no outcome yet; copies share it.
    const S3ClientReply<int> fresh(new S3ClientReplyPrivate);
    const S3ClientReply<int> copy = fresh;
    EXPECT_EQ(copy.state(), fresh.state());
    EXPECT_EQ(fresh.s3Error(), S3ClientReplyBase::ReplyNotInitialised);
    EXPECT_EQ(fresh.s3ErrorString(), QStringLiteral("Internal error: un-initianlized S3ClientReply."));
    EXPECT_EQ(fresh.anyErrorString(), fresh.s3ErrorString());
    EXPECT_EQ(fresh.networkError(), QNetworkReply::NoError);
    EXPECT_TRUE(fresh.networkErrorString().isEmpty());
}

TEST_F(SigningTest, EmptyNamesFailWithoutTraffic)
{
    S3Client c(QStringLiteral("AKID"), QStringLiteral("SECRET"));
    const auto put = c.put("", QStringLiteral("o"), "x", {});
    EXPECT_EQ(put.s3Error(), S3ClientReplyBase::BucketNameEmpty);
    EXPECT_EQ(put.s3ErrorString(), QStringLiteral("Bucket name is empty"));
    EXPECT_EQ(put.anyErrorString(), QStringLiteral("Bucket name is empty"));
    EXPECT_EQ(c.location("").s3Error(), S3ClientReplyBase::BucketNameEmpty);
    const auto get = c.get("b", QString());
    EXPECT_EQ(get.s3Error(), S3ClientReplyBase::ObjectNameEmpty);
    EXPECT_EQ(get.s3ErrorString(), QStringLiteral("Object name is empty"));
    EXPECT_EQ(c.exists("b", QString()).s3Error(), S3ClientReplyBase::ObjectNameEmpty);
    EXPECT_EQ(c.size("", QString()).s3Error(), S3ClientReplyBase::BucketNameEmpty);
    EXPECT_EQ(c.remove("b", QString()).s3Error(), S3ClientReplyBase::ObjectNameEmpty);
    EXPECT_EQ(c.d_func()->cachedRegion("b"), QByteArray());
    EXPECT_EQ(c.accessKeyId(), QByteArray("AKID"));
    EXPECT_EQ(c.secretAccessKey(), QByteArray("SECRET"));
}

TEST_F(SigningTest, HeaderListEntries)
{
    const auto h = S3ClientPrivate::parseHeaderList(
        {QStringLiteral("Content-Type:text/plain"), QStringLiteral("X-Amz-Meta-A:1:2"), QStringLiteral("novalue"),
         QStringLiteral(":nameless"), QStringLiteral("X-Empty:")});
    EXPECT_EQ(h.value("Content-Type"), QByteArray("text/plain"));
    EXPECT_EQ(h.value("X-Amz-Meta-A"), QByteArray("1"));
    EXPECT_TRUE(h.contains("X-Empty"));
    EXPECT_EQ(h.size(), 3);
}

} // namespace
