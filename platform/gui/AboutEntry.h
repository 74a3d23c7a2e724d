// The about entry of a dialog program's window, where a user looks for it:
// the window's context menu (anywhere outside the edit fields, which keep
// their own menus) and the key F1.
#pragma once
#include <QKeySequence>
#include <QString>
#include <functional>

class QAction;
class QWidget;

namespace platform::gui {

inline const QKeySequence kAboutShortcut{Qt::Key_F1};

// Adds the entry to `menuOwner` (the window or the widget that fills it) and
// gives that widget the entries' context menu; `show` opens the about box.
QAction* AddAboutEntry(QWidget* menuOwner, const QString& text, std::function<void()> show);

}  // namespace platform::gui
