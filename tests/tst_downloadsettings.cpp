#include <sys/stat.h>

#include <QTemporaryDir>
#include <QTest>

#include "settings/downloadsettingsstore.h"
#include "settings/inidocument.h"
#include "settings/settingsform.h"
#include "tests/support/testfiles.h"

namespace {

// The settings that differ from the defaults, one "key=value" each, for the new keys.
QStringList requestSettings(const DownloadSettings &s) {
    const DownloadSettings d;
    QStringList lines;
    auto referer = [](const Referer &r) {
        return r.kind == Referer::Kind::Origin ? QStringLiteral("origin")
               : r.kind == Referer::Kind::None ? QStringLiteral("none")
                                               : QString::fromUtf8(r.address);
    };
    if (!(s.referer == d.referer))
        lines << "referer=" + referer(s.referer);
    if (s.userAgent != d.userAgent)
        lines << "userAgent=" + QString::fromUtf8(s.userAgent);
    for (const QByteArray &h : s.headers)
        lines << "header=" + QString::fromUtf8(h);
    if (s.delay != d.delay)
        lines << QStringLiteral("delay=%1").arg(s.delay.count());
    if (s.maxKiBPerSecond != d.maxKiBPerSecond)
        lines << QStringLiteral("maxKiBPerSecond=%1").arg(s.maxKiBPerSecond);
    if (s.cookieFile != d.cookieFile)
        lines << "cookieFile=" + s.cookieFile;
    if (s.proxy != d.proxy)
        lines << "proxy=" + QString::fromUtf8(s.proxy);
    if (s.noProxy != d.noProxy)
        lines << "noProxy=" + QString::fromUtf8(s.noProxy);
    for (const HostRule &rule : s.hostRules) {
        QStringList parts{rule.pattern};
        if (rule.referer)
            parts << "referer=" + referer(*rule.referer);
        if (rule.userAgent)
            parts << "userAgent=" + QString::fromUtf8(*rule.userAgent);
        for (const QByteArray &h : rule.headers)
            parts << "header=" + QString::fromUtf8(h);
        if (rule.maxPerHost)
            parts << QStringLiteral("maxPerHost=%1").arg(*rule.maxPerHost);
        if (rule.delay)
            parts << QStringLiteral("delay=%1").arg(rule.delay->count());
        if (rule.cookieFile)
            parts << "cookieFile=" + *rule.cookieFile;
        lines << "[" + parts.join(QStringLiteral(" | ")) + "]";
    }
    return lines;
}

} // namespace

class TestDownloadSettings : public QObject {
    Q_OBJECT

    QTemporaryDir m_config;

