/*
 * Serves the pages that are not the form: the welcome page, the monitor text, the fixed images,
 * the whole log file and the log followed as it grows. Every Handle first calls IsGetOrHead, which
 * answers any other method itself, so a handler goes on only when it returns true. Text pages go
 * out through SendText with a known length and no caching. The log pages stream from the file:
 * LogFilePage with a length fixed when the file is opened, TailFilePage chunked until the client
 * goes or the RequestContext says to stop.
 */
#include "relay/web/ServicePages.h"

#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <thread>
#include <vector>

#include "platform/localtime.h"

namespace relay {
namespace {

// Any method but GET or HEAD gets 405 with an Allow header and an empty body, already sent, so on
// false the caller must return without touching the response again.
bool IsGetOrHead(const Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) {
  const std::string& m = request.getMethod();
  if (m == Poco::Net::HTTPRequest::HTTP_GET || m == Poco::Net::HTTPRequest::HTTP_HEAD) return true;
  response.setStatusAndReason(Poco::Net::HTTPResponse::HTTP_METHOD_NOT_ALLOWED);
  response.set("Allow", "GET, HEAD");
  response.setContentLength(0);
  response.send();
  return false;
}

// The length is set before send, so the body goes out in one piece rather than chunked, and it is
// marked no-store because these texts change from request to request.
void SendText(Poco::Net::HTTPServerResponse& response, const std::string& contentType, const std::string& body) {
  response.setContentType(contentType);
  response.set("Cache-Control", "no-store");
  response.setContentLength(static_cast<std::streamsize>(body.size()));
  response.send() << body;
}

// Local time with zero-padded fields, year to four digits and the rest to two, in a 19-character
// text that fits the 32-byte buffer.
std::string Stamp(std::chrono::system_clock::time_point t) {
  platform::LocalTime lt = platform::ToLocalTime(std::chrono::system_clock::to_time_t(t));
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d", lt.year, lt.month, lt.day, lt.hour, lt.minute,
                lt.second);
  return buf;
}

// The body reads, for example, "The log file is not there." followed by CRLF, as plain text with
// status 404.
void NotFound(Poco::Net::HTTPServerResponse& response, const std::string& what) {
  std::string body = what + " is not there.\r\n";
  response.setStatusAndReason(Poco::Net::HTTPResponse::HTTP_NOT_FOUND);
  SendText(response, "text/plain; charset=utf-8", body);
}

}  // namespace

WelcomePage::WelcomePage(ProductInfo product) : product_(std::move(product)) {}

// Static, so the page can be built from a ProductInfo alone. The name and title go through
// HtmlEscape, and the links are bare relative names that Serve strips to page names and looks up
// in the name space.
std::string WelcomePage::Render(const ProductInfo& p) {
  std::string title = "Welcome to " + p.name;
  std::string h = "<!DOCTYPE html>\r\n<html>\r\n<head>\r\n<meta charset=\"utf-8\">\r\n<title>" + HtmlEscape(title) +
                  "</title>\r\n</head>\r\n<body>\r\n";
  h += "<p><img src=\"company.png\" width=\"468\" height=\"60\" alt=\"" + HtmlEscape(p.name) + "\"></p>\r\n";
  h += "<p>\r\n<CENTER>\r\n";
  h += "<a href=\"Parameters\">System Parameters</a>\r\n";
  h += "<p>\r\n<a href=\"log\">Full Log File</a>\r\n<br>\r\n<a href=\"tail_logfile\">Tail Log File</a>\r\n";
  h += "<p>\r\n<hr>\r\n" + FooterText(p) + "\r\n</body>\r\n</html>\r\n";
  return h;
}

void WelcomePage::Handle(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response,
                         RequestContext&) {
  if (!IsGetOrHead(request, response)) return;
  SendText(response, "text/html; charset=utf-8", Render(product_));
}

MonitorPage::MonitorPage(ProductInfo product, std::chrono::system_clock::time_point started)
    : product_(std::move(product)), started_(started) {}

std::string MonitorPage::Render() const {
  // System name, release and machine come from uname, so they describe the machine the process
  // runs on at the moment of the request.
  utsname u{};
  uname(&u);
  char host[256] = {0};
  // Passing one byte less than the buffer keeps its last byte zero, so a truncated host name still
  // ends the C string.
  gethostname(host, sizeof host - 1);
  auto now = std::chrono::system_clock::now();
  long long up = std::chrono::duration_cast<std::chrono::seconds>(now - started_).count();
  // A clock set back past the start time would give a negative span, so it is shown as zero.
  if (up < 0) up = 0;
  char upText[64];
  // Example: up = 90061 seconds gives 90061/86400 = 1 day, 90061/3600 = 25 % 24 = 1 hour, 1501 %
  // 60 = 1 minute, and 1 second, so the text is "1 days 01:01:01".
  std::snprintf(upText, sizeof upText, "%lld days %02lld:%02lld:%02lld", up / 86400, up / 3600 % 24, up / 60 % 60,
                up % 60);
  std::string t;
  t += "Program: " + product_.name + "\n";
  t += "Version: " + product_.version + "\n";
  t += "Manufacturer: " + product_.manufacturer + "\n";
  t += std::string("O/S: ") + u.sysname + "\n";
  t += std::string("O/S Version: ") + u.release + "\n";
  t += std::string("Hardware: ") + u.machine + "\n";
  t += std::string("Host Name: ") + host + "\n";
  t += "Start Date: " + Stamp(started_) + "\n";
  t += "Current Date: " + Stamp(now) + "\n";
  t += std::string("Up Time: ") + upText + "\n";
  return t;
}

