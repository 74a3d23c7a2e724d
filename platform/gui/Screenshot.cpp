/*
 * Takes PNG pictures of windows and checks their layout. SaveWindow lets events settle and then
 * grabs the window. SaveModal polls for the modal window that `open` brings up, saves it, inspects
 * it and closes it so that `open` can return. LayoutFaults walks the widget tree through the
 * recursive Check, then adds checks of the window against its screen and of its children against
 * the window. ScreenshotFolder ties these together and counts each failed picture into the exit
 * code, and ScreenshotFolderArgument reads the command line before the application object exists.
 */
#include "platform/gui/Screenshot.h"

#include <algorithm>

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QFontMetrics>
#include <QGlyphRun>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPixmap>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QTextLayout>
#include <QThread>
#include <QTimer>
#include <QWidget>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace platform::gui {
namespace {

// How long pending layout and paint events get before a grab.
constexpr int kSettleMs = 300;
// How long SaveModal keeps polling for a modal window before its timer stops for good.
constexpr int kModalWaitMs = 10000;

// Handles events in slices of at most 20 ms, with 10 ms sleeps between them, until `ms` have
// passed, so that queued paints and resizes land before the grab.
void Settle(int ms) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < ms) {
    QApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(10);
  }
}

// Clicking the escape button, or else the default button, makes the box's exec() return as if the
// user had answered. A dialog is rejected, and any other window is closed.
void CloseModal(QWidget* modal) {
  if (auto* box = qobject_cast<QMessageBox*>(modal)) {
    QAbstractButton* b = box->escapeButton();
    if (b == nullptr) b = box->defaultButton();
    if (b != nullptr) {
      b->click();
      return;
    }
  }
  if (auto* dialog = qobject_cast<QDialog*>(modal)) dialog->reject();
  else modal->close();
}

// For example "QPushButton ''" for an unnamed button, which is the form the tests look for.
QString Name(const QWidget* w) {
  return QStringLiteral("%1 '%2'").arg(QString::fromLatin1(w->metaObject()->className()), w->objectName());
}

// Only these four kinds have a text to check; any other widget gives an empty string, so Check
// skips the text tests for it.
QString TextOf(const QWidget* w) {
  if (auto* b = qobject_cast<const QAbstractButton*>(w)) return b->text();
  if (auto* l = qobject_cast<const QLabel*>(w)) return l->text();
  if (auto* e = qobject_cast<const QLineEdit*>(w)) return e->text();
  if (auto* g = qobject_cast<const QGroupBox*>(w)) return g->title();
  return {};
}

// Whether the text, as laid out with the font and its fallbacks, draws a
// character as the empty box (glyph 0).
bool MissesGlyphs(const QString& text, const QFont& font) {
  // The text is laid out in lines until no more are made, so the glyph runs hold the glyphs of
  // whichever fallback font drew each character.
  QTextLayout layout(text, font);
  layout.beginLayout();
  while (layout.createLine().isValid()) {
  }
  layout.endLayout();
  for (const QGlyphRun& run : layout.glyphRuns())
    for (quint32 glyph : run.glyphIndexes())
      if (glyph == 0) return true;
  return false;
}

// Appends w's text faults, then the overlaps among its visible children, then recurses into those
// children.
void Check(const QWidget* w, QStringList& faults) {
  const QString text = TextOf(w);
  if (!text.isEmpty()) {
    const QFontMetrics fm(w->font());
    if (MissesGlyphs(text, w->font())) faults << QStringLiteral("%1: a character without a glyph in '%2'").arg(Name(w), text);
    // A label or button whose text's ink needs more room than the control
    // has is cut off (a label that wraps is left to its height).
    auto* label = qobject_cast<const QLabel*>(w);
    const bool button = qobject_cast<const QAbstractButton*>(w) != nullptr;
    if ((label != nullptr && label->pixmap().isNull()) || button) {
      QString plain = text;
      // Removes each '&' that is not followed by another: "发送短信(&S)" becomes "发送短信(S)", and "&&"
      // becomes "&".
      plain.remove(QRegularExpression(QStringLiteral("&(?!&)")));  // access keys
      // A text of several lines needs its widest line and a line height each.
      const QStringList lines = plain.split(QLatin1Char('\n'));
      int width = 0;
      for (const QString& line : lines) width = std::max(width, fm.horizontalAdvance(line));
      // Three lines, for example, need the first line's tight ink height plus two line spacings.
      const int height = fm.tightBoundingRect(lines.front()).height() + static_cast<int>(lines.size() - 1) * fm.lineSpacing();
      // A 30x30 button thus leaves 22x22 for its text.
      const int margin = button ? 4 : 0;  // a button's frame
      const QRect room = w->contentsRect().adjusted(margin, margin, -margin, -margin);
      // A wrapping label is only checked for height.
      const bool wraps = label != nullptr && label->wordWrap();
      if ((!wraps && width > room.width()) || height > room.height())
        faults << QStringLiteral("%1: text needs %2x%3, has %4x%5")
                      .arg(Name(w))
                      .arg(width)
                      .arg(height)
                      .arg(room.width())
                      .arg(room.height());
    }
  }
  // Each unordered pair of visible, non-window children is compared once.
  QList<const QWidget*> shown;
  for (const QObject* o : w->children())
    if (auto* c = qobject_cast<const QWidget*>(o); c != nullptr && c->isVisible() && !c->isWindow()) shown << c;
  for (qsizetype i = 0; i < shown.size(); ++i) {
    for (qsizetype j = i + 1; j < shown.size(); ++j) {
      const QRect a = shown[i]->geometry(), b = shown[j]->geometry();
      if (!a.intersects(b)) continue;
      // A group box frames the controls drawn over it.
      const bool framed = (qobject_cast<const QGroupBox*>(shown[i]) && a.contains(b)) ||
                          (qobject_cast<const QGroupBox*>(shown[j]) && b.contains(a));
      if (!framed) faults << QStringLiteral("%1 overlaps %2").arg(Name(shown[i]), Name(shown[j]));
    }
  }
  // Only children with a text or with children of their own are descended into.
  for (const QWidget* c : shown)
    if (TextOf(c).size() > 0 || !c->children().isEmpty()) Check(c, faults);
}

}  // namespace

