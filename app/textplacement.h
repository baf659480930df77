#pragma once

class QLabel;
class QLineEdit;

// Where text sits inside the window's labels and fields. Chinese text comes from a fallback
// font that is taller than the Latin design font, and Qt places a line by the tallest font on
// it; these put texts of either script where the eye expects them.
namespace TextPlacement {
// The baseline of a one-line label's text, in its parent's coordinates.
int baseline(const QLabel *label);
// Moves `value` up or down so that its text stands on the same baseline as `label`'s.
void alignBaseline(QLabel *value, QLabel *label);
// Keeps the field's text, Chinese or Latin, in the middle of its height, on one baseline
// whatever is typed.
void centreVertically(QLineEdit *edit);
} // namespace TextPlacement