void MonitorPage::Handle(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response,
                         RequestContext&) {
  if (!IsGetOrHead(request, response)) return;
  SendText(response, "text/plain; charset=utf-8", Render());
}

LogFilePage::LogFilePage(std::string path) : path_(std::move(path)) {}

// Images may be cached for a day (86400 seconds), unlike the text pages. A HEAD reply still
// declares the image's full length, but only the headers are written.
void ImagePage::Handle(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response,
                       RequestContext&) {
  if (!IsGetOrHead(request, response)) return;
  response.setContentType(contentType_);
  response.set("Cache-Control", "max-age=86400");
  response.setContentLength(static_cast<std::streamsize>(bytes_.size()));
  std::ostream& out = response.send();
  if (request.getMethod() != Poco::Net::HTTPRequest::HTTP_HEAD) out.write(bytes_.data(), static_cast<std::streamsize>(bytes_.size()));
}

void LogFilePage::Handle(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response,
                         RequestContext&) {
  if (!IsGetOrHead(request, response)) return;
  // The log is read in binary mode, so the bytes go out exactly as they are stored, line ends
  // included.
  std::ifstream in(path_, std::ios::binary);
  if (!in) return NotFound(response, "The log file");
  in.seekg(0, std::ios::end);
  // The size is taken once, when the file is opened. The loop below sends no more than that many
  // bytes, so lines appended during the send cannot exceed the declared Content-Length.
  std::streamoff size = in.tellg();
  in.seekg(0);
  // The file grows while it is sent: exactly the bytes it had at the start.
  response.setContentType("text/plain; charset=utf-8");
  response.set("Cache-Control", "no-store");
  response.setContentLength64(size);
  std::ostream& out = response.send();
  if (request.getMethod() == Poco::Net::HTTPRequest::HTTP_HEAD) return;
  std::vector<char> buf(64 * 1024);
  // The loop ends once the declared size has been sent, the file read fails, or the client's
  // stream fails. Data moves in chunks of at most 64 KiB.
  while (size > 0 && in && out) {
    std::streamsize n = static_cast<std::streamsize>(std::min<std::streamoff>(size, static_cast<std::streamoff>(buf.size())));
    in.read(buf.data(), n);
    std::streamsize got = in.gcount();
    if (got <= 0) break;
    out.write(buf.data(), got);
    size -= got;
  }
}

TailFilePage::TailFilePage(std::string path, std::chrono::milliseconds poll) : path_(std::move(path)), poll_(poll) {}

void TailFilePage::Handle(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response,
                          RequestContext& context) {
  if (!IsGetOrHead(request, response)) return;
  std::ifstream in(path_, std::ios::binary);
  if (!in) return NotFound(response, "The log file");
  response.setContentType("text/plain; charset=utf-8");
  response.set("Cache-Control", "no-store");
  // The reply has no known end, so it is chunked, and keep-alive is off so the connection closes
  // when the loop stops.
  response.setChunkedTransferEncoding(true);
  response.setKeepAlive(false);
  std::ostream& out = response.send();
  if (request.getMethod() == Poco::Net::HTTPRequest::HTTP_HEAD) return;

  in.seekg(0, std::ios::end);
  std::streamoff pos = in.tellg();
  std::vector<char> buf(64 * 1024);
  // Example: for a 200000-byte file, reading starts at 200000 - 65536 = 134464 and moves past the
  // first newline found in the next 64 KiB. With no newline there, it starts at 134464, mid-line.
  // A file of at most 65536 bytes is sent whole from offset 0.
  if (pos > kTailStartBytes) {
    // Start after the first line break within the last part.
    pos -= kTailStartBytes;
    in.seekg(pos);
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    std::streamsize got = in.gcount();
    for (std::streamsize i = 0; i < got; ++i)
      if (buf[static_cast<size_t>(i)] == '\n') {
        pos += i + 1;
        break;
      }
    in.clear();
  } else {
    pos = 0;
  }

  // Each pass reopens the file by its path, so a file that replaced the old one is read from its
  // beginning. The loop runs until the client's stream fails or ShouldStop is true, and ShouldStop
  // is checked only after a pass, so bytes already found still go out first. Passes are poll_
  // apart (250 ms by default).
  while (out) {
    std::ifstream now(path_, std::ios::binary);
    if (now) {
      now.seekg(0, std::ios::end);
      std::streamoff size = now.tellg();
      if (size < pos) pos = 0;  // the file was replaced or cut
      if (size > pos) {
        now.seekg(pos);
        while (pos < size && out) {
          std::streamsize n =
              static_cast<std::streamsize>(std::min<std::streamoff>(size - pos, static_cast<std::streamoff>(buf.size())));
          now.read(buf.data(), n);
          std::streamsize got = now.gcount();
          if (got <= 0) break;
          out.write(buf.data(), got);
          pos += got;
        }
        // The flush makes each batch reach the client now, as a chunk, instead of waiting in the
        // stream's buffer until it fills.
        out.flush();
      }
    }
    if (context.ShouldStop()) break;
    std::this_thread::sleep_for(poll_);
  }
}

}  // namespace relay
