/*
 * Turns errno values into readable text and into Errors that keep the number.
 */
#include "platform/error.h"

#include <cstring>

QString systemErrorText(int error) {
    return QString::fromLocal8Bit(std::strerror(error));
}

Error systemFailure(int error) {
    return {systemErrorText(error), error};
}
