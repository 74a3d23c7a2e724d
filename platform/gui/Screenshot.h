// Pictures of the dialog programs' windows for their documentation: a shown
// window, or a modal one (a dialog, a message box) caught while it is up.
#pragma once
#include <QDir>
#include <QSize>
#include <QString>
#include <QStringList>
#include <functional>

class QWidget;

namespace platform::gui {

// Lets the window settle (events, painting) and saves what it shows as a PNG.
bool SaveWindow(QWidget* window, const QString& path);

// What a reader of the picture would see wrong: visible sibling controls
// that overlap (a group box with what it frames excepted), texts wider or
// taller than their control, and characters the control's font cannot draw.
// One line per fault; empty when there is none.
QStringList LayoutFaults(QWidget* window);

// The size, cut to the free area of the window's screen: a picture of a
// window made larger stays one that fits the screen.
QSize WithinScreen(const QWidget* window, QSize size);

// Runs `open`, which shows a modal window and returns when it closes; saves
// that window once it is up, hands it to `inspect` and then closes it as
// Escape would. False when no modal window came up or the file could not
// be written.
bool SaveModal(const QString& path, const std::function<void()>& open,
               const std::function<void(QWidget*)>& inspect = {});

// The pictures of one program's windows in one folder (created when
// missing); each picture that could not be saved, or whose window has
// layout faults, is reported on standard error and counted.
class ScreenshotFolder {
 public:
  explicit ScreenshotFolder(const QString& path);
  void Window(QWidget* window, const QString& name);
  void Modal(const QString& name, const std::function<void()>& open);
  int ExitCode() const { return failed_ == 0 ? 0 : 1; }

 private:
  void Count(bool saved, const QString& name);
  static bool Faultless(QWidget* window, const QString& name);

  QDir dir_;
  int failed_ = 0;
};

// A renderer's arguments: the folder, and --scaled to render on a 1000 px
// tall screen at scale factor 2 (it sets the environment, so it comes before
// the application object). Empty after printing the usage.
QString ScreenshotFolderArgument(int argc, char** argv);

}  // namespace platform::gui
