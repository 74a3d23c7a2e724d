// The object the page's event script talks to over the web channel: it hands
// each mapped event to the dialog's event map. Private to the HTML dialog.
#pragma once
#include <QObject>
#include <QString>
#include <QStringList>

namespace platform::htmldialog {

class HtmlDialog;

class EventBridge : public QObject {
  Q_OBJECT

 public:
  explicit EventBridge(HtmlDialog* dialog) : dialog_(dialog) {}

 public slots:
  // The page's script has connected and listens for events.
  void ready();
  // Event map entry `entry` matched the element the page holds as `handle`.
  void dispatch(int entry, int handle, const QString& id, const QString& tagName, const QStringList& classes);

 private:
  HtmlDialog* dialog_;
};

}  // namespace platform::htmldialog
