/*
 * Tests percent-encoding, text conversion and the form body directly, then MORequest end to end
 * against a local Poco HTTP server, plus a raw socket peer for an answer without headers.
 * ProviderServer answers the nth request with the nth scripted Reply and records what each request
 * carried; a reply can be held until Release, which forces a client time-out. CaptureSink is
 * installed in SetUp and removed in TearDown. It keeps level-2 log lines so tests can count the
 * Postdata and Fail lines each attempt writes.
 */
#include "relay/route/MORequest.h"

#include <Poco/Net/HTMLForm.h>
#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/StreamCopier.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include "relay/log/Log.h"

namespace {

struct CaptureSink : relay::ILogSink {
  std::mutex mu;
  std::vector<std::string> lines;
  bool Enabled(int) const override { return true; }
  void Write(int level, std::string_view, std::string_view text) override {
    std::lock_guard<std::mutex> g(mu);
    // Only level 2 is kept, the level at which the Postdata and Fail lines are counted.
    if (level == 2) lines.emplace_back(text);
  }
  int Count(const std::string& prefix) {
    std::lock_guard<std::mutex> g(mu);
    int n = 0;
    // rfind from position 0 can match only at the start, so this counts the lines that begin with
    // prefix.
    for (auto& l : lines) n += l.rfind(prefix, 0) == 0;
    return n;
  }
};

// What the provider's interface saw of one request.
struct Seen {
  std::string method, path, contentType, body;
  bool userAgent = false;
};

// A local HTTP server that answers each request with the reply scripted
// for it; a reply may first wait until the test releases it.
class ProviderServer {
 public:
  struct Reply {
    int status = 200;
    std::string body = "accepted";
    bool holdUntilReleased = false;
  };

  explicit ProviderServer(std::vector<Reply> script) : script_(std::move(script)) {
    // Port 0 lets the system pick a free port, which is read back before the socket is handed to
    // the server.
    Poco::Net::ServerSocket socket(Poco::Net::SocketAddress("127.0.0.1", 0));
    port_ = socket.address().port();
    // The server takes ownership of the factory and the parameters created here with new.
    server_ = std::make_unique<Poco::Net::HTTPServer>(new Factory(this), socket, new Poco::Net::HTTPServerParams);
    server_->start();
  }
  ~ProviderServer() {
    // Released first so that a handler still holding its reply returns at once, instead of making
    // stopAll(true) wait up to 30 seconds.
    Release();
    server_->stopAll(true);
  }
  uint16_t Port() const { return port_; }
  std::string Url(const std::string& path = "/mo") const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  void Release() {
    std::lock_guard<std::mutex> g(mu_);
    released_ = true;
    cv_.notify_all();
  }
  std::vector<Seen> Requests() {
    std::lock_guard<std::mutex> g(mu_);
    return seen_;
  }

 private:
  class Handler : public Poco::Net::HTTPRequestHandler {
   public:
    explicit Handler(ProviderServer* s) : s_(s) {}
    void handleRequest(Poco::Net::HTTPServerRequest& rq, Poco::Net::HTTPServerResponse& rs) override {
      Seen seen;
      seen.method = rq.getMethod();
      seen.path = rq.getURI();
      seen.contentType = rq.getContentType();
      seen.userAgent = rq.has("User-Agent");
      std::ostringstream body;
      Poco::StreamCopier::copyStream(rq.stream(), body);
      seen.body = body.str();
      Reply reply;
      {
        std::unique_lock<std::mutex> g(s_->mu_);
        // The arrival count picks the reply: the first request gets script_[0], and requests past
        // the end of the script get the default 200 "accepted".
        size_t n = s_->seen_.size();
        s_->seen_.push_back(seen);
        if (n < s_->script_.size()) reply = s_->script_[n];
        // wait_for releases the mutex while it waits, so later requests can still be recorded and
        // answered.
        if (reply.holdUntilReleased) s_->cv_.wait_for(g, std::chrono::seconds(30), [&] { return s_->released_; });
      }
      rs.setStatusAndReason(static_cast<Poco::Net::HTTPResponse::HTTPStatus>(reply.status));
      rs.setContentType("text/plain");
      // The content length lets the client read exactly the body and stop.
      rs.setContentLength(static_cast<std::streamsize>(reply.body.size()));
      rs.send() << reply.body;
    }

