#pragma once

#include <span>

#include <QString>

// Jet 4 stores text as UTF-16LE, or "compressed": a 0xFF 0xFE mark, then runs of one-byte
// Latin-1 characters and two-byte UTF-16 units, a zero byte switching between them (starting with
// one-byte characters). Access writes text that way by default.
// Bytes that end inside a character (files like that have been seen) end the text with U+FFFD,
// so the value is marked rather than cut short and the rest of the catalogue stays readable.
void decodeJet4Text(std::span<const unsigned char> bytes, QString &out);
