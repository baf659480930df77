/*
 * Holds the decisions of a download run that need no state between calls. A transfer's result is
 * turned into what the progress shows, whether and when to try again, and the failure to record.
 * Before that, usableUrl settles what can be requested at all and transferBudget how much may run
 * at once; at the end endingText words the summary. The address check has two paths, a quick one
 * for text already in its final form and QUrl for the rest, and both must give the same answer.
 */
#include "download/downloadrules.h"

#include <algorithm>
#include <cerrno>

#include <QUrl>

#include "catalogue/listedgallery.h"
#include "download/downloadtypes.h"

PictureResult pictureResultOf(TransferOutcome outcome) {
    switch (outcome) {
    case TransferOutcome::Saved:
        return PictureResult::Saved;
    case TransferOutcome::Unreachable:
    case TransferOutcome::ProxyFailed:
        return PictureResult::Unreachable;
    // An outcome not named above counts as an ordinary failure, for which the bar still steps.
    default:
        return PictureResult::Failed;
    }
}

GalleryProgress galleryEnd(int pictures, int failed, const GalleryProgress &last) {
    // A failed gallery keeps the saved counts it had reached. Without failures the counts follow
    // from the size: 5 pictures give last index 4 and 5 saved, none give -1 and 0.
    if (failed > 0)
        return {GalleryProgress::State::Failed, last.lastSaved, last.saved, pictures};
    return {GalleryProgress::State::Done, pictures - 1, pictures, pictures};
}

bool meansDiskFull(const TransferResult &result) {
    // systemError is compared only for a failed write. EDQUOT is the user's quota, ENOSPC the
    // device itself.
    return result.outcome == TransferOutcome::WriteFailed &&
           (result.systemError == ENOSPC || result.systemError == EDQUOT);
}

static bool isTransient(const TransferResult &result) {
    switch (result.outcome) {
    case TransferOutcome::TimedOut:
    case TransferOutcome::ConnectionLost:
    case TransferOutcome::Truncated:
        return true;
    case TransferOutcome::HttpError:
        // 503 and 429 may pass with time; 404 is final.
        return result.httpStatus == 429 || (result.httpStatus >= 500 && result.httpStatus < 600);
    default:
        return false;
    }
}

std::optional<std::chrono::milliseconds> retryDelay(const TransferResult &result, int retriesDone,
                                                    const RetryPolicy &policy) {
    // With 2 retries, counts 0 and 1 go on and 2 gives up.
    if (retriesDone >= policy.retries || !isTransient(result))
        return std::nullopt;
    if (result.retryAfter && *result.retryAfter > policy.longestRetryAfter)
        return std::nullopt;
    // From a base of 1000 ms the waits are 1000, 2000, 4000. The exponent stops at 20, which keeps
    // the shift within range however many retries are allowed. A Retry-After of 5 s would lengthen
    // the first wait to 5000; a shorter one than the computed wait changes nothing.
    std::chrono::milliseconds delay = policy.baseDelay * (1LL << std::min(retriesDone, 20));
    if (result.retryAfter)
        delay = std::max<std::chrono::milliseconds>(delay, *result.retryAfter);
    return delay;
}

// A limit of 256 with 32 wanted leaves room for 192: 192 / 6 allows all 32 transfers, and 192 / 2
// gives 96 connections. With 1024 and 8 wanted, connections stop at 8 * 8 = 64. A limit below 64
// leaves no room and still yields one of each, since the lower bounds win.
TransferBudget transferBudget(long descriptorLimit, int wanted) {
    constexpr long kOwn = 64, kPerTransfer = 6, kConnectionsPerTransfer = 8;
    const long room = std::max(descriptorLimit - kOwn, 0L);
    TransferBudget budget;
    budget.transfers = int(std::clamp<long>(room / kPerTransfer, 1, std::max(wanted, 1)));
    budget.connections =
        int(std::clamp<long>(room / 2, budget.transfers, budget.transfers * kConnectionsPerTransfer));
    return budget;
}

