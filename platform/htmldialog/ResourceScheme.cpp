/*
 * Serves Qt resources to the web engine under the "res" scheme. RegisterResourceScheme declares
 * the scheme once per process. For each GET, ResourceSchemeHandler maps the URL path to a resource
 * file with FindResource, reads the whole file into a buffer, and replies with the content type
 * that ContentTypeFor picks from the file's suffix. Other request methods are denied, and a path
 * that names no file, or a file that cannot be opened, fails as not found.
 */
#include "platform/htmldialog/ResourceScheme.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>

namespace platform::htmldialog {

void RegisterResourceScheme() {
  // Set before any check, so every later call returns at once, even when this first call stops at
  // the next test.
  static bool done = false;
  if (done) return;
  done = true;
  // A scheme already known under this name is left as it is.
  if (QWebEngineUrlScheme::schemeByName(kResourceScheme).name() == kResourceScheme) return;
  QWebEngineUrlScheme scheme(kResourceScheme);
  scheme.setSyntax(QWebEngineUrlScheme::Syntax::Path);
  // Local and self-contained: pages may load their own images, nothing else.
  scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::LocalScheme |
                  QWebEngineUrlScheme::LocalAccessAllowed);
  QWebEngineUrlScheme::registerScheme(scheme);
}

QString FindResource(const QString& urlPath) {
  const QStringList parts = urlPath.split('/', Qt::SkipEmptyParts);
  if (parts.isEmpty()) return {};
  QString current = ":";
  for (int i = 0; i < parts.size(); ++i) {
    const QString& part = parts[i];
    // Dot segments give empty rather than being resolved, so "/a/../a/f" finds nothing.
    if (part == "." || part == "..") return {};
    const bool last = i == parts.size() - 1;
    QDir dir(current + "/");
    // Only the last part may match a file and earlier parts only folders, so "/htmldialog_test"
    // alone gives empty.
    const QStringList names = dir.entryList(last ? QDir::Files : QDir::Dirs, QDir::NoSort);
    QString found;
    for (const QString& n : names) {
      // An exact match wins at once. Otherwise the first case-insensitive match in listing order
      // is kept, so "CHECK.ICO" finds "check.ico".
      if (n == part) { found = n; break; }
      if (found.isEmpty() && n.compare(part, Qt::CaseInsensitive) == 0) found = n;
    }
    if (found.isEmpty()) return {};
    current += "/" + found;
  }
  return current;
}

QByteArray ContentTypeFor(const QString& fileName) {
  const QString suffix = QFileInfo(fileName).suffix().toLower();
  if (suffix == "html" || suffix == "htm") return "text/html";
  if (suffix == "css") return "text/css";
  if (suffix == "js") return "text/javascript";
  if (suffix == "ico") return "image/x-icon";
  if (suffix == "png") return "image/png";
  if (suffix == "gif") return "image/gif";
  if (suffix == "jpg" || suffix == "jpeg") return "image/jpeg";
  return "application/octet-stream";
}

void ResourceSchemeHandler::requestStarted(QWebEngineUrlRequestJob* job) {
  if (job->requestMethod() != "GET") {
    job->fail(QWebEngineUrlRequestJob::RequestDenied);
    return;
  }
  const QString path = FindResource(job->requestUrl().path());
  if (path.isEmpty()) {
    job->fail(QWebEngineUrlRequestJob::UrlNotFound);
    return;
  }
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) {
    job->fail(QWebEngineUrlRequestJob::UrlNotFound);
    return;
  }
  // The job owns the buffer and frees it once the reply is read.
  auto* buffer = new QBuffer(job);
  // The whole file is held in memory for the reply.
  buffer->setData(file.readAll());
  buffer->open(QIODevice::ReadOnly);
  job->reply(ContentTypeFor(path), buffer);
}

}  // namespace platform::htmldialog
