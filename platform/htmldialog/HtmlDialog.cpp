/*
 * Shows an HTML page from the program's own resource scheme in a dialog and routes the page's
 * click, mouse-over and mouse-out events to C++ handlers. An injected script in an isolated world
 * matches each event against the event map pushed from entries_ and calls EventBridge over a web
 * channel; Dispatch then runs the handler and releases the element's handle. A load start clears
 * pageLoaded_ and sinkReady_; once the script connects, SinkReady pushes the map, and the first
 * successful push emits eventSinkReady. The element helpers build script text quoted with JsString
 * and report their results asynchronously.
 */
#include "platform/htmldialog/HtmlDialog.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QVBoxLayout>
#include <QWebChannel>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>
#include <QWebEngineView>

#include "platform/htmldialog/EventBridge.h"
#include "platform/htmldialog/ResourceScheme.h"

namespace platform::htmldialog {
namespace {

// The dialog's helpers and the page's own scripts never see each other.
constexpr quint32 kWorld = QWebEngineScript::ApplicationWorld;

// Listens on the document for the three events and forwards those that an
// event map entry matches on the source element; keeps the element while
// its handler runs so that the handler can change it.
constexpr const char* kEventScript = R"JS(
(function () {
  if (window.__dhtml) return;
  var targets = new Map();
  var next = 1;
  var entries = [];
  var bridge = null;
  function match(type, el) {
    for (var i = 0; i < entries.length; ++i) {
      var e = entries[i];
      if (e.event !== type) continue;
      if (e.byClass ? el.classList.contains(e.name) : el.id === e.name) return i;
    }
    return -1;
  }
  function forward(ev) {
    var el = ev.target;
    if (!bridge || !el || el.nodeType !== 1) return;
    var i = match(ev.type, el);
    if (i < 0) return;
    var h = next++;
    targets.set(h, el);
    bridge.dispatch(i, h, el.id || '', el.tagName, Array.prototype.slice.call(el.classList));
  }
  window.__dhtml = {
    setMap: function (m) { entries = m; return true; },
    release: function (h) { targets.delete(h); },
    style: function (h, p, v) {
      var el = targets.get(h);
      if (!el) return false;
      if (v === '') el.style.removeProperty(p); else el.style.setProperty(p, v);
      return true;
    }
  };
  ['click', 'mouseover', 'mouseout'].forEach(function (t) { document.addEventListener(t, forward, false); });
  new QWebChannel(qt.webChannelTransport, function (channel) {
    bridge = channel.objects.dhtml;
    bridge.ready();
  });
})();
)JS";

// These strings are compared against ev.type in the script. The empty fallback only arises for a
// value outside the enum, and it matches no event.
const char* EventName(HtmlEvent e) {
  switch (e) {
    case HtmlEvent::Click: return "click";
    case HtmlEvent::MouseOver: return "mouseover";
    case HtmlEvent::MouseOut: return "mouseout";
  }
  return "";
}

// Only the dialog's own resources are shown: the browser runs with the
// program's rights, and no page from elsewhere belongs in a dialog.
class DialogPage : public QWebEnginePage {
 public:
  using QWebEnginePage::QWebEnginePage;

 protected:
  // Any navigation to another scheme is refused, the first load included, so a link to elsewhere
  // does nothing.
  bool acceptNavigationRequest(const QUrl& url, NavigationType, bool) override {
    return url.scheme() == kResourceScheme;
  }
};

// The script yields true when the element exists and the body has run, and false otherwise; the id
// "ok", for example, is passed as the quoted literal "ok".
QString ElementScript(const QString& id, const QString& body) {
  return "(function(){var e=document.getElementById(" + HtmlDialog::JsString(id) + ");if(!e)return false;" + body +
         "return true;})()";
}

}  // namespace

void EventBridge::ready() { dialog_->SinkReady(); }

void EventBridge::dispatch(int entry, int handle, const QString& id, const QString& tagName,
                           const QStringList& classes) {
  dialog_->Dispatch(entry, HtmlElement{handle, id, tagName, classes});
}

