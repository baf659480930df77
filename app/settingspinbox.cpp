/*
 * Keeps a setting in a spin box, with one step below the range meaning unset and unusable text
 * held aside.
 */
#include "app/settingspinbox.h"

SettingSpinBox::SettingSpinBox(int lowest, int highest, const QString &unsetText, QWidget *parent)
    : QSpinBox(parent) {
    setRange(lowest - 1, highest);
    setSpecialValueText(unsetText);
    setAccelerated(true);
    connect(this, &QSpinBox::valueChanged, this, [this] { m_kept.clear(); });
}

QString SettingSpinBox::settingText() const {
    if (!m_kept.isEmpty())
        return m_kept;
    return value() == minimum() ? QString() : QString::number(value());
}

void SettingSpinBox::setSettingText(const QString &text) {
    bool number = false;
    const int n = text.trimmed().toInt(&number);
    const bool inRange = number && n > minimum() && n <= maximum();
    // Setting the value may emit valueChanged, which clears m_kept, so the text is stored only
    // afterwards.
    setValue(inRange ? n : minimum());
    m_kept = text.trimmed().isEmpty() || inRange ? QString() : text.trimmed();
}
