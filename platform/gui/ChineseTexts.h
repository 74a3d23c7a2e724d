// The dialog programs speak to Chinese-reading testers and operators: Qt's
// own texts (message box buttons, edit fields' context menus) come from
// Qt's Chinese translations, and the default locale is Chinese.
#pragma once

class QCoreApplication;

namespace platform::gui {

// Installs Qt's Chinese translations on the application (they live as long
// as it does) and makes Chinese the default locale. False when Qt's
// translations cannot be found; Qt's texts then stay English.
bool UseChineseTexts(QCoreApplication& app);

}  // namespace platform::gui
