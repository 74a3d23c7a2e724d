// Places widgets from dialog-unit rectangles the way the dialog manager does:
// x and widths by the font's average character width / 4, y and heights by
// its height / 8.
#pragma once
#include <QFont>
#include <QRect>

class QWidget;

namespace platform::gui {

struct BaseUnits {
  int x = 0;  // average width of the letters A-Z, a-z, rounded
  int y = 0;  // the font's line height
};

BaseUnits DialogBaseUnits(const QFont& font);
QRect DialogRect(const BaseUnits& units, int x, int y, int width, int height);
// Moves and sizes the widget; also names it by its control id when id is not 0.
void PlaceControl(QWidget* widget, const BaseUnits& units, int x, int y, int width, int height, int id = 0);
// The dialog's client area for its template size.
void SizeDialog(QWidget* dialog, const BaseUnits& units, int width, int height);

// The font, made smaller when a dialog of width x height dialog units in it
// (and its window frame) would not fit the primary screen's available area,
// as at a high scale factor or on a small screen: every control of the
// dialog then stays on the screen. The font itself when it fits or there is
// no screen.
QFont FitDialogFont(QFont font, int width, int height);

}  // namespace platform::gui
