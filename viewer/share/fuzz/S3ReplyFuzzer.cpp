// The object-storage reply reader on any body: the XML components, the
// signing diagnostics of an error reply, and the error state a failed
// request gets from it. A second reader below, written for plain XML only,
// reads the same fields without Qt: on every body it judges well-formed, the
// client's components must be exactly its own, so a wrong, lost or
// misattributed field is a finding.

#include "share/S3Client_p.h"

#include <QByteArray>
#include <QHash>

#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

// Reads plain XML (ASCII, names without prefixes, the predefined entities and
// character references, CDATA, comments, processing instructions, an XML
// declaration at the very start; no DOCTYPE) into element name -> the
// character data directly inside it, the last element of a name winning.
// std::nullopt for a body outside that subset or not well-formed: there the
// two readers may stop at different points, so nothing is compared.
class PlainXmlReader
{
public:
    explicit PlainXmlReader(const std::string& text) : m_s(normalise(text)) {}

    std::optional<std::map<std::string, std::string>> read()
    {
        if (!plainBytes())
            return std::nullopt;
        if (startsWith("<?xml") && !declaration())
            return std::nullopt;
        miscellany();
        if (!at('<') || !element())
            return std::nullopt;
        miscellany();
        if (m_i != m_s.size())
            return std::nullopt;
        return m_out;
    }

private:
    // Line ends as an XML processor hands them on: CR LF and a lone CR become LF.
    static std::string normalise(const std::string& in)
    {
        std::string out;
        for (size_t i = 0; i < in.size(); ++i) {
            if (in[i] == '\r') {
                out += '\n';
                if (i + 1 < in.size() && in[i + 1] == '\n')
                    ++i;
            } else {
                out += in[i];
            }
        }
        return out;
    }

    bool plainBytes() const
    {
        for (const char c : m_s) {
            const auto u = static_cast<unsigned char>(c);
            if (u >= 0x7f || (u < 0x20 && c != '\n' && c != '\t'))
                return false;
        }
        return true;
    }

    bool at(char c) const { return m_i < m_s.size() && m_s[m_i] == c; }
    bool startsWith(const char* p) const { return m_s.compare(m_i, std::strlen(p), p) == 0; }
    static bool space(char c) { return c == ' ' || c == '\n' || c == '\t'; }
    void skipSpace()
    {
        while (m_i < m_s.size() && space(m_s[m_i]))
            ++m_i;
    }

