// pelix-catalogue-reader FILE TABLE COLUMN...
// Started by pelix and pelix-cli to read the catalogue in a process of its own; the rows go to
// descriptor 3.
#include <fcntl.h>

#include <cstdio>

#include <QFile>
#include <QStringList>

#include "platform/jettableprocess.h"

#ifdef PELIX_READER_TEST_HOOKS
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>
#endif

int main(int argc, char **argv) {
    if (argc < 4 || ::fcntl(JetTableProcess::kStreamFd, F_GETFD) < 0) {
        std::fprintf(stderr, "pelix-catalogue-reader: started by pelix and pelix-cli, not by hand\n");
        return 2;
    }
    QStringList columns;
    for (int i = 3; i < argc; ++i)
        columns << QString::fromUtf8(argv[i]);
    JetTableProcess::RowHook hook;
#ifdef PELIX_READER_TEST_HOOKS
    // PELIX_TEST_READER_RAISE_AT="ROW:SIGNAL" raises SIGNAL before row ROW;
    // PELIX_TEST_READER_SHRINK_AT="ROW:BYTES" cuts the file to BYTES before row ROW, as another
    // program rewriting it would;
    // PELIX_TEST_READER_ROW_DELAY_US=N sleeps N microseconds before each row.
    long raiseAt = -1;
    int raiseSignal = 0;
    if (const char *at = std::getenv("PELIX_TEST_READER_RAISE_AT"))
        std::sscanf(at, "%ld:%d", &raiseAt, &raiseSignal);
    long shrinkAt = -1;
    long long shrinkTo = 0;
    if (const char *at = std::getenv("PELIX_TEST_READER_SHRINK_AT"))
        std::sscanf(at, "%ld:%lld", &shrinkAt, &shrinkTo);
    const std::string file = argv[1];
    const long delayUs = std::getenv("PELIX_TEST_READER_ROW_DELAY_US")
                             ? std::atol(std::getenv("PELIX_TEST_READER_ROW_DELAY_US"))
                             : 0;
    hook = [=](size_t row) {
        if (raiseSignal != 0 && long(row) == raiseAt)
            std::raise(raiseSignal);
        if (long(row) == shrinkAt && ::truncate(file.c_str(), off_t(shrinkTo)) != 0)
            std::perror("pelix-catalogue-reader: truncate");
        if (delayUs > 0)
            std::this_thread::sleep_for(std::chrono::microseconds(delayUs));
    };
#endif
    JetTableProcess::serve(JetTableProcess::kStreamFd, QFile::decodeName(argv[1]), QString::fromUtf8(argv[2]),
                           columns, hook);
    return 0;
}