    void write(const QByteArray &ini) {
        QDir().mkpath(m_config.filePath("pelix"));
        QFile f(m_config.filePath("pelix/pelix.conf"));
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        QCOMPARE(f.write(ini), ini.size());
    }

private slots:
    void initTestCase() { qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_config.path())); }

    void defaultsWithoutFile() {
        const DownloadSettings s = loadDownloadSettings();
        QCOMPARE(s.maxTransfers, 8);
        QCOMPARE(s.maxPerHost, 8);
        QCOMPARE(s.connectTimeout, std::chrono::milliseconds(15000));
        QCOMPARE(s.lowSpeedTime, std::chrono::seconds(30));
        QCOMPARE(s.retries, 2);
        QCOMPARE(s.maxPictureBytes, 200LL * 1024 * 1024);
        QCOMPARE(s.maxPictureTime, std::chrono::seconds(600));
        QCOMPARE(s.caFile, QString());
    }

    void readsTheFileAndIgnoresNonsense() {
        write(
            "[download]\n; a "
            "comment\nmaxTransfers=3\nmaxPerHost=0\nconnectTimeoutSeconds=5\nstallSeconds=abc\nretries=1\n");
        const DownloadSettings s = loadDownloadSettings();
        QCOMPARE(s.maxTransfers, 3);
        QCOMPARE(s.maxPerHost, 8); // out of range keeps the default
        QCOMPARE(s.connectTimeout, std::chrono::milliseconds(5000));
        QCOMPARE(s.lowSpeedTime, std::chrono::seconds(30));
        QCOMPARE(s.retries, 1);
    }

    // Each wrong value keeps its default and is named once, with its key, the value and the
    // default; values at the ends of their ranges are taken, an empty one is as if unset.
    void wrongValuesAreNamed_data() {
        QTest::addColumn<QVariantMap>("group");
        QTest::addColumn<QStringList>("problems");
        // maxTransfers, maxPerHost, connect, stall, retries, picture megabytes, picture seconds
        QTest::addColumn<QList<int>>("numbers");
        QTest::addColumn<QString>("caFile");
        const QList<int> defaults{8, 8, 15, 30, 2, 200, 600};
        QTest::newRow("not a number")
            << QVariantMap{{"maxTransfers", "banana"}}
            << QStringList{"maxTransfers=banana 无效（应为 1 到 64 之间的整数），已改用默认值 8"} << defaults
            << "";
        QTest::newRow("out of range")
            << QVariantMap{{"retries", "11"},
                           {"maxPerHost", "0"},
                           {"stallSeconds", "3601"},
                           {"connectTimeoutSeconds", "-5"}}
            << QStringList{"maxPerHost=0 无效（应为 1 到 64 之间的整数），已改用默认值 8",
                           "connectTimeoutSeconds=-5 无效（应为 1 到 600 之间的整数），已改用默认值 15",
                           "stallSeconds=3601 无效（应为 1 到 3600 之间的整数），已改用默认值 30",
                           "retries=11 无效（应为 0 到 10 之间的整数），已改用默认值 2"}
            << defaults << "";
        // What QString::arg would take for its own markers is the value, as written.
        QTest::newRow("markers in values")
            << QVariantMap{{"maxTransfers", "%3"},
                           {"stallSeconds", "%1"},
                           {"retries", "%2%5x"},
                           {"record", "%L1"},
                           {"caFile", "%%/ca.pem"}}
            << QStringList{"maxTransfers=%3 无效（应为 1 到 64 之间的整数），已改用默认值 8",
                           "stallSeconds=%1 无效（应为 1 到 3600 之间的整数），已改用默认值 30",
                           "retries=%2%5x 无效（应为 0 到 10 之间的整数），已改用默认值 2",
                           "record=%L1 无效（应为 true 或 false），已改用默认值 true",
                           "caFile=%%/ca.pem 无效（应为以 / 或 ~/ "
                           "开头的完整路径），已改用默认值（系统的证书）"}
            << defaults << "";
        QTest::newRow("picture ceilings out of range")
            << QVariantMap{{"maxPictureMegabytes", "0"}, {"maxSecondsPerPicture", "86401"}}
            << QStringList{"maxPictureMegabytes=0 无效（应为 1 到 10240 之间的整数），已改用默认值 200",
                           "maxSecondsPerPicture=86401 无效（应为 1 到 86400 之间的整数），已改用默认值 600"}
            << defaults << "";
        QTest::newRow("picture ceilings not numbers")
            << QVariantMap{{"maxPictureMegabytes", "1e3"}, {"maxSecondsPerPicture", "10 min"}}
            << QStringList{"maxPictureMegabytes=1e3 无效（应为 1 到 10240 之间的整数），已改用默认值 200",
                           "maxSecondsPerPicture=10 min 无效（应为 1 到 86400 之间的整数），已改用默认值 600"}
            << defaults << "";
        QTest::newRow("picture ceilings")
            << QVariantMap{{"maxPictureMegabytes", "5"}, {"maxSecondsPerPicture", "90"}} << QStringList{}
            << QList<int>{8, 8, 15, 30, 2, 5, 90} << "";
        QTest::newRow("ends of the ranges") << QVariantMap{{"maxTransfers", "64"},
                                                           {"maxPerHost", "1"},
                                                           {"connectTimeoutSeconds", "600"},
                                                           {"stallSeconds", "1"},
                                                           {"retries", "0"},
                                                           {"maxPictureMegabytes", "10240"},
                                                           {"maxSecondsPerPicture", "1"}}
                                            << QStringList{} << QList<int>{64, 1, 600, 1, 0, 10240, 1} << "";
        QTest::newRow("other ends of the picture ceilings")
            << QVariantMap{{"maxPictureMegabytes", "1"}, {"maxSecondsPerPicture", "86400"}} << QStringList{}
            << QList<int>{8, 8, 15, 30, 2, 1, 86400} << "";
        QTest::newRow("a fraction")
            << QVariantMap{{"stallSeconds", "2.5"}}
            << QStringList{"stallSeconds=2.5 无效（应为 1 到 3600 之间的整数），已改用默认值 30"} << defaults
            << "";
        QTest::newRow("a comma")
            << QVariantMap{{"maxTransfers", "1,2"}}
            << QStringList{"maxTransfers=1,2 无效（应为 1 到 64 之间的整数），已改用默认值 8"} << defaults
            << "";
        QTest::newRow("empty is unset")
            << QVariantMap{{"retries", ""}, {"caFile", ""}} << QStringList{} << defaults << "";
        QTest::newRow("caFile relative") << QVariantMap{{"caFile", "certs/ca.pem"}, {"retries", "3"}}
                                         << QStringList{"caFile=certs/ca.pem 无效（应为以 / 或 ~/ "
                                                        "开头的完整路径），已改用默认值（系统的证书）"}
                                         << QList<int>{8, 8, 15, 30, 3, 200, 600} << "";
        QTest::newRow("caFile in home")
            << QVariantMap{{"caFile", "~/ca.pem"}} << QStringList{} << defaults << "/home/someone/ca.pem";
    }
    void wrongValuesAreNamed() {
        QFETCH(QVariantMap, group);
        QFETCH(QStringList, problems);
        QFETCH(QList<int>, numbers);
        QFETCH(QString, caFile);
        const LoadedDownloadSettings loaded = downloadSettingsFrom(group, "/home/someone");
        QCOMPARE(loaded.problems, problems);
        const DownloadSettings &s = loaded.settings;
        QCOMPARE((QList<int>{s.maxTransfers, s.maxPerHost, int(s.connectTimeout.count() / 1000),
                             int(s.lowSpeedTime.count()), s.retries, int(s.maxPictureBytes / (1024 * 1024)),
                             int(s.maxPictureTime.count())}),
                 numbers);
        QCOMPARE(s.maxPictureBytes, qint64(numbers[5]) * 1024 * 1024);
        QCOMPARE(s.caFile, caFile);
    }

    // Read from the file, a problem says which file it is in.
    void fileProblemsNameTheFile() {
        write("[download]\nmaxTransfers=banana\nretries=1\nstallSeconds=%1\n");
        const LoadedDownloadSettings loaded = loadDownloadSettingsFile();
        const QString file = m_config.filePath("pelix/pelix.conf");
        QCOMPARE(
            loaded.problems,
            (QStringList{file + "：maxTransfers=banana 无效（应为 1 到 64 之间的整数），已改用默认值 8",
                         file + "：stallSeconds=%1 无效（应为 1 到 3600 之间的整数），已改用默认值 30"}));
        QCOMPARE(loaded.settings.retries, 1);
    }

    void caFile_data() {
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<QString>("caFile");
        QTest::newRow("absolute") << QByteArray("caFile=/etc/pelix/our ca.pem") << "/etc/pelix/our ca.pem";
        QTest::newRow("home") << QByteArray("caFile=~/certs/ca.pem") << QDir::homePath() + "/certs/ca.pem";
        QTest::newRow("a comma in the name") << QByteArray("caFile=/certs/a,b.pem") << "/certs/a,b.pem";
        QTest::newRow("quoted") << QByteArray("caFile=\"/certs/a,b.pem\"") << "/certs/a,b.pem";
        QTest::newRow("empty") << QByteArray("caFile=") << "";
    }
    void caFile() {
        QFETCH(QByteArray, line);
        QFETCH(QString, caFile);
        write("[download]\nretries=1\n" + line + "\n");
        QCOMPARE(loadDownloadSettings().caFile, caFile);
    }

    // The keys for what requests carry, how they are spaced and what they go through, in
    // "[download]": each value as taken, or named when wrong with the default used.
    void requestKeys_data() {
        QTest::addColumn<QVariantMap>("group");
        QTest::addColumn<QStringList>("settings"); // those that differ from the defaults
        QTest::addColumn<QStringList>("problems");
        QTest::newRow("defaults") << QVariantMap{} << QStringList{} << QStringList{};
        QTest::newRow("referer none, a rate, a delay")
            << QVariantMap{{"referer", "None"}, {"maxKiBPerSecond", "512"}, {"delayMilliseconds", "250"}}
            << QStringList{"referer=none", "delay=250", "maxKiBPerSecond=512"} << QStringList{};
        QTest::newRow("a fixed referer")
            << QVariantMap{{"referer", "https://gallery.example/a b"}}
            << QStringList{"referer=https://gallery.example/a%20b"} << QStringList{};
        QTest::newRow("referer of another kind")
            << QVariantMap{{"referer", "ftp://x.example/"}} << QStringList{}
            << QStringList{
                   "referer=ftp://x.example/ 无效（应为 origin、none 或 http(s) 地址），已改用默认值 origin"};
        QTest::newRow("agent and headers, one wrong")
            << QVariantMap{{"userAgent", "Mozilla/5.0 (X11; Linux x86_64)"},
                           {"header",
                            QStringList{"Accept:image/webp,*/*", "no colon", "Cookie: a=1; b=2", "DNT:"}}}
            << QStringList{"userAgent=Mozilla/5.0 (X11; Linux x86_64)", "header=Accept: image/webp,*/*",
                           "header=Cookie: a=1; b=2", "header=DNT:"}
            << QStringList{"header=no colon 无效（应为“名称: 值”），已忽略"};
        QTest::newRow("a header name that is not a token")
            << QVariantMap{{"header", "Bad Name: x"}} << QStringList{}
            << QStringList{"header=Bad Name: x 无效（应为“名称: 值”），已忽略"};
        QTest::newRow("rate and delay out of range")
            << QVariantMap{{"maxKiBPerSecond", "-1"}, {"delayMilliseconds", "600001"}} << QStringList{}
            << QStringList{"maxKiBPerSecond=-1 无效（应为 0 到 1048576 之间的整数），已改用默认值 0",
                           "delayMilliseconds=600001 无效（应为 0 到 600000 之间的整数），已改用默认值 0"};
        QTest::newRow("cookie file in home, proxy with a password, noProxy")
            << QVariantMap{{"cookieFile", "~/cookies.txt"},
                           {"proxy", "socks5h://me:pa%40ss@proxy.lan:1080"},
                           {"noProxy", "localhost, .lan 10.0.0.0/8"}}
            << QStringList{"cookieFile=/home/someone/cookies.txt",
                           "proxy=socks5h://me:pa%40ss@proxy.lan:1080", "noProxy=localhost,.lan,10.0.0.0/8"}
            << QStringList{};
        QTest::newRow("cookie file relative, proxy of another kind, noProxy with a path")
            << QVariantMap{{"cookieFile", "cookies.txt"},
                           {"proxy", "ftp://proxy.lan"},
                           {"noProxy", "a.lan/x"}}
            << QStringList{}
            << QStringList{
                   "cookieFile=cookies.txt 无效（应为以 / 或 ~/ 开头的完整路径），已改用默认值（不发送 "
                   "Cookie）",
                   "proxy=ftp://proxy.lan 无效（应为 http://、https://、socks5:// 或 socks5h:// "
                   "开头的代理地址），已改用默认值（环境变量中的代理）",
                   "noProxy=a.lan/x 无效（应为以逗号分隔的主机名、IP 地址或 *），已改用默认值（环境变量 "
                   "no_proxy）"};
        QTest::newRow("a proxy without a host")
            << QVariantMap{{"proxy", "http://"}} << QStringList{}
            << QStringList{"proxy=http:// 无效（应为 http://、https://、socks5:// "
                           "或 socks5h:// 开头的代理地址），已改用默认值（环境变量中的代理）"};
        QTest::newRow("unknown keys")
            << QVariantMap{{"maxTransfer", "4"}, {"Referer", "none"}} << QStringList{}
            << QStringList{"未知的设置 Referer=none，已忽略", "未知的设置 maxTransfer=4，已忽略"};
    }
    void requestKeys() {
        QFETCH(QVariantMap, group);
        QFETCH(QStringList, settings);
        QFETCH(QStringList, problems);
        const LoadedDownloadSettings loaded = downloadSettingsFrom(group, "/home/someone");
        QCOMPARE(loaded.problems, problems);
        QCOMPARE(requestSettings(loaded.settings), settings);
    }

    // A password in an address is never echoed: a wrong value, a header line or a key the reader
    // does not know is named with "user:***@", by the reader (the window's notice at start and
    // pelix-cli's warnings) and by the 设置 form's checks alike.
    void passwordsNeverEchoed_data() {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<QString>("shown"); // a line of the problems, as named
        QTest::newRow("proxy of another kind")
            << QByteArray("[download]\nproxy=ftp://alice:S3cretPW@proxy.lan:3128\n")
            << "proxy=ftp://alice:***@proxy.lan:3128 无效";
        QTest::newRow("proxy without a scheme")
            << QByteArray("[download]\nproxy=alice:S3cretPW@proxy.lan:3128\n")
            << "proxy=alice:***@proxy.lan:3128 无效";
        QTest::newRow("an @ in the password")
            << QByteArray("[download]\nproxy=ftp://alice:S3cret@PW@proxy.lan\n")
            << "proxy=ftp://alice:***@proxy.lan 无效";
        QTest::newRow("referer with a password")
            << QByteArray("[host:a.example]\nreferer=ftp://alice:S3cretPW@a.example/\n")
            << "[host:a.example] referer=ftp://alice:***@a.example/ 无效";
        QTest::newRow("header line") << QByteArray(
                                            "[download]\nheader=Referer http://alice:S3cretPW@a.example/\n")
                                     << "header=Referer http://alice:***@a.example/ 无效";
        QTest::newRow("key unknown") << QByteArray(
                                            "[download]\nproxi=socks5h://alice:S3cretPW@proxy.lan:1080\n")
                                     << "未知的设置 proxi=socks5h://alice:***@proxy.lan:1080";
        QTest::newRow("key unknown in a host group")
            << QByteArray("[host:a.example]\nproxy=http://alice:S3cretPW@proxy.lan\n")
            << "[host:a.example] 未知的设置 proxy=http://alice:***@proxy.lan";
    }
    void passwordsNeverEchoed() {
        QFETCH(QByteArray, file);
        QFETCH(QString, shown);
        const QString read = downloadSettingsFrom(IniDocument(file), "/home/someone").problems.join('\n');
        QVERIFY2(read.contains(shown), qPrintable(read));
        QVERIFY2(!read.contains("S3cret"), qPrintable(read));
        QString checked;
        for (const FormProblem &p : formProblems(settingsFormFrom(IniDocument(file))))
            checked += p.text + '\n';
        QVERIFY2(!checked.contains("S3cret"), qPrintable(checked));
        if (!shown.contains(QStringLiteral("未知的设置")))
            QVERIFY2(checked.contains(shown.section(QStringLiteral(" 无效"), 0, 0)), qPrintable(checked));
        QCOMPARE(withoutPasswords(QStringLiteral("http://alice@a.example/ alice@b.example a.example:80")),
                 QStringLiteral("http://alice@a.example/ alice@b.example a.example:80")); // nothing hidden
    }

    // [host:NAME] groups: one rule each, its name in the form hosts are compared in; a wrong
    // value is named with the group and the common value used instead; a group whose name is not
    // a host is left out whole. Groups of others are none of the reader's business.
    void hostRules_data() {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<QStringList>("settings");
        QTest::addColumn<QStringList>("problems");
        QTest::newRow("a host that wants a Referer and a cookie")
            << QByteArray(
                   "[download]\nmaxPerHost=3\n\n[host:img.Example.COM]\nreferer=https://www.example.com/\n"
                   "cookieFile=~/example-cookies.txt\nmaxPerHost=2\ndelayMilliseconds=500\n"
                   "header=X-Requested-With: XMLHttpRequest\nheader = Cookie: age_ok=1; lang=zh\n")
            << QStringList{"[img.example.com | referer=https://www.example.com/ | header=X-Requested-With: "
                           "XMLHttpRequest | header=Cookie: age_ok=1; lang=zh | maxPerHost=2 | delay=500 | "
                           "cookieFile=/home/someone/example-cookies.txt]"}
            << QStringList{};
        QTest::newRow("patterns, an international name, other groups")
            << QByteArray(
                   "[window]\nfoo=bar\n[host:*.cdn.example]\nreferer=none\nuserAgent=\"  Browser/2 \"\n"
                   "[host:bücher.example]\ndelayMilliseconds=0\n")
            << QStringList{"[*.cdn.example | referer=none | userAgent=Browser/2]",
                           "[xn--bcher-kva.example | delay=0]"}
            << QStringList{};
        QTest::newRow("wrong values fall back to the common ones")
            << QByteArray("[download]\nmaxPerHost=3\nreferer=none\ncookieFile=/"
                          "c.txt\n[host:a.example]\nmaxPerHost=0\n"
                          "referer=maybe\ncookieFile=c.txt\nheader=oops\nretries=1\n")
            << QStringList{"referer=none", "cookieFile=/c.txt", "[a.example]"}
            << QStringList{"[host:a.example] referer=maybe 无效（应为 origin、none 或 http(s) "
                           "地址），已改用默认值 none",
                           "[host:a.example] header=oops 无效（应为“名称: 值”），已忽略",
                           "[host:a.example] maxPerHost=0 无效（应为 1 到 64 之间的整数），已改用默认值 3",
                           "[host:a.example] cookieFile=c.txt 无效（应为以 / 或 ~/ "
                           "开头的完整路径），已改用默认值 /c.txt",
                           "[host:a.example] 未知的设置 retries=1，已忽略"};
        QTest::newRow("names that are not hosts")
            << QByteArray(
                   "[host:]\n[host:exa mple.com]\nreferer=none\n[host:*.]\n[host:a/b]\n[host:*.ok.example]\n")
            << QStringList{"[*.ok.example]"}
            << QStringList{"[host:] 无效（应为主机名、*.域名或 IP 地址，可带 :端口），整组已忽略",
                           "[host:exa mple.com] 无效（应为主机名、*.域名或 IP 地址，可带 :端口），整组已忽略",
                           "[host:*.] 无效（应为主机名、*.域名或 IP 地址，可带 :端口），整组已忽略",
                           "[host:a/b] 无效（应为主机名、*.域名或 IP 地址，可带 :端口），整组已忽略"};
        // One rule for names and addresses: each may name a port.
        QTest::newRow("hosts and addresses with ports")
            << QByteArray(
                   "[host:127.0.0.1:18734]\nreferer=none\n[host:IMG.example.com:8080]\nreferer=none\n"
                   "[host:[::1]:8443]\nreferer=none\n[host:[FD00::1]]\nreferer=none\n[host:::1]\n"
                   "referer=none\n[host:*.cdn.example:81]\nreferer=none\n[host:127.0.0.1]\nreferer=none\n")
            << QStringList{"[127.0.0.1:18734 | referer=none]",
                           "[img.example.com:8080 | referer=none]",
                           "[[::1]:8443 | referer=none]",
                           "[fd00::1 | referer=none]",
                           "[::1 | referer=none]",
                           "[*.cdn.example:81 | referer=none]",
                           "[127.0.0.1 | referer=none]"}
            << QStringList{};
        QTest::newRow("ports that are not")
            << QByteArray(
                   "[host:a.example:]\n[host:a.example:0]\n[host:a.example:65536]\n[host:a.example:http]\n"
                   "[host:a.example:80:81]\n[host:[a.example]:80]\n[host:[::1]x]\n[host:a.example:+80]\n")
            << QStringList{}
            << QStringList{
                   "[host:a.example:] 无效（应为主机名、*.域名或 IP 地址，可带 :端口），整组已忽略",
                   "[host:a.example:0] 无效（应为主机名、*.域名或 IP 地址，可带 :端口），整组已忽略",
                   "[host:a.example:65536] 无效（应为主机名、*.域名或 IP 地址，可带 :端口），整组已忽略",
                   "[host:a.example:http] 无效（应为主机名、*.域名或 IP 地址，可带 :端口），整组已忽略",
                   "[host:a.example:80:81] 无效（应为主机名、*.域名或 IP 地址，可带 :端口），整组已忽略",
                   "[host:[a.example]:80] 无效（应为主机名、*.域名或 IP 地址，可带 :端口），整组已忽略",
                   "[host:[::1]x] 无效（应为主机名、*.域名或 IP 地址，可带 :端口），整组已忽略",
                   "[host:a.example:+80] 无效（应为主机名、*.域名或 IP 地址，可带 :端口），整组已忽略"};
        QTest::newRow("the same host twice")
            << QByteArray("[host:a.example]\nreferer=none\n[host:A.example]\nmaxPerHost=1\n[host:a.example]\n"
                          "delayMilliseconds=9\n")
            << QStringList{"[a.example | referer=none | delay=9]"}
            << QStringList{"[host:A.example] 与前面的主机规则重复，已忽略"};
    }
    void hostRules() {
        QFETCH(QByteArray, file);
        QFETCH(QStringList, settings);
        QFETCH(QStringList, problems);
        const LoadedDownloadSettings loaded = downloadSettingsFrom(IniDocument(file), "/home/someone");
        QCOMPARE(loaded.problems, problems);
        QCOMPARE(requestSettings(loaded.settings), settings);
    }

    // The file is read as lines: `;` in a value is the value's, a key may be written several
    // times, quotes keep spaces.
    void fileLines() {
        write("; Pelix\n[download]\nheader=Cookie: a=1; b=2\n# more\nheader=Accept: image/*, */*\n"
              "userAgent=\" Pelix \\\"test\\\" \"\nretries = 4 \n[host:x.example]\nreferer = none\n");
        const LoadedDownloadSettings loaded = loadDownloadSettingsFile();
        QCOMPARE(loaded.problems, QStringList());
        QCOMPARE(loaded.settings.headers, (QList<QByteArray>{"Cookie: a=1; b=2", "Accept: image/*, */*"}));
        QCOMPARE(loaded.settings.userAgent, QByteArray("Pelix \"test\""));
        QCOMPARE(loaded.settings.retries, 4);
        QCOMPARE(requestSettings(loaded.settings).last(), "[x.example | referer=none]");
    }

    // Changing values in place: every other line stays as it was, comments and unknown keys
    // included; a value the same as before keeps its spelling.
    void iniEdits_data() {
        QTest::addColumn<QByteArray>("before");
        QTest::addColumn<QStringList>(
            "edits"); // "group/key=v1|v2", "group/key=" removes, "-group", "old>new"
        QTest::addColumn<QByteArray>("after");
        const QByteArray file = "; my settings\n[download]\n; how many at once\nmaxTransfers = 4\nfoo=bar\n\n"
                                "; pictures\n[window]\nx=1\n";
        QTest::newRow("a value replaced")
            << file << QStringList{"download/maxTransfers=6"}
            << QByteArray("; my settings\n[download]\n; how many at once\nmaxTransfers=6\n"
                          "foo=bar\n\n; pictures\n[window]\nx=1\n");
        QTest::newRow("the same value keeps its spelling")
            << file << QStringList{"download/maxTransfers=4"} << file;
        QTest::newRow("a new key after the group's last")
            << file << QStringList{"download/retries=1"}
            << QByteArray(
                   "; my settings\n[download]\n; how many at once\nmaxTransfers = 4\nfoo=bar\nretries=1\n\n"
                   "; pictures\n[window]\nx=1\n");
        QTest::newRow("a key removed")
            << file << QStringList{"download/maxTransfers="}
            << QByteArray("; my settings\n[download]\n; how many at once\nfoo=bar\n\n"
                          "; pictures\n[window]\nx=1\n");
        QTest::newRow("a new group at the end") << file << QStringList{"host:a.example/referer=none"}
                                                << file + "\n[host:a.example]\nreferer=none\n";
        QTest::newRow("lines of a key, more and fewer")
            << QByteArray("[download]\nheader=A: 1\nx=1\nheader=B: 2\nheader=C: 3\ny=2\n")
            << QStringList{"download/header=A: 1|B: 9"}
            << QByteArray("[download]\nheader=A: 1\nx=1\nheader=B: 9\ny=2\n");
        QTest::newRow("lines of a key, more")
            << QByteArray("[download]\nheader=A: 1\nx=1\n") << QStringList{"download/header=A: 1|B: 2|C: 3"}
            << QByteArray("[download]\nheader=A: 1\nheader=B: 2\nheader=C: 3\nx=1\n");
        QTest::newRow("values that need quotes")
            << QByteArray("[download]\n")
            << QStringList{"download/userAgent= padded ", "download/q=\"quoted\""}
            << QByteArray("[download]\nuserAgent=\" padded \"\nq=\"\\\"quoted\\\"\"\n");
        QTest::newRow("a group removed, another renamed")
            << QByteArray(
                   "[host:a]\nreferer=none\n; about b\n[host:b]\nmaxPerHost=1\n[download]\nretries=1\n")
            << QStringList{"-host:a", "host:b>host:c"}
            << QByteArray("[host:c]\nmaxPerHost=1\n[download]\nretries=1\n");
        QTest::newRow("no newline at the end stays so")
            << QByteArray("[download]\nretries=1") << QStringList{"download/retries=2"}
            << QByteArray("[download]\nretries=2");
        QTest::newRow("an empty file")
            << QByteArray() << QStringList{"download/retries=2"} << QByteArray("[download]\nretries=2\n");
        // Bytes the program did not write stay as they were, whatever their encoding.
        const QByteArray foreign =
            "; caf\xe9 (Latin-1)\r\n[download]\r\n# \xff\xfe not UTF-8\r\nretries=1\r\n"
            "note=\xe9t\xe9\r\n\r\n[window]\nx=\xc3\n";
        QTest::newRow("Latin-1, invalid UTF-8 and CRLF kept")
            << foreign << QStringList{"download/retries=3"}
            << QByteArray("; caf\xe9 (Latin-1)\r\n[download]\r\n# \xff\xfe not UTF-8\r\nretries=3\r\n"
                          "note=\xe9t\xe9\r\n\r\n[window]\nx=\xc3\n");
        QTest::newRow("a key added after foreign bytes")
            << foreign << QStringList{"download/maxTransfers=2", "window/y=2"}
            << QByteArray("; caf\xe9 (Latin-1)\r\n[download]\r\n# \xff\xfe not UTF-8\r\nretries=1\r\n"
                          "note=\xe9t\xe9\r\nmaxTransfers=2\r\n\r\n[window]\nx=\xc3\ny=2\n");
        QTest::newRow("a key removed at the end without a line end")
            << QByteArray("[download]\nretries=1\nx=\xe9") << QStringList{"download/x="}
            << QByteArray("[download]\nretries=1");
    }
    void iniEdits() {
        QFETCH(QByteArray, before);
        QFETCH(QStringList, edits);
        QFETCH(QByteArray, after);
        IniDocument file(before);
        for (const QString &edit : edits) {
            if (edit.startsWith(u'-')) {
                file.removeGroup(edit.mid(1));
            } else if (edit.contains(u'>')) {
                file.renameGroup(edit.section(u'>', 0, 0), edit.section(u'>', 1));
            } else {
                const QString place = edit.section(u'=', 0, 0), value = edit.section(u'=', 1);
                file.setValues(place.section(u'/', 0, 0), place.section(u'/', 1),
                               value.isEmpty() ? QStringList() : value.split(u'|'));
            }
        }
        QCOMPARE(file.text(), after);
        // What was written reads back as it was given.
        for (const QString &edit : edits)
            if (!edit.startsWith(u'-') && !edit.contains(u'>') && !edit.endsWith(u'=')) {
                const QString place = edit.section(u'=', 0, 0);
                QStringList read;
                for (const auto &[key, value] : IniDocument(file.text()).values(place.section(u'/', 0, 0)))
                    if (key == place.section(u'/', 1))
                        read << value;
                QCOMPARE(read, edit.section(u'=', 1).split(u'|'));
            }
    }

    // Saving from the 设置 form changes the bytes of the values it changes and no others.
    void savingKeepsEveryOtherByte() {
        const QByteArray before = "; r\xe9glages \xff\r\n[download]\r\nmaxTransfers=4\r\nmine=\xe9\r\n"
                                  "[host:a.example]\nreferer=none\n; \xc3\x28 broken\n";
        QVERIFY(QDir().mkpath(m_config.filePath("pelix")));
        QVERIFY(writeFile(downloadSettingsFile(), before));
        SettingsForm form = settingsFormFrom(IniDocument(before));
        form.values["maxTransfers"] = "6";
        const Expected<void> saved = saveSettingsForm(form, downloadSettingsFile());
        QVERIFY2(saved, qPrintable(saved.errorMessage()));
        QCOMPARE(readFile(downloadSettingsFile()),
                 QByteArray("; r\xe9glages \xff\r\n[download]\r\nmaxTransfers=6\r\nmine=\xe9\r\n"
                            "[host:a.example]\nreferer=none\n; \xc3\x28 broken\n"));
    }

    // A file of 86,034 [host:] groups (1 MB, the most the reader takes) is read whole, its rules
    // in order and the one written twice named; how long it takes is the settings benchmark's.
    void manyHostGroups() {
        QByteArray file;
        for (int i = 0; i < 86034; ++i)
            file += "[host:" + QByteArray::number(i, 36) + "]\n";
        file += "[host:H]\nreferer=none\n"; // h, written otherwise
        QVERIFY(file.size() <= 1 << 20);
        const LoadedDownloadSettings loaded = downloadSettingsFrom(IniDocument(file), "/home/someone");
        QCOMPARE(loaded.settings.hostRules.size(), size_t(86034));
        QCOMPARE(loaded.settings.hostRules.back().pattern, QString::number(86033, 36));
        QCOMPARE(loaded.problems, QStringList{"[host:H] 与前面的主机规则重复，已忽略"});
    }

    // The dialog's form: what it shows comes from the file, what it saves replaces only the
    // values of its keys and the host groups it holds.
    void formRoundTrip() {
        const QByteArray before =
            "; Pelix settings\n[download]\n; fewer at once for a slow line\nmaxTransfers=4\n"
            "colour=blue\nheader=Accept: image/*\n\n[host:a.example]\n; the album's page\n"
            "referer=https://a.example/album\nnote=mine\n\n[host:gone.example]\nreferer=none\n"
            "\n[window]\nwidth=800\n";
        SettingsForm form = settingsFormFrom(IniDocument(before));
        QCOMPARE(form.values, (QMap<QString, QString>{{"maxTransfers", "4"}}));
        QCOMPARE(form.headers, QStringList{"Accept: image/*"});
        QCOMPARE(form.hosts.size(), 2);
        QCOMPARE(form.hosts[0].name, "a.example");
        QCOMPARE(form.hosts[0].values, (QMap<QString, QString>{{"referer", "https://a.example/album"}}));
        form.values["maxTransfers"] = "6";
        form.values["proxy"] = "http://proxy.lan:3128";
        form.headers = QStringList{"Accept: image/*", "DNT: 1"};
        form.hosts[0].name = "*.a.example";
        form.hosts[0].values["maxPerHost"] = "2";
        form.hosts.removeAt(1);
        form.hosts.append({QString(), "b.example", {{"cookieFile", "~/b.txt"}}, {}});
        QCOMPARE(formProblems(form).size(), 0);
        IniDocument file(before);
        writeSettingsForm(file, form);
        QCOMPARE(QString::fromUtf8(file.text()),
                 QString::fromUtf8(
                     "; Pelix settings\n[download]\n; fewer at once for a slow line\nmaxTransfers=6\n"
                     "colour=blue\nheader=Accept: image/*\nheader=DNT: 1\nproxy=http://proxy.lan:3128\n\n"
                     "[host:*.a.example]\n; the album's page\nreferer=https://a.example/album\nnote=mine\n"
                     "maxPerHost=2\n\n[window]\nwidth=800\n\n[host:b.example]\ncookieFile=~/b.txt\n"));
        // Saved to disk, it reads back as the same form.
        QVERIFY(QDir().mkpath(m_config.filePath("pelix")));
        const Expected<void> saved = saveSettingsForm(form, downloadSettingsFile());
        QVERIFY2(saved, qPrintable(saved.errorMessage()));
        SettingsForm again = settingsFormFrom(IniDocument(readFile(downloadSettingsFile())));
        form.hosts[0].group = "host:*.a.example";
        form.hosts[1].group = "host:b.example";
        QCOMPARE(again, form);
    }

    // What the dialog refuses to save, each with the rule it breaks: the reader's own checks.
    void formProblemsNameTheRule() {
        SettingsForm form;
        form.values = {{"maxTransfers", "0"}, {"record", "maybe"}, {"retries", " "}, {"proxy", "proxy.lan"}};
        form.headers = {"Accept image/*"};
        form.hosts = {{QString(), "a.example", {{"delayMilliseconds", "-5"}}, {}},
                      {QString(), "bad host", {}, {}},
                      {QString(), "A.EXAMPLE", {}, {"X: 1"}}};
        QStringList texts;
        QList<int> hosts;
        for (const FormProblem &p : formProblems(form)) {
            texts << p.text;
            hosts << p.host;
        }
        QCOMPARE(texts,
                 (QStringList{
                     "maxTransfers=0 无效（应为 1 到 64 之间的整数）",
                     "header=Accept image/* 无效（应为“名称: 值”）",
                     "proxy=proxy.lan 无效（应为 http://、https://、socks5:// 或 socks5h:// 开头的代理地址）",
                     "record=maybe 无效（应为 true 或 false）",
                     "[host:a.example] delayMilliseconds=-5 无效（应为 0 到 600000 之间的整数）",
                     "[host:bad host] 无效（应为主机名、*.域名或 IP 地址，可带 :端口）",
                     "[host:A.EXAMPLE] 与前面的主机规则重复"}));
        QCOMPARE(hosts, (QList<int>{-1, -1, -1, -1, 0, 1, 2}));
    }

    // A settings file that is not a regular file is not waited on.
    void fifoAsSettingsFile() {
        QVERIFY(QDir().mkpath(m_config.filePath("pelix")));
        QFile::remove(downloadSettingsFile());
        QCOMPARE(::mkfifo(QFile::encodeName(downloadSettingsFile()).constData(), 0600), 0);
        const LoadedDownloadSettings loaded = loadDownloadSettingsFile();
        QFile::remove(downloadSettingsFile());
        QCOMPARE(loaded.problems,
                 QStringList{downloadSettingsFile() + "：无法读取，全部使用默认值：不是普通文件"});
        QCOMPARE(loaded.settings.maxTransfers, 8);
    }
};

QTEST_GUILESS_MAIN(TestDownloadSettings)
#include "tst_downloadsettings.moc"
