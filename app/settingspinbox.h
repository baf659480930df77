#pragma once

#include <QSpinBox>

// A whole-number setting in a spin box with arrows and the setting's range, and one step below the
// range for a setting left unset, shown as `unsetText` ("默认 8", "同其他页"). A value the file
// holds that the range does not take (written by hand) is kept as it was, the box showing unset,
// until the user sets the box: the dialog's check then names it rather than changing it unasked.
class SettingSpinBox : public QSpinBox {
    Q_OBJECT

public:
    SettingSpinBox(int lowest, int highest, const QString &unsetText, QWidget *parent = nullptr);

    // The setting as the file writes it: empty when unset.
    QString settingText() const;
    void setSettingText(const QString &text);

private:
    QString m_kept; // a value out of the box's reach, until the user sets the box
};
