// The object-storage reply reader on any body: the XML components, the
// signing diagnostics of an error reply, and the error state a failed
// request gets from it.

#include "share/S3Client_p.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray body(reinterpret_cast<const char*>(data), int(size));
    const QHash<QByteArray, QByteArray> parts = S3ClientPrivate::getErrorComponents(body);
    for (auto it = parts.begin(); it != parts.end(); ++it)
        if (it.key().isEmpty())
            std::abort();
    if (S3ClientPrivate::getStringToSign(body) != parts.value(QByteArrayLiteral("StringToSign")) ||
        S3ClientPrivate::getCanonicalRequest(body) != parts.value(QByteArrayLiteral("CanonicalRequest")))
        std::abort();

    auto outcome = std::make_shared<S3NetworkOutcome>();
    outcome->finished = true;
    outcome->httpStatus = 404;
    outcome->error = QNetworkReply::ContentNotFoundError;
    outcome->errorString = QStringLiteral("not found");
    outcome->body = body;
    S3ClientReplyPrivate state;
    S3ClientPrivate::processNetworkReplyState(&state, outcome);
    if (state.isSuccess())
        std::abort(); // a failed request never reads as a success
    const QByteArray code = parts.value(QByteArrayLiteral("Code"));
    const bool isError = parts.contains(QByteArrayLiteral("Error"));
    if ((state.s3Error() == S3ClientReplyBase::NoSuchKey) != (isError && code == "NoSuchKey"))
        std::abort();
    (void)state.anyErrorString();
    return 0;
}