   private:
    ProviderServer* s_;
  };
  class Factory : public Poco::Net::HTTPRequestHandlerFactory {
   public:
    explicit Factory(ProviderServer* s) : s_(s) {}
    Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest&) override {
      return new Handler(s_);
    }

   private:
    ProviderServer* s_;
  };

  std::vector<Reply> script_;
  uint16_t port_ = 0;
  std::unique_ptr<Poco::Net::HTTPServer> server_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  std::vector<Seen> seen_;
};

class MORequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    relay::SetLogSink(&log_);
    settings_.DialogCarrierID = "CM01";
    settings_.DialogCarrierNAME = "China Mobile";
    settings_.MOHTTPQuestTimeout = std::chrono::milliseconds(10000);
    route_.ServiceCode = "HELP";
    route_.ServiceID = 17;
    route_.SPNumber = "1065";
  }
  // Removes the sink before log_ is destroyed along with the fixture.
  void TearDown() override { relay::SetLogSink(nullptr); }

  bool Post(const std::string& text, relay::MOResponse& response) {
    // Format 15 takes the GBK path; the ASCII texts these tests pass go through it unchanged.
    return relay::MORequest(settings_, 15, text.data(), static_cast<uint32_t>(text.size()), "13800138000",
                            "LINK01", "1234567890123456789", route_, response);
  }

  CaptureSink log_;
  relay::MOForwardSettings settings_;
  relay::RouteInfo route_;
};

}  // namespace

TEST(MOForm, PercentEncodingOfValues) {
  EXPECT_EQ(relay::EncodeFormValue("AZaz09-_.!~*'():@+$,|"), "AZaz09-_.!~*'():@+$,|");
  EXPECT_EQ(relay::EncodeFormValue("a b&c=d%e/f?g#h\"\\"), "a%20b%26c%3Dd%25e%2Ff%3Fg%23h%22%5C");
  EXPECT_EQ(relay::EncodeFormValue("\xE4\xBD\xA0\n"), "%E4%BD%A0%0A");
  // Byte 0 is encoded too, neither dropped nor passed through.
  EXPECT_EQ(relay::EncodeFormValue(std::string("\0", 1)), "%00");
}

TEST(MOForm, MessageTextToUtf8ByFormat) {
  const char16_t utf16[] = u"你好 a";
  // The array holds four units, eight bytes, plus a terminator that a length of 8 leaves out.
  EXPECT_EQ(relay::MOTextToUtf8(8, utf16, 8), "你好 a");
  EXPECT_EQ(relay::MOTextToUtf8(8, utf16, 7), "你好 ");  // length / 2 units
  EXPECT_EQ(relay::MOTextToUtf8(16, "\xE4\xBD\xA0", 3), "你");
  EXPECT_EQ(relay::MOTextToUtf8(15, "\xC4\xE3\xBA\xC3", 4), "你好");
  // Format 0, like 15, goes through the GBK conversion.
  EXPECT_EQ(relay::MOTextToUtf8(0, "plain", 5), "plain");
  EXPECT_EQ(relay::MOTextToUtf8(15, "ok\x81", 3), "");  // a cut double-byte character
  EXPECT_EQ(relay::MOTextToUtf8(4, "", 0), "");
}

TEST(MOForm, BodyHoldsTheEightFieldsInOrder) {
  relay::MOForwardSettings s;
  s.DialogCarrierID = "C 1";
  s.DialogCarrierNAME = "N&1";
  relay::RouteInfo r;
  r.ServiceCode = "SC=1";
  // to_string gives "-5", and '-' is unreserved, so the sign is not encoded.
  r.ServiceID = -5;
  EXPECT_EQ(relay::BuildMOFormBody(s, "hi there", "1380", "L1", "99", r),
            "DIALOG.CARRIER_ID=C%201&DIALOG.CARRIER_NAME=N%261&DIALOG.MESSAGE=hi%20there&DIALOG.UMDA=1380"
            "&DIALOG.SERVICE_CODE=SC%3D1&DIALOG.TBL_SERVICEID=-5&DIALOG.LINKID=L1&DIALOG.MSGID=99");
}

