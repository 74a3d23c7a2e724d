// The "res" URL scheme of the HTML dialogs: res:/folder/file serves the Qt
// resource :/folder/file, its path matched without regard to case, as the
// resource protocol of the Windows browser control names resources.
#pragma once
#include <QByteArray>
#include <QString>
#include <QWebEngineUrlSchemeHandler>

namespace platform::htmldialog {

inline constexpr const char* kResourceScheme = "res";

// Makes the scheme known to the web engine. Must run before the first web
// engine object exists; later calls do nothing. Safe to call more than once.
void RegisterResourceScheme();

// The Qt resource path (":/...") for a URL path, found without regard to
// case; empty when there is no such resource file.
QString FindResource(const QString& urlPath);

// The content type served for a resource file name, by its suffix.
QByteArray ContentTypeFor(const QString& fileName);

class ResourceSchemeHandler : public QWebEngineUrlSchemeHandler {
 public:
  using QWebEngineUrlSchemeHandler::QWebEngineUrlSchemeHandler;
  void requestStarted(QWebEngineUrlRequestJob* job) override;
};

}  // namespace platform::htmldialog