namespace {

// ASCII only, unlike QChar::isLower. Capitals are left out because QUrl lower-cases a host, so
// such a name is not in its final form.
bool lowerOrDigit(QChar c) {
    return (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9');
}

// A host name as QUrl keeps it unchanged: labels of lower-case letters, digits and inner hyphens,
// the last with a letter in it, none of them an IDN's "xn--" form; or an IPv4 address written as
// four numbers without leading zeros.
bool plainHost(QStringView host) {
    // 253 characters for the name and 63 for a label are the limits of DNS.
    if (host.isEmpty() || host.size() > 253)
        return false;
    const QList<QStringView> labels = host.split(u'.');
    bool numbers = labels.size() == 4;
    for (QStringView label : labels) {
        if (label.isEmpty() || label.size() > 63 || label.front() == u'-' || label.back() == u'-' ||
            label.startsWith(u"xn--"))
            return false;
        for (QChar c : label)
            if (!lowerOrDigit(c) && c != u'-')
                return false;
        bool number = false;
        const uint value = label.toUInt(&number);
        // Stays true only while each of four labels is a plain number up to 255: 10, 0, 0, 7
        // passes, but 00 or 256 in any place clears it.
        numbers = numbers && number && value <= 255 && (label.size() == 1 || label.front() != u'0');
    }
    if (numbers)
        return true;
    // Reached by names and by malformed numbers alike. Three bare numbers fail here, as QUrl may
    // read them as a shortened IPv4 address and rewrite it.
    return std::any_of(labels.back().begin(), labels.back().end(), [](QChar c) { return c.isLower(); });
}

// The characters QUrl leaves as they are after the host: RFC 3986's unreserved characters, its
// sub-delimiters, and ':', '@', '/', '?'; and one '#'. No '%', whose escapes QUrl may change.
bool plainRest(QStringView rest) {
    // Whatever passes is ASCII, so plainHttpUrl can convert to Latin-1 without loss.
    static const QLatin1StringView kept("-._~!$&'()*+,;=:@/?");
    bool fragment = false;
    for (QChar c : rest) {
        if (c == u'#') {
            if (fragment)
                return false;
            fragment = true;
        } else if (!(lowerOrDigit(c) || (c >= u'A' && c <= u'Z') ||
                     (c.unicode() < 0x80 && kept.contains(c)))) {
            return false;
        }
    }
    return true;
}

// An http or https address already in the form QUrl gives it back in, as nearly every catalogue's
// are: taken as it is. A run asks for every picture's address twice (recording its plan and
// fetching it), and parsing each cost more than the rest of planning it.
std::optional<QByteArray> plainHttpUrl(QStringView text) {
    // Case matters: a scheme in capitals or a leading space gives 0. Nothing returned from here on
    // means "not in final form", not "unusable"; usableUrl then asks QUrl.
    qsizetype at = text.startsWith(u"http://") ? 7 : text.startsWith(u"https://") ? 8 : 0;
    if (at == 0)
        return std::nullopt;
    qsizetype end = at;
    while (end < text.size() && text[end] != u'/' && text[end] != u'?' && text[end] != u'#')
        ++end;
    QStringView authority = text.sliced(at, end - at);
    if (const qsizetype colon = authority.indexOf(u':'); colon >= 0) {
        const QStringView port = authority.sliced(colon + 1);
        bool number = false;
        const uint value = port.toUInt(&number);
        // toUInt fails on an empty port, so front() is reached only with a character there. It
        // also takes a leading plus sign, which the digit check turns away.
        if (!number || value == 0 || value > 65535 || port.front() == u'0' || port.size() > 5 ||
            !std::all_of(port.begin(), port.end(), [](QChar c) { return c >= u'0' && c <= u'9'; }))
            return std::nullopt;
        authority = authority.first(colon);
    }
    // A user name before the host fails too, since plainHost takes no '@'.
    if (!plainHost(authority) || !plainRest(text.sliced(end)))
        return std::nullopt;
    return text.toLatin1();
}

} // namespace

std::optional<QByteArray> usableUrl(const std::optional<QString> &text) {
    if (!text)
        return std::nullopt;
    // Blank text has no scheme, so it falls through to QUrl's path and is refused there.
    if (std::optional<QByteArray> plain = plainHttpUrl(*text))
        return plain;
    return usableUrlByQUrl(text);
}

std::optional<QByteArray> usableUrlByQUrl(const std::optional<QString> &text) {
    if (!text || text->trimmed().isEmpty())
        return std::nullopt;
    // Tolerant parsing mends what catalogues commonly hold: a space inside the path comes back
    // from toEncoded() as %20.
    const QUrl url(text->trimmed(), QUrl::TolerantMode);
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || url.host().isEmpty() || (scheme != u"http" && scheme != u"https"))
        return std::nullopt;
    return url.toEncoded();
}