TEST(MOForm, CarrierNameGoesAsItsGbkBytesAndTheMessageAsUtf8) {
  relay::MOForwardSettings s;
  s.DialogCarrierNAME = "中国移动四川";  // settings hold UTF-8
  relay::RouteInfo r;
  r.ServiceCode = "\xCB\xC4";  // routes hold GBK: 四
  // The carrier name is converted from UTF-8 to the code page, the message is sent as given, and
  // the route's service code goes as it is stored.
  const std::string body = relay::BuildMOFormBody(s, "四进付", "1380", "", "1", r);
  EXPECT_NE(body.find("DIALOG.CARRIER_NAME=%D6%D0%B9%FA%D2%C6%B6%AF%CB%C4%B4%A8&"), std::string::npos) << body;
  EXPECT_NE(body.find("DIALOG.MESSAGE=%E5%9B%9B%E8%BF%9B%E4%BB%98&"), std::string::npos) << body;
  EXPECT_NE(body.find("DIALOG.SERVICE_CODE=%CB%C4&"), std::string::npos) << body;
}

TEST_F(MORequestTest, SuccessfulPostInOneAttempt) {
  ProviderServer provider({{200, "thanks", false}});
  route_.PostInterface = provider.Url("/mo/in?x=1");
  const std::string text = "a&b=c 你好";  // UTF-8 with format 16 below
  relay::MOResponse response;
  ASSERT_TRUE(relay::MORequest(settings_, 16, text.data(), static_cast<uint32_t>(text.size()), "13800138000",
                               "LINK01", "1234567890123456789", route_, response));
  EXPECT_EQ(response.code, 200);
  EXPECT_EQ(response.text, "OK");
  EXPECT_EQ(response.body, "thanks");

  std::vector<Seen> seen = provider.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  // The address's query string survives as part of the request path.
  EXPECT_EQ(seen[0].path, "/mo/in?x=1");
  EXPECT_EQ(seen[0].contentType, "application/x-www-form-urlencoded");
  // Only the headers PostOnce sets are sent; no User-Agent is added.
  EXPECT_FALSE(seen[0].userAgent);
  EXPECT_EQ(seen[0].body,
            "DIALOG.CARRIER_ID=CM01&DIALOG.CARRIER_NAME=China%20Mobile&DIALOG.MESSAGE=a%26b%3Dc%20%E4%BD%A0%E5%A5%BD"
            "&DIALOG.UMDA=13800138000&DIALOG.SERVICE_CODE=HELP&DIALOG.TBL_SERVICEID=17&DIALOG.LINKID=LINK01"
            "&DIALOG.MSGID=1234567890123456789");
  // The interface reads the text back whole from its one field.
  std::istringstream in(seen[0].body);
  // Decoding the body as a form shows that the message, with its & and =, comes back whole from
  // its one field.
  Poco::Net::HTMLForm form;
  form.read(in);
  EXPECT_EQ(form.get("DIALOG.MESSAGE"), text);
  EXPECT_EQ(log_.Count("MORequest|Postdata DIALOG.CARRIER_ID=CM01&"), 1);
  EXPECT_EQ(log_.Count("MORequest|Fail "), 0);
}

TEST_F(MORequestTest, AddressWithoutSchemeIsHttp) {
  ProviderServer provider({{200, "", false}});
  route_.PostInterface = "127.0.0.1:" + std::to_string(provider.Port()) + "/mo";
  relay::MOResponse response;
  EXPECT_TRUE(Post("hello", response));
  EXPECT_EQ(provider.Requests().size(), 1u);
}

TEST_F(MORequestTest, TimedOutFirstAttemptIsRetried) {
  ProviderServer provider({{200, "late", true}, {200, "second", false}});
  route_.PostInterface = provider.Url();
  // The first reply is held past this 300 ms time-out, so attempt one ends with code -1 and
  // attempt two gets the second scripted reply.
  settings_.MOHTTPQuestTimeout = std::chrono::milliseconds(300);
  relay::MOResponse response;
  EXPECT_TRUE(Post("hello", response));
  // Lets the held first handler finish so the server can stop.
  provider.Release();
  EXPECT_EQ(response.code, 200);
  EXPECT_EQ(response.body, "second");
  EXPECT_EQ(log_.Count("MORequest|Postdata "), 2);
  EXPECT_EQ(log_.Count("MORequest|Fail HTTP POST failed: -1 "), 1);
}

