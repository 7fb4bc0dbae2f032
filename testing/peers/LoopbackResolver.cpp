// Name look-up for the network tests: names under ".localhost" resolve to
// loopback, as RFC 6761 reserves them (glibc without nss-myhostname does not).
// The test binary defines getaddrinfo itself, so Qt's look-ups come here first;
// everything else goes on to the C library.
#include "testing/peers/LoopbackPeers.h"

#include <atomic>
#include <cstring>

#include <dlfcn.h>
#include <netdb.h>
#include <sys/socket.h>

namespace {

std::atomic<bool> g_localhostSubdomains{false};

bool isLocalhostSubdomain(const char* name)
{
    static const char suffix[] = ".localhost";
    const size_t n = std::strlen(name);
    const size_t s = sizeof(suffix) - 1;
    size_t end = n;
    if (end > 0 && name[end - 1] == '.')
        --end; // fully qualified form
    if (end <= s)
        return false;
    for (size_t i = 0; i < s; ++i) {
        const char c = name[end - s + i];
        const char lower = (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
        if (lower != suffix[i])
            return false;
    }
    return true;
}

} // namespace

extern "C" int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints,
                           struct addrinfo** res)
{
    using Real = int (*)(const char*, const char*, const struct addrinfo*, struct addrinfo**);
    static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "getaddrinfo"));
    if (!real)
        return EAI_SYSTEM;
    if (node && g_localhostSubdomains.load() && isLocalhostSubdomain(node))
        node = (hints && hints->ai_family == AF_INET6) ? "::1" : "127.0.0.1";
    return real(node, service, hints, res);
}

namespace qivtest::peers {

void resolveLocalhostSubdomains()
{
    g_localhostSubdomains.store(true);
}

} // namespace qivtest::peers
