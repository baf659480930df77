#pragma once

#include <functional>

#include <QString>

class QWidget;

// A message box with one OK button and no icon, captioned `caption`, for `parent`'s window: shown
// by that window's dialogs (one at a time, on top of it) without blocking; `dismissed` runs after.
void showNoticeLater(QWidget *parent, const QString &caption, const QString &text,
                     std::function<void()> dismissed = {});

// Opens a folder in the desktop's file browser; a desktop without one (or a headless session) cannot
// show it, and the user is told where it is instead of nothing happening.
void openFolderOrSay(QWidget *parent, const QString &folder);

inline const QString noticeCaption = QStringLiteral("提示信息");
