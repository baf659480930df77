/*
 * Turns a failure into the words shown, and such words back into a failure. Both directions use
 * the same tables, so rewording an entry also changes which stored sentences are recognised; one
 * that matches nothing is kept whole as FailureCode::Text.
 */
#include "record/picturefailure.h"

#include <array>

namespace {

// The codes whose words are fixed.
constexpr std::array<std::pair<FailureCode, const char16_t *>, 12> kFixedWords{{
    {FailureCode::Unreachable, u"无法连接服务器"},
    {FailureCode::Truncated, u"传输中断，图片不完整"},
    {FailureCode::TimedOut, u"超时"},
    {FailureCode::ConnectionLost, u"连接中断"},
    {FailureCode::NotAPicture, u"不是图片（网页或空内容）"},
    {FailureCode::TooLarge, u"图片过大"},
    {FailureCode::UnusableAddress, u"地址不可用"},
    {FailureCode::DiskFull, u"磁盘已满"},
    {FailureCode::ProxyFailed, u"代理服务器不可用"},
    {FailureCode::VerifyMissing, u"校验：文件缺失"},
    {FailureCode::VerifyChanged, u"校验：文件已改动"},
    {FailureCode::None, u""},
}};

// The codes whose words are a fixed start and the detail.
constexpr std::array<std::pair<FailureCode, const char16_t *>, 3> kPrefixes{{
    {FailureCode::Untrusted, u"证书不受信任："},
    {FailureCode::WriteFailed, u"无法写入："},
    {FailureCode::CookiesUnreadable, u"无法读取 Cookie 文件 "},
}};

// Compared whole in failureOfText(), since the words after the number keep it from being read as
// an integer.
const QString kForbidden = QStringLiteral("HTTP 403（服务器拒绝：可能需要 Referer 或 Cookie）");

} // namespace

QString failureText(const PictureFailure &f) {
    for (const auto &[code, words] : kFixedWords)
        if (code == f.code)
            return QString::fromUtf16(words);
    for (const auto &[code, start] : kPrefixes)
        if (code == f.code)
            return QString::fromUtf16(start) + f.detail;
    switch (f.code) {
    case FailureCode::Http:
        // What a picture host answers to a request without the Referer or cookie it wants.
        return f.number == 403 ? kForbidden : QStringLiteral("HTTP %1").arg(f.number);
    // These details are complete messages. A number from the record that matches no enumerator
    // also ends here and shows its detail.
    case FailureCode::Folder:
    case FailureCode::Text:
    default:
        return f.detail;
    }
}

PictureFailure failureOfText(const QString &text) {
    // Empty text matches the entry for None. The number comes back as 0 even for DiskFull, whose
    // words do not carry the errno.
    for (const auto &[code, words] : kFixedWords)
        if (text == QStringView(words))
            return {code, 0, {}};
    for (const auto &[code, start] : kPrefixes)
        if (text.startsWith(QStringView(start)))
            return {code, 0, text.mid(QStringView(start).size())};
    if (text == kForbidden)
        return {FailureCode::Http, 403, {}};
    if (text.startsWith(QLatin1String("HTTP "))) {
        bool ok = false;
        const int status = text.mid(5).toInt(&ok);
        // Writing the number out again and comparing rejects other spellings: "HTTP 0404" reads as
        // 404 but does not match, so it stays Text.
        if (ok && QStringLiteral("HTTP %1").arg(status) == text)
            return {FailureCode::Http, status, {}};
    }
    // The detail keeps the opening words too, because failureText() adds none for Folder.
    if (text.startsWith(QStringLiteral("无法创建文件夹 ")))
        return {FailureCode::Folder, 0, text};
    return {FailureCode::Text, 0, text};
}
