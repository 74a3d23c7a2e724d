// A dialog whose client area is an HTML page from the program's Qt resources,
// shown in an embedded browser: the page and its images come from the
// resources, elements are written by id, and click / mouse-over / mouse-out
// events reach handlers through an event map keyed by element id or class.
#pragma once
#include <QDialog>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVariant>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

class QWebChannel;
class QWebEnginePage;
class QWebEngineProfile;
class QWebEngineView;

namespace platform::htmldialog {

class EventBridge;
class ResourceSchemeHandler;

enum class HtmlEvent { Click, MouseOver, MouseOut };

// The element an event came from, valid while its handler runs.
struct HtmlElement {
  int handle = 0;  // the page's reference to the element, released after the handler
  QString id;
  QString tagName;
  QStringList classes;
};

class HtmlDialog : public QDialog {
  Q_OBJECT

 public:
  using Handler = std::function<void(const HtmlElement&)>;
  using Done = std::function<void(bool)>;

  // `pageResource` names the page in the Qt resources, e.g. ":/console/page.html";
  // relative image names in the page resolve beside it, without regard to case.
  explicit HtmlDialog(QString pageResource, QWidget* parent = nullptr);
  ~HtmlDialog() override;

  // Event map entries, tried in the order added; the first that matches the
  // event's source element handles it. An id entry matches the element with
  // that id; a class entry any element that carries the class.
  void MapEventById(HtmlEvent event, const QString& id, Handler handler);
  void MapEventByClass(HtmlEvent event, const QString& className, Handler handler);

  // Loads the page (again). The constructor does not: subclasses load it from
  // their initialisation, as the base initialisation of the dialog does.
  void LoadPage();
  bool IsPageLoaded() const { return pageLoaded_; }
  // True once the page's events reach the event map.
  bool IsEventSinkReady() const { return sinkReady_; }

  // Writes the element's inner HTML / text when the page holds it; `done`
  // tells whether it did. Calls run in the order made.
  void SetElementHtml(const QString& id, const QString& html, Done done = {});
  void SetElementText(const QString& id, const QString& text, Done done = {});
  void HasElement(const QString& id, Done done);
  // Sets one CSS property on the element's inline style ("" removes it).
  void SetElementStyle(const HtmlElement& element, const QString& property, const QString& value);

  // A colour given as the number 0xRRGGBB, as CSS text ("#ff0000").
  static QString ColorFromNumber(uint32_t rgb);
  // The text as a JavaScript string literal.
  static QString JsString(const QString& text);

  // Runs a script in the dialog's own script world, where the helpers live.
  void RunScript(const QString& script, std::function<void(const QVariant&)> done = {});

  QWebEngineView* View() const { return view_.get(); }
  QUrl PageUrl() const;

 signals:
  void documentComplete(const QUrl& url);
  void eventSinkReady();

 protected:
  // The page has loaded: base handling, then whatever the subclass adds.
  virtual void OnDocumentComplete(const QUrl& url);

 private:
  struct Entry {
    HtmlEvent event;
    bool byClass;
    QString name;
    Handler handler;
  };

  friend class EventBridge;
  void Dispatch(int entry, const HtmlElement& element);
  void SinkReady();
  void PushEventMap();
  void AddEntry(HtmlEvent event, bool byClass, const QString& name, Handler handler);

  QString pageResource_;
  std::vector<Entry> entries_;
  bool pageLoaded_ = false;
  bool sinkReady_ = false;

  // Destroyed in reverse order: the view before its page, the page before
  // its channel and its profile, the profile before its scheme handler.
  std::unique_ptr<ResourceSchemeHandler> scheme_;
  std::unique_ptr<QWebEngineProfile> profile_;
  std::unique_ptr<EventBridge> bridge_;
  std::unique_ptr<QWebChannel> channel_;
  std::unique_ptr<QWebEnginePage> page_;
  std::unique_ptr<QWebEngineView> view_;
};

}  // namespace platform::htmldialog