HtmlDialog::HtmlDialog(QString pageResource, QWidget* parent)
    : QDialog(parent), pageResource_(std::move(pageResource)) {
  RegisterResourceScheme();
  scheme_ = std::make_unique<ResourceSchemeHandler>();
  // Off the record: a dialog keeps no cache, cookies or history on disk.
  profile_ = std::make_unique<QWebEngineProfile>();
  profile_->installUrlSchemeHandler(kResourceScheme, scheme_.get());

  // Qt's qwebchannel.js goes first so that the event script can construct QWebChannel; if it
  // cannot be read, only the event script is injected.
  QFile channelJs(":/qtwebchannel/qwebchannel.js");
  QString script;
  if (channelJs.open(QIODevice::ReadOnly)) script = QString::fromUtf8(channelJs.readAll());
  script += QString::fromUtf8(kEventScript);
  QWebEngineScript events;
  events.setName("dhtml-events");
  events.setSourceCode(script);
  // Injected at DocumentReady so that `document` exists for addEventListener; the window.__dhtml
  // guard keeps a repeated injection from adding the listeners twice.
  events.setInjectionPoint(QWebEngineScript::DocumentReady);
  events.setWorldId(kWorld);
  events.setRunsOnSubFrames(false);
  profile_->scripts()->insert(events);

  bridge_ = std::make_unique<EventBridge>(this);
  channel_ = std::make_unique<QWebChannel>();
  // The name must match channel.objects.dhtml in the script.
  channel_->registerObject("dhtml", bridge_.get());

  page_ = std::make_unique<DialogPage>(profile_.get());
  // The channel lives in the same world as the script, which is where qt.webChannelTransport is
  // visible.
  page_->setWebChannel(channel_.get(), kWorld);
  page_->settings()->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, false);

  view_ = std::make_unique<QWebEngineView>(this);
  view_->setPage(page_.get());
  // The window's context menu, not the browser's: the dialog adds its entries to the view.
  view_->setContextMenuPolicy(Qt::ActionsContextMenu);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(view_.get());

  // Clearing sinkReady_ keeps AddEntry from pushing the map to a page whose script has not
  // connected yet; the entries stay and are pushed on ready().
  connect(page_.get(), &QWebEnginePage::loadStarted, this, [this] {
    pageLoaded_ = false;
    sinkReady_ = false;
  });
  // A failed load leaves pageLoaded_ false and emits nothing; OnDocumentComplete runs before the
  // signal.
  connect(page_.get(), &QWebEnginePage::loadFinished, this, [this](bool ok) {
    if (!ok) return;
    pageLoaded_ = true;
    OnDocumentComplete(page_->url());
    emit documentComplete(page_->url());
  });
}

HtmlDialog::~HtmlDialog() = default;

// ":/html/main.html" becomes the path "/html/main.html", and "main.html" becomes "/main.html",
// both under kResourceScheme.
QUrl HtmlDialog::PageUrl() const {
  QString path = pageResource_;
  if (path.startsWith(':')) path.remove(0, 1);
  if (!path.startsWith('/')) path.prepend('/');
  QUrl url;
  url.setScheme(kResourceScheme);
  url.setPath(path);
  return url;
}

void HtmlDialog::LoadPage() {
  pageLoaded_ = false;
  sinkReady_ = false;
  page_->load(PageUrl());
}

void HtmlDialog::OnDocumentComplete(const QUrl&) {}

// An entry's index is its position in entries_. The page receives the map in the same order and
// sends that index back; entries are never removed, so the indices stay valid.
void HtmlDialog::AddEntry(HtmlEvent event, bool byClass, const QString& name, Handler handler) {
  entries_.push_back(Entry{event, byClass, name, std::move(handler)});
  if (sinkReady_) PushEventMap();
}

void HtmlDialog::MapEventById(HtmlEvent event, const QString& id, Handler handler) {
  AddEntry(event, false, id, std::move(handler));
}

void HtmlDialog::MapEventByClass(HtmlEvent event, const QString& className, Handler handler) {
  AddEntry(event, true, className, std::move(handler));
}

