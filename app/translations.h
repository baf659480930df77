#pragma once

// Loads Qt's own Chinese texts, so standard buttons read 确定 and 取消 like the rest of the window.
bool installChineseTranslations();