    static bool nameStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
    static bool nameChar(char c) { return nameStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.'; }
    bool name(std::string& out)
    {
        if (m_i >= m_s.size() || !nameStart(m_s[m_i]))
            return false;
        const size_t begin = m_i;
        while (m_i < m_s.size() && nameChar(m_s[m_i]))
            ++m_i;
        out = m_s.substr(begin, m_i - begin);
        return true;
    }

    // Only the usual declarations: version 1.0, optionally UTF-8 and standalone.
    bool declaration()
    {
        for (const char* d : {"<?xml version=\"1.0\"?>", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>",
                              "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>"}) {
            if (startsWith(d)) {
                m_i += std::strlen(d);
                return true;
            }
        }
        return false;
    }

    static void appendUtf8(std::string& out, unsigned long cp)
    {
        if (cp < 0x80) {
            out += char(cp);
        } else if (cp < 0x800) {
            out += char(0xc0 | (cp >> 6));
            out += char(0x80 | (cp & 0x3f));
        } else if (cp < 0x10000) {
            out += char(0xe0 | (cp >> 12));
            out += char(0x80 | ((cp >> 6) & 0x3f));
            out += char(0x80 | (cp & 0x3f));
        } else {
            out += char(0xf0 | (cp >> 18));
            out += char(0x80 | ((cp >> 12) & 0x3f));
            out += char(0x80 | ((cp >> 6) & 0x3f));
            out += char(0x80 | (cp & 0x3f));
        }
    }

    // At '&': a predefined entity or a character reference of a valid XML character.
    bool reference(std::string& out)
    {
        static const struct
        {
            const char* text;
            char value;
        } named[] = {{"&lt;", '<'}, {"&gt;", '>'}, {"&amp;", '&'}, {"&apos;", '\''}, {"&quot;", '"'}};
        for (const auto& n : named) {
            if (startsWith(n.text)) {
                m_i += std::strlen(n.text);
                out += n.value;
                return true;
            }
        }
        if (!startsWith("&#"))
            return false;
        m_i += 2;
        const bool hex = at('x');
        if (hex)
            ++m_i;
        unsigned long cp = 0;
        size_t digits = 0;
        for (; m_i < m_s.size() && m_s[m_i] != ';'; ++m_i, ++digits) {
            const char c = m_s[m_i];
            int v = -1;
            if (c >= '0' && c <= '9')
                v = c - '0';
            else if (hex && c >= 'a' && c <= 'f')
                v = c - 'a' + 10;
            else if (hex && c >= 'A' && c <= 'F')
                v = c - 'A' + 10;
            if (v < 0 || cp > 0x10ffff)
                return false;
            cp = cp * (hex ? 16 : 10) + unsigned(v);
        }
        if (!at(';') || digits == 0)
            return false;
        ++m_i;
        const bool valid = cp == 0x9 || cp == 0xa || cp == 0xd || (cp >= 0x20 && cp <= 0xd7ff) ||
                           (cp >= 0xe000 && cp <= 0xfffd) || (cp >= 0x10000 && cp <= 0x10ffff);
        if (!valid)
            return false;
        appendUtf8(out, cp);
        return true;
    }

    // At "<!--": a comment without "--" inside.
    bool comment()
    {
        const size_t end = m_s.find("--", m_i + 4);
        if (end == std::string::npos || m_s.compare(end, 3, "-->") != 0)
            return false;
        m_i = end + 3;
        return true;
    }

    // At "<?": a processing instruction whose target is not "xml" in any case.
    bool instruction()
    {
        m_i += 2;
        std::string target;
        if (!name(target))
            return false;
        std::string lower;
        for (const char c : target)
            lower += char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        if (lower == "xml" || (!at('?') && !space(m_s[m_i])))
            return false;
        const size_t end = m_s.find("?>", m_i);
        if (end == std::string::npos)
            return false;
        m_i = end + 2;
        return true;
    }

    // White space, comments and processing instructions around the root.
    void miscellany()
    {
        for (;;) {
            skipSpace();
            const size_t before = m_i;
            if (startsWith("<!--") && comment())
                continue;
            m_i = before;
            if (startsWith("<?") && instruction())
                continue;
            m_i = before;
            return;
        }
    }

    bool attributes(bool& empty)
    {
        std::vector<std::string> seen;
        for (;;) {
            const size_t before = m_i;
            skipSpace();
            if (startsWith("/>")) {
                m_i += 2;
                empty = true;
                return true;
            }
            if (at('>')) {
                ++m_i;
                empty = false;
                return true;
            }
            std::string attr;
            if (m_i == before || !name(attr))
                return false;
            if (attr.compare(0, 3, "xml") == 0 || attr.compare(0, 3, "XML") == 0)
                return false; // namespace declarations: left to the checks of the client's reader
            for (const std::string& s : seen)
                if (s == attr)
                    return false;
            seen.push_back(attr);
            skipSpace();
            if (!at('='))
                return false;
            ++m_i;
            skipSpace();
            if (!at('"') && !at('\''))
                return false;
            const char quote = m_s[m_i++];
            std::string value;
            while (m_i < m_s.size() && m_s[m_i] != quote) {
                if (m_s[m_i] == '<')
                    return false;
                if (m_s[m_i] == '&') {
                    if (!reference(value))
                        return false;
                } else {
                    ++m_i;
                }
            }
            if (!at(quote))
                return false;
            ++m_i;
        }
    }

    // At '<' of a start tag: the element with its content, text to the innermost open element.
    bool element()
    {
        if (++m_depth > 256)
            return false;
        ++m_i;
        std::string tag;
        if (!name(tag))
            return false;
        m_out[tag].clear();
        bool empty = false;
        if (!attributes(empty))
            return false;
        if (empty) {
            --m_depth;
            return true;
        }
        std::string text;
        const auto flush = [&] {
            m_out[tag] += text;
            text.clear();
        };
        while (m_i < m_s.size()) {
            const char c = m_s[m_i];
            if (c == '&') {
                if (!reference(text))
                    return false;
            } else if (c != '<') {
                if (startsWith("]]>"))
                    return false;
                text += c;
                ++m_i;
            } else if (startsWith("<![CDATA[")) {
                const size_t end = m_s.find("]]>", m_i + 9);
                if (end == std::string::npos)
                    return false;
                text += m_s.substr(m_i + 9, end - m_i - 9);
                m_i = end + 3;
            } else if (startsWith("<!--")) {
                if (!comment())
                    return false;
            } else if (startsWith("<?")) {
                if (!instruction())
                    return false;
            } else if (startsWith("</")) {
                m_i += 2;
                std::string closing;
                if (!name(closing) || closing != tag)
                    return false;
                skipSpace();
                if (!at('>'))
                    return false;
                ++m_i;
                flush();
                --m_depth;
                return true;
            } else {
                flush();
                if (!element())
                    return false;
            }
        }
        return false;
    }

    const std::string m_s;
    size_t m_i = 0;
    int m_depth = 0;
    std::map<std::string, std::string> m_out;
};

} // namespace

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

    if (const auto plain = PlainXmlReader(std::string(reinterpret_cast<const char*>(data), size)).read()) {
        if (size_t(parts.size()) != plain->size())
            std::abort();
        for (const auto& [name, text] : *plain) {
            const auto it = parts.constFind(QByteArray::fromStdString(name));
            if (it == parts.constEnd() || it->toStdString() != text)
                std::abort();
        }
    }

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