QStringList LayoutFaults(QWidget* window) {
  QStringList faults;
  Check(window, faults);
  // A window larger than its screen's free area puts controls off the screen.
  if (const QScreen* screen = window->screen()) {
    const QRect avail = screen->availableGeometry();
    if (window->width() > avail.width() || window->height() > avail.height())
      faults << QStringLiteral("%1: window %2x%3 does not fit the screen's %4x%5")
                    .arg(Name(window))
                    .arg(window->width())
                    .arg(window->height())
                    .arg(avail.width())
                    .arg(avail.height());
  }
  // Only direct children are checked. Their geometry is in the window's coordinates, the same
  // frame as window->rect().
  for (const QObject* o : window->children())
    if (auto* c = qobject_cast<const QWidget*>(o); c && c->isVisible() && !c->isWindow() && !window->rect().contains(c->geometry()))
      faults << QStringLiteral("%1: outside the window").arg(Name(c));
  return faults;
}

// Without a screen, the size is returned unchanged.
QSize WithinScreen(const QWidget* window, QSize size) {
  if (const QScreen* screen = window->screen()) size = size.boundedTo(screen->availableGeometry().size());
  return size;
}

bool SaveWindow(QWidget* window, const QString& path) {
  Settle(kSettleMs);
  return window->grab().save(path, "PNG");
}

// `open` blocks in the modal's event loop, and the poll fires inside that loop. It stops itself
// once it has handled a visible modal, so one call handles one window. `seen` tells "no modal came
// up" apart from "the file could not be written".
bool SaveModal(const QString& path, const std::function<void()>& open, const std::function<void(QWidget*)>& inspect) {
  bool saved = false;
  bool seen = false;
  QElapsedTimer waited;
  waited.start();
  QTimer poll;
  poll.setInterval(50);
  QObject::connect(&poll, &QTimer::timeout, [&] {
    QWidget* modal = QApplication::activeModalWidget();
    if (modal == nullptr || !modal->isVisible()) {
      if (waited.elapsed() > kModalWaitMs) poll.stop();
      return;
    }
    poll.stop();
    seen = true;
    saved = SaveWindow(modal, path);
    if (inspect) inspect(modal);
    CloseModal(modal);
  });
  poll.start();
  open();
  // Stops the poll in case `open` returned before any modal window appeared.
  poll.stop();
  return seen && saved;
}

// If the folder cannot be created, the pictures fail to save later and are counted then.
ScreenshotFolder::ScreenshotFolder(const QString& path) : dir_(path) { QDir().mkpath(path); }

// Successes are silent; each failure is printed once and counted once.
void ScreenshotFolder::Count(bool saved, const QString& name) {
  if (saved) return;
  std::fprintf(stderr, "%s: %s not saved\n", qPrintable(QCoreApplication::applicationName()), qPrintable(name));
  ++failed_;
}

void ScreenshotFolder::Window(QWidget* window, const QString& name) {
  // The && short-circuits, so a picture that failed to save is not checked for layout faults.
  Count(SaveWindow(window, dir_.filePath(name)) && Faultless(window, name), name);
}

void ScreenshotFolder::Modal(const QString& name, const std::function<void()>& open) {
  // Stays true when no modal window came up; SaveModal's false already counts that case.
  bool faultless = true;
  Count(SaveModal(dir_.filePath(name), open, [&](QWidget* modal) { faultless = Faultless(modal, name); }) && faultless,
        name);
}

bool ScreenshotFolder::Faultless(QWidget* window, const QString& name) {
  const QStringList faults = LayoutFaults(window);
  for (const QString& f : faults) std::fprintf(stderr, "%s: %s\n", qPrintable(name), qPrintable(f));
  return faults.isEmpty();
}

// Accepts exactly "<folder>" or "<folder> --scaled", and the folder must not be empty.
QString ScreenshotFolderArgument(int argc, char** argv) {
  const bool scaled = argc == 3 && std::strcmp(argv[2], "--scaled") == 0;
  if ((argc == 2 || scaled) && argv[1][0] != '\0') {
    const QString folder = QString::fromLocal8Bit(argv[1]);
    if (scaled) {
      // A 1600 x 1000 screen at scale factor 2: 800 x 500 for the windows.
      QDir().mkpath(folder);
      // The screen configuration is written into the output folder itself, and the environment
      // variables below point the offscreen platform at it.
      const QString config = QDir(folder).filePath(QStringLiteral("screen.json"));
      if (FILE* f = std::fopen(config.toLocal8Bit().constData(), "w")) {
        std::fputs("{\"screens\": [{\"name\": \"scaled\", \"x\": 0, \"y\": 0, \"width\": 1600, \"height\": 1000,"
                   " \"logicalDpi\": 96, \"logicalBaseDpi\": 96, \"dpr\": 1}]}\n",
                   f);
        std::fclose(f);
      }
      setenv("QT_QPA_PLATFORM", ("offscreen:configfile=" + config).toLocal8Bit().constData(), 1);
      setenv("QT_SCALE_FACTOR", "2", 1);
    }
    return folder;
  }
  // Falls back to a fixed program name when argv holds nothing.
  std::fprintf(stderr, "usage: %s <folder> [--scaled]\n", argc > 0 ? argv[0] : "screenshots");
  return {};
}

}  // namespace platform::gui