// Sends the whole map each time, and setMap replaces the page's entries with it.
void HtmlDialog::PushEventMap() {
  QJsonArray map;
  for (const Entry& e : entries_) {
    map.append(QJsonObject{{"event", EventName(e.event)}, {"byClass", e.byClass}, {"name", e.name}});
  }
  const QString json = QString::fromUtf8(QJsonDocument(map).toJson(QJsonDocument::Compact));
  // Emits only when a push succeeds while sinkReady_ is false: once after each ready() from the
  // page, and not again for later pushes from AddEntry.
  RunScript("window.__dhtml && window.__dhtml.setMap(" + json + ")", [this](const QVariant& ok) {
    if (!ok.toBool() || sinkReady_) return;
    sinkReady_ = true;
    emit eventSinkReady();
  });
}

// Cleared so that the next successful push emits eventSinkReady again.
void HtmlDialog::SinkReady() {
  sinkReady_ = false;
  PushEventMap();
}

void HtmlDialog::Dispatch(int entry, const HtmlElement& element) {
  // The index from the page is checked against entries_ before use.
  if (entry >= 0 && static_cast<size_t>(entry) < entries_.size()) {
    // A copy: the handler may add entries or run a modal loop meanwhile.
    Handler handler = entries_[static_cast<size_t>(entry)].handler;
    if (handler) handler(element);
  }
  // Releases the handle even when the index is out of range or the handler is empty, so the page's
  // target map does not keep the element.
  RunScript("window.__dhtml && window.__dhtml.release(" + QString::number(element.handle) + ")");
}

// Runs in kWorld, where window.__dhtml is defined and the page's own globals are not; `done`
// receives the result later.
void HtmlDialog::RunScript(const QString& script, std::function<void(const QVariant&)> done) {
  if (done) page_->runJavaScript(script, kWorld, done);
  else page_->runJavaScript(script, kWorld);
}

void HtmlDialog::SetElementHtml(const QString& id, const QString& html, Done done) {
  // `done` gets false when the element is missing or the script fails, since an invalid QVariant
  // converts to false.
  RunScript(ElementScript(id, "e.innerHTML=" + JsString(html) + ";"), [done](const QVariant& r) {
    if (done) done(r.toBool());
  });
}

void HtmlDialog::SetElementText(const QString& id, const QString& text, Done done) {
  RunScript(ElementScript(id, "e.innerText=" + JsString(text) + ";"), [done](const QVariant& r) {
    if (done) done(r.toBool());
  });
}

void HtmlDialog::HasElement(const QString& id, Done done) {
  RunScript(ElementScript(id, ""), [done](const QVariant& r) {
    if (done) done(r.toBool());
  });
}

// An empty value removes the property. The handle names an element only until Dispatch releases it
// after the handler returns, so this is for use inside a handler.
void HtmlDialog::SetElementStyle(const HtmlElement& element, const QString& property, const QString& value) {
  RunScript("window.__dhtml && window.__dhtml.style(" + QString::number(element.handle) + "," + JsString(property) +
            "," + JsString(value) + ")");
}

// 0x12AB34 gives "#12ab34", and 0xFF gives "#0000ff"; the bits above the low 24 are dropped.
QString HtmlDialog::ColorFromNumber(uint32_t rgb) {
  return QString("#%1").arg(rgb & 0xFFFFFFu, 6, 16, QChar('0'));
}

QString HtmlDialog::JsString(const QString& text) {
  // A JSON string is a JavaScript string literal; the array is only its carrier.
  QString json = QString::fromUtf8(QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact));
  // Strips the array's brackets: ["a\"b"] leaves "a\"b" with its quotes.
  json = json.mid(1, json.size() - 2);
  // U+2028 and U+2029 are valid inside JSON strings, but older JavaScript engines treat them as
  // line ends inside a string literal.
  json.replace(QChar(0x2028), "\\u2028");
  json.replace(QChar(0x2029), "\\u2029");
  return json;
}

}  // namespace platform::htmldialog
