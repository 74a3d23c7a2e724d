/*
 * Adds an F1-triggered about action to a widget's context menu.
 */
#include "platform/gui/AboutEntry.h"

#include <QAction>
#include <QWidget>

namespace platform::gui {

QAction* AddAboutEntry(QWidget* menuOwner, const QString& text, std::function<void()> show) {
  auto* action = new QAction(text, menuOwner);
  action->setShortcut(kAboutShortcut);
  // The shortcut fires whenever any widget in the same window has focus.
  action->setShortcutContext(Qt::WindowShortcut);
  QObject::connect(action, &QAction::triggered, menuOwner, [show = std::move(show)] { show(); });
  menuOwner->addAction(action);
  menuOwner->setContextMenuPolicy(Qt::ActionsContextMenu);
  return action;
}

}  // namespace platform::gui