TEST_F(MORequestTest, ErrorAnswerTwiceFails) {
  ProviderServer provider({{500, "broken", false}, {503, "still broken", false}});
  route_.PostInterface = provider.Url();
  relay::MOResponse response;
  EXPECT_FALSE(Post("hello", response));
  EXPECT_EQ(provider.Requests().size(), 2u);
  EXPECT_EQ(response.code, 503);  // the last attempt's answer goes back
  EXPECT_EQ(response.text, "Service Unavailable");
  EXPECT_EQ(response.body, "still broken");
  EXPECT_EQ(log_.Count("MORequest|Fail HTTP POST failed: 500 Internal Server Error"), 1);
  EXPECT_EQ(log_.Count("MORequest|Fail HTTP POST failed: 503 Service Unavailable"), 1);
}

TEST_F(MORequestTest, UnusableAddressesFailTwice) {
  Poco::Net::ServerSocket closed(Poco::Net::SocketAddress("127.0.0.1", 0));
  uint16_t refusing = closed.address().port();
  // A port that was bound and then closed is free again, so connecting to it is refused.
  closed.close();
  // The empty address has no host, the closed port refuses, and ftp is not http, so each fails
  // before any answer.
  for (const std::string& address : {std::string(), "http://127.0.0.1:" + std::to_string(refusing) + "/mo",
                                     std::string("ftp://127.0.0.1/mo")}) {
    // A fresh sink per address keeps the counts separate; log_ is put back afterwards.
    CaptureSink sink;
    relay::SetLogSink(&sink);
    route_.PostInterface = address;
    relay::MOResponse response;
    EXPECT_FALSE(Post("hello", response)) << address;
    EXPECT_EQ(response.code, -1) << address;
    EXPECT_FALSE(response.text.empty());
    EXPECT_EQ(sink.Count("MORequest|Postdata "), 2) << address;
    EXPECT_EQ(sink.Count("MORequest|Fail HTTP POST failed: -1 "), 2) << address;
    relay::SetLogSink(&log_);
  }
}

TEST_F(MORequestTest, AnswerWithoutHeadersCountsAsFailed) {
  Poco::Net::ServerSocket listener(Poco::Net::SocketAddress("127.0.0.1", 0));
  std::thread peer([&] {
    // Two accepts, one for each attempt.
    for (int i = 0; i < 2; ++i) {
      Poco::Net::StreamSocket s = listener.acceptConnection();
      s.setReceiveTimeout(Poco::Timespan(10, 0));
      char buf[4096];
      std::string got;
      // The form's last field is DIALOG.MSGID, ending in 6789, so seeing both means the whole
      // request has arrived.
      while (got.find("DIALOG.MSGID=") == std::string::npos || got.find("6789") == std::string::npos) {
        int n = s.receiveBytes(buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
      }
      // A status line followed at once by the blank line, so there are no header fields at all.
      std::string reply = "HTTP/1.1 200 OK\r\n\r\nno headers";
      s.sendBytes(reply.data(), static_cast<int>(reply.size()));
      // Without a content length the body ends when the peer closes its sending side; after a 2xx
      // the client reads up to that point.
      s.shutdownSend();
    }
  });
  route_.PostInterface = "http://127.0.0.1:" + std::to_string(listener.address().port()) + "/mo";
  relay::MOResponse response;
  EXPECT_FALSE(Post("hello", response));
  peer.join();
  // The status and body still come back, although the attempt counts as failed.
  EXPECT_EQ(response.code, 200);
  EXPECT_EQ(response.body, "no headers");
  EXPECT_EQ(log_.Count("MORequest|Fail HTTP POST failed: 200 OK"), 2);
}

TEST(MOForwardConfig, CopiesInAndOut) {
  relay::MOForwardConfig c;
  relay::MOForwardSettings s;
  s.DialogCarrierID = "X";
  s.EnableHTTPClient = true;
  // Set takes the settings by value and Get returns a copy, both under the lock.
  c.Set(s);
  EXPECT_EQ(c.Get().DialogCarrierID, "X");
  EXPECT_TRUE(c.Get().EnableHTTPClient);
}
