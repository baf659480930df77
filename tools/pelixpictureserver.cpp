// pelix-picture-server: serves the demo catalogue's pictures (and the test paths) on 127.0.0.1
// until interrupted.
#include <csignal>
#include <cstdio>

#include <QCoreApplication>
#include <QStringList>

#include "tools/pictureserver.h"

static void usage(FILE *to) {
    std::fputs("usage: pelix-picture-server [--port N] [--latency-ms N]\n"
               "  --port N        port on 127.0.0.1 (default 18734; 0 picks a free one)\n"
               "  --latency-ms N  wait N ms before every answer (default 0)\n",
               to);
}

int main(int argc, char **argv) {
    // Blocked before any thread starts, so only sigwait below sees them.
    sigset_t quit;
    sigemptyset(&quit);
    sigaddset(&quit, SIGINT);
    sigaddset(&quit, SIGTERM);
    sigaddset(&quit, SIGHUP);
    // sigwait needs these signals blocked, and threads started later inherit this mask.
    pthread_sigmask(SIG_BLOCK, &quit, nullptr);

    QCoreApplication app(argc, argv); // for the JPEG writer's plugin
    PictureServer::Options options;
    options.port = 18734;
    const QStringList args = app.arguments();
    for (int i = 1; i < args.size(); ++i) {
        bool ok = false;
        // An option given last, without its value, does not enter this branch; ok stays false and
        // the usage is printed, as for an unknown argument.
        if ((args[i] == u"--port" || args[i] == u"--latency-ms") && i + 1 < args.size()) {
            const int value = args[i + 1].toInt(&ok);
            // A number that parses but is out of range, such as a port of 70000, reaches the last
            // branch and is refused as well.
            if (ok && value >= 0 && value <= 65535 && args[i] == u"--port")
                options.port = value;
            else if (ok && value >= 0 && args[i] == u"--latency-ms")
                options.latency = std::chrono::milliseconds(value);
            else
                ok = false;
            ++i;
        } else if (args[i] == u"--help" || args[i] == u"-h") {
            usage(stdout);
            return 0;
        }
        if (!ok) {
            usage(stderr);
            return 2;
        }
    }

    PictureServer server(options);
    QString error;
    if (!server.start(&error)) {
        std::fprintf(stderr, "pelix-picture-server: %s\n", qPrintable(error));
        return 1;
    }
    // The address comes from the server because port 0 lets the system choose one.
    std::printf("pelix-picture-server: serving %s\n", server.url("/").constData());
    // Output to a pipe is buffered, and the program now waits, so a reader would otherwise not see
    // the address until the end.
    std::fflush(stdout);
    int signal = 0;
    sigwait(&quit, &signal);
    server.stop();
    return 0;
}
