#pragma once

#include <QByteArray>

// The JPEG picture served at /demo/<gallery>/<number>.jpg: a small painted scene in the gallery's
// colours, of a size that varies from picture to picture, with the gallery's and the picture's
// numbers drawn in. The same bytes for the same path every time, in any thread, with or without
// a GUI application (the digits are drawn as shapes, not with a font).
QByteArray demoPictureJpeg(const QByteArray &gallery, int number);