// The number carried along is the HTTP status for Http and the system's error code for the two
// write failures, otherwise 0. The detail text is kept only where the code alone does not say
// enough. With no default case, an outcome not listed ends as Text with its detail.
PictureFailure failureOf(const TransferResult &result) {
    using C = FailureCode;
    switch (result.outcome) {
    case TransferOutcome::Saved:
        return {};
    case TransferOutcome::Unreachable:
        return {C::Unreachable, 0, {}};
    case TransferOutcome::HttpError:
        return {C::Http, result.httpStatus, {}};
    case TransferOutcome::Truncated:
        return {C::Truncated, 0, {}};
    case TransferOutcome::TimedOut:
        return {C::TimedOut, 0, {}};
    case TransferOutcome::ConnectionLost:
        return {C::ConnectionLost, 0, {}};
    case TransferOutcome::NotAPicture:
        return {C::NotAPicture, 0, {}};
    case TransferOutcome::TooLarge:
        return {C::TooLarge, 0, {}};
    case TransferOutcome::Refused:
        return {C::UnusableAddress, 0, {}};
    case TransferOutcome::Untrusted:
        return {C::Untrusted, 0, result.detail};
    case TransferOutcome::WriteFailed:
        // A full disk arrives as WriteFailed as well, so it has to be told apart before the
        // general case.
        if (meansDiskFull(result))
            return {C::DiskFull, result.systemError, {}};
        return {C::WriteFailed, result.systemError, result.detail};
    case TransferOutcome::ProxyFailed:
        return {C::ProxyFailed, 0, {}};
    case TransferOutcome::CookiesUnreadable:
        return {C::CookiesUnreadable, 0, result.detail};
    }
    return {C::Text, 0, result.detail};
}

QString failureReason(const TransferResult &result) {
    return failureText(failureOf(result));
}

QString runFolderName(const QString &runName, int attempt) {
    // Both values go in with one arg() call, so a percent sequence inside runName is not taken for
    // a placeholder.
    return attempt <= 1 ? runName : QStringLiteral("%1-%2").arg(runName, QString::number(attempt));
}

QString namedGalleries(const QStringList &titles) {
    constexpr qsizetype kNamed = 10;
    QString text = titles.mid(0, kNamed).join(QStringLiteral("、"));
    // The number is the total, not the remainder: 12 titles give ten names and 12.
    if (titles.size() > kNamed)
        text += QStringLiteral(" 等 %1 个").arg(titles.size());
    return text;
}

QString endingText(const DownloadSummary &s) {
    const RunEnding ending = s.ending();
    QString text = ending == RunEnding::Completed ? QStringLiteral("下载完毕！")
                   : ending == RunEnding::Stopped ? QStringLiteral("下载已停止")
                                                  : s.error;
    const QString saved = QString::number(s.picturesSaved), failed = QString::number(s.picturesFailed);
    // Tested first, so the branches below know that at least one picture ended. 3 saved and 2
    // failed reach the last one, which names both.
    if (s.picturesSaved + s.picturesFailed == 0)
        text += ending == RunEnding::Completed ? QStringLiteral("\n没有可下载的图片。")
                                               : QStringLiteral("\n没有保存任何图片。");
    else if (s.picturesSaved == 0)
        text += QStringLiteral("\n没有保存任何图片：%1 张全部失败。").arg(failed);
    else if (s.picturesFailed == 0)
        text += QStringLiteral("\n已保存 %1 张图片。").arg(saved);
    else
        text += QStringLiteral("\n已保存 %1 张，失败 %2 张。").arg(saved, failed);
    if (s.picturesReused > 0)
        text += QStringLiteral("\n其中 %1 张取自以前下载的文件。").arg(s.picturesReused);
    if (!s.failedGalleries.isEmpty())
        text += QStringLiteral("\n有失败图片的组图：") + namedGalleries(s.failedGalleries);
    // One arg() call again: a title holding "%1" is shown as it is.
    if (s.picturesSuspect > 0)
        text += QStringLiteral("\n疑似占位图 %1 张：%2 对不同的地址给出了同样的图片（组图：%3）。"
                               "“重试失败的图片”会重新下载它们。")
                    .arg(QString::number(s.picturesSuspect), s.suspectHosts.join(QStringLiteral("、")),
                         namedGalleries(s.suspectGalleries));
    return text;
}
