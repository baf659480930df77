#pragma once

#include <QString>

// A size in bytes as every window shows it: "0 字节" to "1023 字节", then in binary units with
// Chinese number formatting ("3.27 KiB", "2.31 MiB", "1.5 GiB").
QString sizeText(qint64 bytes);
