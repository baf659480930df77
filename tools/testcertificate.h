#pragma once

#include <QString>

// A self-signed certificate for 127.0.0.1 (its common name and its IP address alternative name)
// and its private key, written as PEM files: for the https picture servers of the tests. Each
// call makes a new key, so two certificates never vouch for each other.
bool WriteTestCertificate(const QString &certificateFile, const QString &keyFile, QString *error = nullptr);
