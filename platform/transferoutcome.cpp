#include "platform/transferoutcome.h"
#include "platform/error.h"

#include <cstring>

#include <curl/curl.h>

namespace {

// What a SOCKS proxy answers when it could not reach the picture's server: that server's fault,
// not the proxy's.
bool socksCouldNotReachServer(long proxyError) {
    switch (proxyError) {
    case CURLPX_REPLY_HOST_UNREACHABLE:
    case CURLPX_REPLY_NETWORK_UNREACHABLE:
    case CURLPX_REPLY_CONNECTION_REFUSED:
    case CURLPX_RESOLVE_HOST:
        return true;
    default:
        return false;
    }
}

// The ending that libcurl's code alone decides; nothing when the transfer went through to an
// answer whose status and body are still to be looked at.
std::optional<TransferEnding> endingOfCode(const FinishedTransfer &t) {
    using O = TransferOutcome;
    // Through a proxy, every connection is to the proxy: failing to make one is the proxy's
    // failure.
    const O unreachable = t.proxied ? O::ProxyFailed : O::Unreachable;
    switch (CURLcode(t.curlCode)) {
    case CURLE_OK:
        return std::nullopt;
    case CURLE_COULDNT_RESOLVE_HOST:
        return TransferEnding{O::Unreachable};
    case CURLE_COULDNT_RESOLVE_PROXY:
        return TransferEnding{O::ProxyFailed};
    case CURLE_COULDNT_CONNECT:
        return TransferEnding{unreachable};
    case CURLE_PROXY:
        return TransferEnding{socksCouldNotReachServer(t.proxyError) ? O::Unreachable : O::ProxyFailed};
    case CURLE_OPERATION_TIMEDOUT:
        // A connection that never came up is an unreachable server, not a slow one.
        return TransferEnding{t.connected ? O::TimedOut : unreachable};
    case CURLE_PARTIAL_FILE:
        return TransferEnding{O::Truncated};
    case CURLE_UNSUPPORTED_PROTOCOL:
        // Also libcurl's answer to bytes that do not start an HTTP answer (it takes them for
        // HTTP/0.9): the server's fault, not the URL's.
        return TransferEnding{t.httpStatus == 0 && t.serverAnswered ? O::ConnectionLost : O::Refused};
    case CURLE_URL_MALFORMAT:
    case CURLE_TOO_MANY_REDIRECTS:
        return TransferEnding{O::Refused};
    case CURLE_PEER_FAILED_VERIFICATION:
        return TransferEnding{O::Untrusted};
    case CURLE_SSL_CACERT_BADFILE:
        if (t.caFile.isEmpty())
            return TransferEnding{O::Untrusted};
        return TransferEnding{O::Untrusted,
                              !t.caProblem.isEmpty()
                                  ? t.caProblem
                                  : QStringLiteral("caFile %1 中没有 PEM 格式的证书").arg(t.caFile)};
    case CURLE_FILESIZE_EXCEEDED:
        return TransferEnding{O::TooLarge};
    case CURLE_WRITE_ERROR:
        if (t.rejectedAs)
            return TransferEnding{*t.rejectedAs};
        return TransferEnding{O::WriteFailed, t.writeError, systemErrorText(t.writeError)};
    default:
        return TransferEnding{O::ConnectionLost};
    }
}

} // namespace

TransferEnding endingOf(const FinishedTransfer &t) {
    using O = TransferOutcome;
    // A proxy's own refusal of a tunnel (or of us, 407) is the proxy's failure.
    if (t.proxied && (t.tunnelStatus >= 300 || t.httpStatus == 407))
        return {O::ProxyFailed, QStringLiteral("the proxy answered HTTP %1")
                                    .arg(t.tunnelStatus >= 300 ? t.tunnelStatus : t.httpStatus)};
    if (std::optional<TransferEnding> ending = endingOfCode(t))
        return *ending;
    if (t.httpStatus < 200 || t.httpStatus >= 300)
        return {O::HttpError};
    if (t.announced >= 0 && t.announced != t.bytes)
        return {O::Truncated};
    if (t.bytes == 0)
        return {O::NotAPicture, QStringLiteral("empty body")};
    return {O::Saved};
}
