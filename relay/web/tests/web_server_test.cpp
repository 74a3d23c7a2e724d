/*
 * Tests the configuration server end to end over real sockets. The fixture builds a server bound
 * to the loopback, creates a certificate in a temporary directory, sets the administrator login,
 * registers the parameters page and the service pages, and starts the server on a port the system
 * picks. The tests then talk to it through the client helpers, raw sockets bound to chosen
 * loopback addresses, or raw OpenSSL handshakes. Log lines go to a capturing sink. Storing the
 * form completes after the reply, so the page's stored callback bumps a counter under a mutex, and
 * the tests wait on that counter.
 */
#include "relay/web/WebServer.h"

#include <Poco/Checksum.h>
#include <Poco/Net/HTMLForm.h>
#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/SecureStreamSocket.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/X509Certificate.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "platform/protect/tests/TempKeys.h"
#include "platform/registry/tests/TempRegistry.h"
#include "relay/log/Log.h"
#include "relay/settings/ParameterFields.h"
#include "relay/settings/SettingsSection.h"
#include "relay/web/tests/WebTestClient.h"

using kestrel_test::Credentials;
using kestrel_test::Fetch;
using kestrel_test::Reply;
using Poco::Net::HTTPRequest;
using namespace std::chrono_literals;

namespace {

// The fixture's administrator login. One test also stores it as AdminPassword, so the stored
// password matches the one in use.
const Credentials kAdmin = std::make_pair(std::string("admin"), std::string("Adm1n-pass"));

// Takes every line at every level, because Enabled always answers true. A mutex guards the lines,
// since the server logs from its connection threads while the test reads.
struct CaptureSink : relay::ILogSink {
  std::mutex mu;
  std::vector<std::pair<int, std::string>> lines;
  bool Enabled(int) const override { return true; }
  void Write(int level, std::string_view, std::string_view text) override {
    std::lock_guard<std::mutex> g(mu);
    lines.emplace_back(level, text);
  }
  // Matches the level and the whole text exactly, so a test pins the line's format down to its
  // tabs and separators.
  bool Has(int level, const std::string& text) {
    std::lock_guard<std::mutex> g(mu);
    for (auto& l : lines)
      if (l.first == level && l.second == text) return true;
    return false;
  }
  std::string All() {
    std::lock_guard<std::mutex> g(mu);
    std::string s;
    for (auto& l : lines) s += l.second + "\n";
    return s;
  }
};

class WebServerTest : public ::testing::Test {
 protected:
  // The order matters. The sink is installed before anything can log, the certificate exists
  // before Start so the TLS side has one, and the log file gets a known first line before its path
  // is registered.
  void SetUp() override {
    relay::SetLogSink(&log_);
    std::string tmpl = (std::filesystem::temp_directory_path() / "kestrel-web-XXXXXX").string();
    // mkdtemp rewrites the XXXXXX in place, which is why the template is a mutable string whose
    // buffer is passed.
    dir_ = mkdtemp(tmpl.data());
    relay::WebServer::Options o;
    o.bindAddress = "127.0.0.1";
    server_ = std::make_unique<relay::WebServer>(o);
    ASSERT_TRUE(server_->SetServerCertificate(dir_ + "/server.pem"));
    server_->SetAuthentication(kAdmin->first, kAdmin->second);
    relay::ConfigPage::Options page;
    page.defaultLogLevel = 2;
    // Called after each successful store; tests wait on the counter it bumps rather than on the
    // reply.
    page.onStored = [this] { OnStored(); };
    server_->RegisterParametersPage(page);
    std::ofstream(LogPath()) << "2024/01/01 00:00:00.000\tfirst line\n";
    server_->RegisterServicePages(LogPath());
    std::string err;
    // Port 0 lets the system choose a free port; Port() then reports the one chosen.
    ASSERT_TRUE(server_->Start(0, &err)) << err;
    port_ = server_->Port();
    ASSERT_NE(port_, 0);
  }
  void TearDown() override {
    // The server is destroyed first, so no connection thread writes into the sink after it is
    // detached, and only then is the directory removed.
    server_.reset();
    relay::SetLogSink(nullptr);
    std::filesystem::remove_all(dir_);
  }

  // Virtual so that ReinitMovesPortTest can do its own work on the server's thread before the
  // counter moves.
  virtual void OnStored() {
    std::lock_guard<std::mutex> g(mu_);
    ++stored_;
    cv_.notify_all();
  }
  // Waits up to 20 s for the counter to reach n. It returns false on timeout, so the test fails
  // instead of hanging.
  bool WaitStored(int n) {
    std::unique_lock<std::mutex> g(mu_);
    return cv_.wait_for(g, std::chrono::seconds(20), [&] { return stored_ >= n; });
  }
  int Stored() {
    std::lock_guard<std::mutex> g(mu_);
    return stored_;
  }

  std::string LogPath() const { return dir_ + "/mobrelay.log"; }
  std::string ValuesFile() const {
    // The file where the settings section's values land inside the temporary registry; when it is
    // absent, nothing was stored.
    return registry_.Dir() + "/HKLM/SOFTWARE/kestrelsoft/mobrelay/CurrentVersion/Parameters/.values";
  }
  static std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  kestrel_test::TempRegistry registry_;
  kestrel_test::TempKeys keys_;
  CaptureSink log_;
  std::string dir_;
  std::unique_ptr<relay::WebServer> server_;
  uint16_t port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  int stored_ = 0;
};

// The names of the form's inputs, in page order.
std::vector<std::string> InputNames(const std::string& html) {
  std::vector<std::string> names;
  // Counts only input tags that write type right before name, as the page does; any input written
  // another way would be missed.
  std::regex re(R"re(<input type="[a-z]+" name="([^"]+)")re");
  for (auto it = std::sregex_iterator(html.begin(), html.end(), re); it != std::sregex_iterator(); ++it)
    names.push_back((*it)[1]);
  return names;
}

// HTMLForm URL-encodes names and values, so spaces, &, = and % arrive intact, as the carrier-name
// round trip relies on.
std::string FormBody(const std::vector<std::pair<std::string, std::string>>& fields) {
  Poco::Net::HTMLForm form;
  for (auto& [k, v] : fields) form.add(k, v);
  std::ostringstream out;
  form.write(out);
  return out.str();
}

// &amp; is replaced last, so text like &amp;lt; becomes &lt; rather than <. Each entity is
// replaced throughout before the next one.
std::string HtmlUnescape(std::string s) {
  const std::pair<const char*, const char*> entities[] = {
      {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}, {"&amp;", "&"}};
  for (auto [from, to] : entities)
    for (size_t at; (at = s.find(from)) != std::string::npos;) s.replace(at, std::strlen(from), to);
  return s;
}

// The form as a browser sends it: every field of the page as shown (its
// token included, a ticked box only), with the given values in place.
std::vector<std::pair<std::string, std::string>> PageForm(
    uint16_t port, const std::vector<std::pair<std::string, std::string>>& changes = {},
    const std::vector<std::string>& drop = {}) {
  // The live page is fetched so the form carries a token the server really issued. The regex needs
  // type, name and value in that order.
  Reply page = Fetch(port, false, HTTPRequest::HTTP_GET, "/Parameters", kAdmin);
  EXPECT_EQ(page.status, 200);
  std::vector<std::pair<std::string, std::string>> fields;
  std::regex re(R"re(<input type="([a-z]+)" name="([^"]+)" value="([^"]*)"( checked)?)re");
  for (auto it = std::sregex_iterator(page.body.begin(), page.body.end(), re); it != std::sregex_iterator(); ++it) {
    const std::string type = (*it)[1], name = (*it)[2];
    if (std::find(drop.begin(), drop.end(), name) != drop.end()) continue;
    if (type == "checkbox" && !(*it)[4].matched) continue;
    // The page HTML-escapes its values, while a browser posts the raw text, so the value is
    // unescaped here.
    fields.emplace_back(name, HtmlUnescape((*it)[3]));
  }
  // A change either replaces the field in place or, for a name the page lacks, is appended.
  // Dropped names are already gone by now, so a change that names a dropped field re-adds it at
  // the end.
  for (const auto& [key, value] : changes) {
    auto f = std::find_if(fields.begin(), fields.end(), [&](const auto& p) { return p.first == key; });
    if (f != fields.end())
      f->second = value;
    else
      fields.emplace_back(key, value);
  }
  return fields;
}

}  // namespace

TEST_F(WebServerTest, PlainAndTlsOnOnePortWithACreatedCertificate) {
  // Both schemes reach the same port and get the same welcome page, so the listener must tell
  // plain HTTP from TLS on each connection.
  for (bool tls : {false, true}) {
    Reply r = Fetch(port_, tls, HTTPRequest::HTTP_GET, "/welcome.html");
    EXPECT_EQ(r.status, 200) << tls;
    EXPECT_EQ(r.response.getContentType(), "text/html; charset=utf-8");
    EXPECT_NE(r.body.find("<title>Welcome to mobrelay</title>"), std::string::npos);
    EXPECT_NE(r.body.find("<CENTER>\r\n<a href=\"Parameters\">System Parameters</a>"), std::string::npos);
    EXPECT_NE(r.body.find("<a href=\"log\">Full Log File</a>\r\n<br>\r\n<a href=\"tail_logfile\">Tail Log File</a>"),
              std::string::npos);
    // The root address is the welcome page too.
    EXPECT_EQ(Fetch(port_, tls, HTTPRequest::HTTP_GET, "/").body, r.body);
  }

  struct stat st{};
  ASSERT_EQ(stat((dir_ + "/server.pem").c_str(), &st), 0);
  // The created certificate file must be readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The certificate the TLS side shows: the created one, RSA 2048.
  Poco::Net::HTTPSClientSession session("127.0.0.1", port_, kestrel_test::TestClientContext());
  // The server certificate is only known after the handshake, which this request triggers.
  kestrel_test::Send(session, HTTPRequest::HTTP_GET, "/welcome.html");
  Poco::Net::X509Certificate cert = session.serverCertificate();
  EXPECT_EQ(cert.subjectName(Poco::Net::X509Certificate::NID_ORGANIZATION_NAME), "kestrelsoft");
  EXPECT_EQ(cert.commonName().rfind("mobrelay@", 0), 0u);
  // The key size is read through OpenSSL from the raw X509 that the Poco wrapper holds.
  EXPECT_EQ(EVP_PKEY_bits(X509_get0_pubkey(cert.certificate())), 2048);

  // A second load uses the same file.
  std::string before = ReadFile(dir_ + "/server.pem");
  EXPECT_TRUE(server_->SetServerCertificate(dir_ + "/server.pem"));
  // Compared byte for byte: loading again with create set must reuse the existing file, not
  // generate a new one.
  EXPECT_EQ(ReadFile(dir_ + "/server.pem"), before);
}

// Handshakes with the given TLS version and offered suites; true when it succeeds.
bool Handshake(uint16_t port, int version, const char* ciphers) {
  Poco::Net::StreamSocket sock;
  sock.connect(Poco::Net::SocketAddress("127.0.0.1", port), Poco::Timespan(5, 0));
  sock.setReceiveTimeout(Poco::Timespan(5, 0));
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  // Setting the minimum and maximum to the same version forces exactly that version.
  SSL_CTX_set_min_proto_version(ctx.get(), version);
  SSL_CTX_set_max_proto_version(ctx.get(), version);
  // OpenSSL keeps TLS 1.2 cipher lists and TLS 1.3 ciphersuites apart, so each version's names go
  // through its own call.
  if (version == TLS1_2_VERSION) SSL_CTX_set_cipher_list(ctx.get(), ciphers);
  else SSL_CTX_set_ciphersuites(ctx.get(), ciphers);
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
  // The SSL object only borrows the descriptor. ssl is declared after sock, so it is freed before
  // the socket closes it.
  SSL_set_fd(ssl.get(), sock.impl()->sockfd());
  // Only 1 is a completed handshake; a refusal or an alert gives 0 or less.
  return SSL_connect(ssl.get()) == 1;
}

// The table covers a suite without forward secrecy, CBC with ECDHE, AEAD with ECDHE, TLS 1.3 and
// an old protocol version. Only the forward-secret AEAD suites and TLS 1.3 may pass.
TEST_F(WebServerTest, TlsOffersOnlyModernSuites) {
  struct Case {
    int version;
    const char* ciphers;
    bool accepted;
  } cases[] = {
      {TLS1_2_VERSION, "AES128-SHA", false},
      {TLS1_2_VERSION, "AES256-GCM-SHA384", false},  // no forward secrecy
      {TLS1_2_VERSION, "ECDHE-RSA-AES128-SHA", false},
      {TLS1_2_VERSION, "ECDHE-RSA-AES128-GCM-SHA256", true},
      {TLS1_2_VERSION, "ECDHE-RSA-CHACHA20-POLY1305", true},
      {TLS1_3_VERSION, "TLS_AES_128_GCM_SHA256", true},
      {TLS1_1_VERSION, "ECDHE-RSA-AES128-SHA", false},
  };
  for (const Case& c : cases) EXPECT_EQ(Handshake(port_, c.version, c.ciphers), c.accepted) << c.ciphers;
}

TEST_F(WebServerTest, UnusableCertificateIsReportedAndNeverReplaced) {
  std::string bad = dir_ + "/broken.pem";
  std::ofstream(bad) << "not a certificate\n";
  EXPECT_FALSE(server_->SetServerCertificate(bad));
  EXPECT_TRUE(log_.Has(1, "MOBRELAY\tCould not load certificate \"" + bad + "\"")) << log_.All();
  // With create set, a file that exists but cannot be loaded is left exactly as it was, not
  // overwritten.
  EXPECT_EQ(ReadFile(bad), "not a certificate\n");
  // With create off, an absent file fails to load and is not created either.
  EXPECT_FALSE(server_->SetServerCertificate(dir_ + "/absent.pem", false));
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/absent.pem"));
  // The certificate loaded before stays in use.
  EXPECT_EQ(Fetch(port_, true, HTTPRequest::HTTP_GET, "/welcome.html").status, 200);
}

TEST_F(WebServerTest, ProtectedPagesNeedTheAdministratorsLogin) {
  for (const char* path : {"/Parameters", "/monitor", "/log", "/tail_logfile"}) {
    // Three failing logins for each page: none at all, a wrong password, and a wrong user with the
    // right password.
    for (const Credentials& creds : {Credentials{}, Credentials{{"admin", "wrong"}}, Credentials{{"root", kAdmin->second}}}) {
      Reply r = Fetch(port_, false, HTTPRequest::HTTP_GET, path, creds);
      // Credentialed failures pile up across the four pages, so later ones may already meet the
      // back-off and get 429. Requests without a login are still expected to get 401.
      if (creds && r.status == 429) {
        // The address has failed often enough to be in its back-off.
        EXPECT_FALSE(r.response.get("Retry-After", "").empty()) << path;
        continue;
      }
      EXPECT_EQ(r.status, 401) << path;
      EXPECT_EQ(r.response.get("WWW-Authenticate", ""), "Basic realm=\"mobrelay\"") << path;
    }
  }
  Reply ok;
  // Once the back-off the wrong logins started has passed.
  for (int i = 0; i < 100 && (ok = Fetch(port_, true, HTTPRequest::HTTP_GET, "/monitor", kAdmin)).status == 429; ++i)
    std::this_thread::sleep_for(100ms);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.response.getContentType(), "text/plain; charset=utf-8");
  EXPECT_NE(ok.body.find("Program: mobrelay\n"), std::string::npos);
  EXPECT_NE(ok.body.find("Version: 7.1.0\n"), std::string::npos);
  // An unknown page is 404 even with a valid login.
  EXPECT_EQ(Fetch(port_, false, HTTPRequest::HTTP_GET, "/nothing", kAdmin).status, 404);
}

TEST_F(WebServerTest, WithoutAnAdministratorPasswordThePagesSayHowToSetOne) {
  server_->SetAuthentication("admin", "");
  // An empty stored password turns login off entirely: with or without credentials the protected
  // page answers 403 with instructions and no form.
  for (const Credentials& creds : {Credentials{}, Credentials{{"admin", ""}}}) {
    Reply r = Fetch(port_, false, HTTPRequest::HTTP_GET, "/Parameters", creds);
    EXPECT_EQ(r.status, 403);
    EXPECT_NE(r.body.find("mobrelay set-admin-password"), std::string::npos);
    EXPECT_EQ(r.body.find("<form"), std::string::npos);
  }
  // A post is refused in the same way, and nothing reaches the settings.
  EXPECT_EQ(Fetch(port_, false, HTTPRequest::HTTP_POST, "/Parameters", Credentials{{"admin", ""}},
                  FormBody({{"LogLevel", "4"}}))
                .status,
            403);
  EXPECT_FALSE(std::filesystem::exists(ValuesFile()));
  // Open pages are unaffected.
  EXPECT_EQ(Fetch(port_, false, HTTPRequest::HTTP_GET, "/welcome.html").status, 200);
}

TEST_F(WebServerTest, FormShowsTheFieldsInOrderAndNeverAPassword) {
  relay::SettingsSection section = relay::SettingsSection::Open();
  platform::registry::Value admin, db;
  // Two values go through Password, one password goes through Text, and one value holds markup.
  // The page can then be checked both for leaking any of them and for escaping.
  ASSERT_TRUE(relay::SettingsSection::Password("AdminPassword", "stored-admin-secret", admin));
  ASSERT_TRUE(relay::SettingsSection::Password("DBPassword", "stored-db-secret", db));
  ASSERT_EQ(section.Store({admin, db, relay::SettingsSection::Text("SPPassword", "clear-sp-secret"),
                           relay::SettingsSection::Text("DataSource", "<script>x</script>")}),
            0);

  Reply r = Fetch(port_, false, HTTPRequest::HTTP_GET, "/Parameters", kAdmin);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.response.getContentType(), "text/html; charset=utf-8");
  std::vector<std::string> want;
  for (const auto& f : relay::ParameterFields()) want.emplace_back(f.key);
  // The expected order is written out in full, FormToken first, so any reordering of the fields is
  // caught.
  EXPECT_EQ(InputNames(r.body),
            (std::vector<std::string>{"FormToken", "LogLevel", "AdminUserName", "AdminPassword", "HTTPPort", "DataSource", "DBUser",
                                      "DBPassword", "DBType", "SMGAddress", "AsiaInfoSMG", "SPCorpID", "SPID",
                                      "SMGVersion", "SPLoginName", "SPPassword", "MOPort", "MTPort", "MTAndMOPort",
                                      "MOConnections", "MTConnections", "MTAndMOConnections", "DialogCarrierID",
                                      "DialogCarrierNAME", "MOHTTPQuestTimeout", "EnableHTTPClient"}));
  EXPECT_NE(r.body.find("<title>配置参数</title>"), std::string::npos);
  EXPECT_NE(r.body.find("help.gif"), std::string::npos);
  // Kinds, widths, ranges, defaults, units and help texts.
  for (const char* piece : {
           R"(<input type="number" name="LogLevel" value="2" min="0" max="9")",
           R"(<input type="text" name="AdminUserName" value="admin" size="25">)",
           R"(<input type="password" name="AdminPassword" value="" size="25")",
           R"(<input type="number" name="HTTPPort" value="8900" min="1" max="65535")",
           R"(<input type="text" name="DBUser" value="user_cmpp" size="50">)",
           R"(<input type="text" name="DBType" value="mssql" size="50">)",
           R"(<input type="checkbox" name="AsiaInfoSMG" value="TRUE">)",
           R"(<input type="text" name="SPCorpID" value="" size="6">)",
           R"(<input type="text" name="SPID" value="" size="21">)",
           R"(<input type="number" name="SMGVersion" value="48" min="32" max="100")",
           R"(<input type="number" name="MTAndMOConnections" value="1" min="0" max="255" size="10"></td><td>个</td>)",
           R"(<input type="number" name="MOHTTPQuestTimeout" value="10000" min="3000" max="600000" size="10"></td><td>ms</td><td>value limited(1000-60000)</td>)",
           "<td>配置页面的端口号</td>",
           "<td>ODBC数据源名称。首先要在ODBC数据源管理器里面配置一个VANTO使用的数据源。</td>",
           "<td>日志级别。1=严重错误, 2=错误, 3=警告, 4=消息;如果要显示上下行消息记录请设成大于等于3</td>",
           "value=\"&lt;script&gt;x&lt;/script&gt;\"",
       })
    EXPECT_NE(r.body.find(piece), std::string::npos) << piece;
  // None of the three secrets, nor the {KPROT1} text, may appear anywhere in the page, so password
  // inputs must always render empty.
  for (const char* secret : {"stored-admin-secret", "stored-db-secret", "clear-sp-secret", "{KPROT1}"})
    EXPECT_EQ(r.body.find(secret), std::string::npos) << secret;
}

TEST_F(WebServerTest, ValidPostStoresEveryKeyAndReinitialisesAfterTheConnection) {
  relay::SettingsSection section = relay::SettingsSection::Open();
  platform::registry::Value admin;
  // The stored admin password is the fixture's own, so the empty AdminPassword field posted below
  // must keep it and the login stays valid.
  ASSERT_TRUE(relay::SettingsSection::Password("AdminPassword", kAdmin->second, admin));
  ASSERT_EQ(section.Store({admin}), 0);

  // Non-ASCII text, a space, &, = and % test the round trip through form encoding and storage.
  const std::string name = "中国 移动&x=1%";
  Reply r = Fetch(port_, true, HTTPRequest::HTTP_POST, "/Parameters", kAdmin,
                  FormBody(PageForm(port_, {{"LogLevel", "3"}, {"AdminUserName", "admin"}, {"AdminPassword", ""},
                                            {"HTTPPort", " 8901 "}, {"DataSource", "provider"}, {"DBUser", "relay"},
                                            {"DBPassword", "new-db-secret"}, {"DBType", "mysql"},
                                            {"EnableHTTPClient", "TRUE"}, {"DialogCarrierNAME", name},
                                            {"MOHTTPQuestTimeout", "600000"}})));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_NE(r.body.find("Accepted New Configuration"), std::string::npos);
  EXPECT_EQ(r.body.find("new-db-secret"), std::string::npos);
  // The store's reply does not keep the connection alive. The callback is awaited separately
  // because it runs after the reply.
  EXPECT_FALSE(r.response.getKeepAlive());
  ASSERT_TRUE(WaitStored(1));

  relay::SettingsSection now = relay::SettingsSection::Open();
  // Every key written, the kept password included; an empty password field
  // with nothing stored before stays absent.
  for (const auto& f : relay::ParameterFields())
    EXPECT_EQ(now.Has(f.key), f.key != "SPPassword") << f.key;
  relay::RelaySettings s = relay::ReadRelaySettings(now, 2);
  EXPECT_EQ(s.LogLevel, 3);
  EXPECT_EQ(s.HTTPPort, 8901);
  EXPECT_EQ(s.DataSource, "provider");
  EXPECT_EQ(s.DBUser, "relay");
  EXPECT_EQ(s.DBType, "mysql");
  EXPECT_EQ(s.DBPassword, "new-db-secret");
  EXPECT_EQ(s.AdminPassword, kAdmin->second);  // an empty field keeps it
  EXPECT_TRUE(s.EnableHTTPClient);
  EXPECT_FALSE(s.AsiaInfoSMG);  // an unticked box is absent from the form
  EXPECT_EQ(s.DialogCarrierNAME, name);
  EXPECT_EQ(s.MOHTTPQuestTimeout, 600000);
  EXPECT_EQ(s.SMGVersion, 48);  // the value shown
  EXPECT_EQ(s.SPPassword, "");
  EXPECT_FALSE(now.Has("SPPassword"));
  // The new DB password appears neither in the values file as plain text nor in the log.
  EXPECT_EQ(ReadFile(ValuesFile()).find("new-db-secret"), std::string::npos);
  EXPECT_EQ(log_.All().find("new-db-secret"), std::string::npos);
  EXPECT_EQ(Stored(), 1);
}

TEST_F(WebServerTest, RefusedValueStoresNothing) {
  // Each case breaks one field's rule: out of range on either side, exponent notation, text, an
  // empty value, and a number beyond 32-bit range.
  const std::pair<const char*, const char*> cases[] = {
      {"HTTPPort", "0"},         {"HTTPPort", "65536"}, {"LogLevel", "10"},        {"LogLevel", "-1"},
      {"SMGVersion", "31"},      {"MOPort", "1e3"},     {"MOConnections", "256"},  {"MOHTTPQuestTimeout", "2999"},
      {"MTConnections", "abc"},  {"MTPort", ""},        {"LogLevel", "99999999999999"},
  };
  for (auto [key, value] : cases) {
    Reply r = Fetch(port_, false, HTTPRequest::HTTP_POST, "/Parameters", kAdmin,
                    FormBody(PageForm(port_, {{"DataSource", "changed"}, {"DBPassword", "x"}, {key, value}})));
    EXPECT_EQ(r.status, 400) << key << "=" << value;
    // The 400 reply names the field that was refused.
    EXPECT_NE(r.body.find(key), std::string::npos);
  }
  // Checked after all eleven posts: no refused post wrote anything at all.
  EXPECT_FALSE(std::filesystem::exists(ValuesFile()));
  // The border values pass.
  Reply ok = Fetch(port_, false, HTTPRequest::HTTP_POST, "/Parameters", kAdmin,
                   FormBody(PageForm(port_, {{"HTTPPort", "65535"}, {"LogLevel", "0"}, {"MOHTTPQuestTimeout", "3000"}})));
  EXPECT_EQ(ok.status, 200);
  ASSERT_TRUE(WaitStored(1));
  EXPECT_EQ(Stored(), 1);
}

// Under the debug mode the page shows LogLevel 3 for an absent key: a form
// that leaves it so keeps the key absent, so a later "run" logs at its own
// default; a level chosen on the page, or one stored before, is kept.
TEST_F(WebServerTest, DebugModesLogLevelIsNotStored) {
  relay::ConfigPage::Options page;
  page.defaultLogLevel = 3;
  page.logLevelIsRunOption = true;
  page.onStored = [this] { OnStored(); };
  // Replaces the fixture's page with one that defaults to 3 and treats the level as a run option.
  server_->RegisterParametersPage(page);
  struct Case {
    const char* stored;  // LogLevel before the post, or null for none
    const char* posted;  // null: as the page shows it
    const char* after;   // null: still absent
  };
  // If the level is absent and left as shown, it stays absent. If it is absent and set to 4, 4 is
  // stored. A stored 2 or 3 left as shown stays stored, 3 included even though it equals the
  // default.
  const Case cases[] = {{nullptr, nullptr, nullptr}, {nullptr, "4", "4"}, {"2", nullptr, "2"}, {"3", nullptr, "3"}};
  int posts = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("stored ") + (c.stored ? c.stored : "none") + ", posted " +
                 (c.posted ? c.posted : "as shown"));
    // Each case starts with no values file, then stores LogLevel only when the case has one.
    std::filesystem::remove(ValuesFile());
    if (c.stored) {
      ASSERT_EQ(relay::SettingsSection::Open().Store({relay::SettingsSection::Number("LogLevel", std::atoi(c.stored))}),
                0);
    }
    auto form = PageForm(port_, c.posted ? std::vector<std::pair<std::string, std::string>>{{"LogLevel", c.posted}}
                                         : std::vector<std::pair<std::string, std::string>>{});
    auto level = std::find_if(form.begin(), form.end(), [](const auto& f) { return f.first == "LogLevel"; });
    ASSERT_NE(level, form.end());
    // The page shows the posted change when there is one, else the stored value, else the default
    // 3.
    EXPECT_EQ(level->second, c.posted ? c.posted : c.stored ? c.stored : "3") << "the page shows the run's level";
    Reply r = Fetch(port_, false, HTTPRequest::HTTP_POST, "/Parameters", kAdmin, FormBody(form));
    ASSERT_EQ(r.status, 200) << r.body;
    // posts counts the stores so far, so each case waits for its own callback and not for an
    // earlier one.
    ASSERT_TRUE(WaitStored(++posts));
    relay::SettingsSection now = relay::SettingsSection::Open();
    EXPECT_TRUE(now.Has("DataSource")) << "the other fields are stored";
    if (c.after) {
      EXPECT_EQ(now.GetInteger("LogLevel", -1), std::atoi(c.after));
    } else {
      EXPECT_FALSE(now.Has("LogLevel"));
    }
  }
}

TEST_F(WebServerTest, FullLogAndTailOfTheLog) {
  {
    std::ofstream out(LogPath(), std::ios::app);
    // Fifty more lines, so the full log is clearly more than its first line.
    for (int i = 0; i < 50; ++i) out << "2024/01/01 00:00:01.000\tline " << i << "\n";
  }
  Reply full = Fetch(port_, false, HTTPRequest::HTTP_GET, "/log", kAdmin);
  EXPECT_EQ(full.status, 200);
  EXPECT_EQ(full.response.getContentType(), "text/plain; charset=utf-8");
  // The full log must be the file byte for byte.
  EXPECT_EQ(full.body, ReadFile(LogPath()));

  for (bool tls : {false, true}) {
    // Read by hand rather than through Send, because the tail reply stays open and Send would read
    // until it ends.
    auto session = kestrel_test::MakeSession(port_, tls);
    HTTPRequest request(HTTPRequest::HTTP_GET, "/tail_logfile", Poco::Net::HTTPMessage::HTTP_1_1);
    Poco::Net::HTTPBasicCredentials(kAdmin->first, kAdmin->second).authenticate(request);
    session->sendRequest(request);
    Poco::Net::HTTPResponse response;
    std::istream& in = session->receiveResponse(response);
    ASSERT_EQ(response.getStatus(), 200);
    EXPECT_EQ(response.getContentType(), "text/plain; charset=utf-8");
    std::string line;
    ASSERT_TRUE(std::getline(in, line));
    EXPECT_EQ(line, "2024/01/01 00:00:00.000\tfirst line");
    std::string marker = std::string("grown ") + (tls ? "tls" : "plain");
    // A line appended after the reply has started must show up on the open stream, so the tail
    // follows the file as it grows.
    std::ofstream(LogPath(), std::ios::app) << "2024/01/01 00:00:02.000\t" << marker << "\n";
    bool seen = false;
    while (!seen && std::getline(in, line)) seen = line.find(marker) != std::string::npos;
    EXPECT_TRUE(seen);
    session->reset();  // the client goes; the server's stream ends
  }
}

TEST_F(WebServerTest, ListenerKeepsAnUnchangedPortMovesAndStops) {
  auto session = kestrel_test::MakeSession(port_, false);
  EXPECT_EQ(kestrel_test::Send(*session, HTTPRequest::HTTP_GET, "/welcome.html").status, 200);
  std::string err;
  EXPECT_FALSE(server_->Start(0, &err));  // already listening
  // On the same port the listener is kept rather than reopened, so the open session below
  // survives.
  EXPECT_TRUE(server_->ListenForHTTP(port_, &err));
  EXPECT_EQ(server_->Port(), port_);
  // The open connection goes on working.
  EXPECT_EQ(kestrel_test::Send(*session, HTTPRequest::HTTP_GET, "/welcome.html").status, 200);

  // A port that is taken cannot be opened; the old listener stays.
  Poco::Net::ServerSocket taken(Poco::Net::SocketAddress("127.0.0.1", 0));
  EXPECT_FALSE(server_->ListenForHTTP(taken.address().port(), &err));
  EXPECT_FALSE(err.empty());
  EXPECT_EQ(server_->Port(), port_);

  // MoveTo(0) opens a new port chosen by the system before closing the old one.
  ASSERT_TRUE(server_->MoveTo(0, &err)) << err;
  uint16_t moved = server_->Port();
  EXPECT_NE(moved, port_);
  EXPECT_EQ(Fetch(moved, true, HTTPRequest::HTTP_GET, "/welcome.html").status, 200);
  // The old port is closed, so connecting to it throws.
  EXPECT_THROW(Fetch(port_, false, HTTPRequest::HTTP_GET, "/welcome.html"), Poco::Net::NetException);

  server_->Stop();
  EXPECT_FALSE(server_->IsListening());
  EXPECT_EQ(server_->Port(), 0);
  EXPECT_THROW(Fetch(moved, false, HTTPRequest::HTTP_GET, "/welcome.html"), Poco::Net::NetException);
  // After Stop, Start works again.
  ASSERT_TRUE(server_->Start(0, &err)) << err;
  EXPECT_EQ(Fetch(server_->Port(), false, HTTPRequest::HTTP_GET, "/welcome.html").status, 200);
}

// The re-initialisation moves the listener from the thread of the connection
// that stored the form: the reply still comes on the old port.
class ReinitMovesPortTest : public WebServerTest {
 protected:
  // Reads the stored HTTPPort and moves the listener inside the callback, before the counter
  // moves. The test therefore sees the move as done once WaitStored returns. moved_ is atomic
  // because the server's thread writes it while the test reads it.
  void OnStored() override {
    relay::RelaySettings s = relay::ReadRelaySettings(relay::SettingsSection::Open(), 2);
    std::string err;
    moved_ = server_->ListenForHTTP(s.HttpListenPort(), &err);
    WebServerTest::OnStored();
  }
  std::atomic<bool> moved_{false};
};

TEST_F(ReinitMovesPortTest, StoredPortTakesEffectAfterTheReply) {
  uint16_t next;
  {
    // The probe is closed at the brace, leaving a port the system just handed out free for the
    // move to bind.
    Poco::Net::ServerSocket probe(Poco::Net::SocketAddress("127.0.0.1", 0));
    next = probe.address().port();
  }
  Reply r = Fetch(port_, false, HTTPRequest::HTTP_POST, "/Parameters", kAdmin,
                  FormBody(PageForm(port_, {{"HTTPPort", std::to_string(next)}})));
  EXPECT_EQ(r.status, 200);
  ASSERT_TRUE(WaitStored(1));
  ASSERT_TRUE(moved_);
  EXPECT_EQ(server_->Port(), next);
  // The new port answers, and the login still works there.
  EXPECT_EQ(Fetch(next, false, HTTPRequest::HTTP_GET, "/Parameters", kAdmin).status, 200);
  EXPECT_THROW(Fetch(port_, false, HTTPRequest::HTTP_GET, "/welcome.html"), Poco::Net::NetException);
}

namespace {

// A raw connection from the given loopback address.
int ConnectFrom(const char* source, uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, source, &a.sin_addr);
  // Returns -1 when bind or connect fails.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  a.sin_port = htons(port);
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  return fd;
}

// True when the server closed the connection within the time.
bool ClosedWithin(int fd, int seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  char b[512];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    // Polls in 100 ms steps. Data is read and thrown away; only end of stream (0) or an error
    // counts as closed.
    if (::poll(&p, 1, 100) <= 0) continue;
    if (::recv(fd, b, sizeof b, 0) <= 0) return true;
  }
  return false;
}

}  // namespace

TEST_F(WebServerTest, EveryAnswerForbidsFramingAndSniffing) {
  // An open page, a protected page with and without login (401), and an unknown page (404), so
  // error answers must carry the headers too.
  for (auto [path, creds] : std::vector<std::pair<const char*, Credentials>>{
           {"/welcome.html", {}}, {"/Parameters", kAdmin}, {"/Parameters", {}}, {"/nothing", {}}}) {
    Reply r = Fetch(port_, false, HTTPRequest::HTTP_GET, path, creds);
    EXPECT_EQ(r.response.get("X-Frame-Options", ""), "DENY") << path;
    EXPECT_EQ(r.response.get("Content-Security-Policy", ""), "frame-ancestors 'none'") << path;
    EXPECT_EQ(r.response.get("X-Content-Type-Options", ""), "nosniff") << path;
  }
}

// Forged or incomplete posts store nothing and never re-initialise; the
// page's own form from its own origin does.
TEST_F(WebServerTest, OnlyThePagesOwnCompleteFormIsStored) {
  // The server's own origin as a browser would send it for the loopback on the test port.
  const std::string self = "http://127.0.0.1:" + std::to_string(port_);
  // Fetched once, before the cases below fetch the page again, so its token must still be valid at
  // the end.
  const auto form = PageForm(port_, {{"DataSource", "forged"}});
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  } cases[] = {
      {"nothing but separators", "=&&&==", {}, 403},
      {"no token", FormBody(PageForm(port_, {{"DataSource", "forged"}}, {"FormToken"})), {}, 403},
      {"another token", FormBody(PageForm(port_, {{"FormToken", std::string(64, 'a')}})), {}, 403},
      {"another site's origin", FormBody(form), {{"Origin", "http://evil.example"}}, 403},
      {"an opaque origin", FormBody(form), {{"Origin", "null"}}, 403},
      {"another site's referer", FormBody(form), {{"Referer", "http://evil.example/x?" + self}}, 403},
      {"a field missing", FormBody(PageForm(port_, {{"DataSource", "forged"}}, {"DBUser"})), {}, 400},
  };
  for (const Case& c : cases) {
    Reply r = Fetch(port_, false, HTTPRequest::HTTP_POST, "/Parameters", kAdmin, c.body, c.headers);
    EXPECT_EQ(r.status, c.status) << c.name;
  }
  // None of the seven posts stored anything or called back.
  EXPECT_FALSE(std::filesystem::exists(ValuesFile()));
  EXPECT_EQ(Stored(), 0);
  // The first form, with a matching Origin and Referer, is accepted after seven refused posts and
  // several fresh fetches of the page.
  Reply ok = Fetch(port_, false, HTTPRequest::HTTP_POST, "/Parameters", kAdmin, FormBody(form),
                   {{"Origin", self}, {"Referer", self + "/Parameters"}});
  EXPECT_EQ(ok.status, 200) << ok.body;
  ASSERT_TRUE(WaitStored(1));
  EXPECT_EQ(relay::ReadRelaySettings(relay::SettingsSection::Open(), 2).DataSource, "forged");
}

// Wrong passwords are logged with the address and answered later and later;
// the right one still gets in at once and clears the count.
TEST_F(WebServerTest, PasswordGuessingIsLoggedAndSlowedNeverLockedOut) {
  const Credentials wrong{{"admin", "guess"}};
  using Clock = std::chrono::steady_clock;
  // Four wrong passwords from the loopback, each answered 401 and logged at level 2 with the
  // address, user and page.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(Fetch(port_, false, HTTPRequest::HTTP_GET, "/Parameters", wrong).status, 401);
  EXPECT_TRUE(log_.Has(2, "ERROR|HTTP login failed|ADDRESS=127.0.0.1|USER=admin|PAGE=Parameters;")) << log_.All();
  // The fourth failure started a back-off: logins are answered at once with
  // 429, unchecked, the right one too, until it has passed.
  const auto t0 = Clock::now();
  // During the back-off even the right password gets 429, with Retry-After 1.
  Reply r = Fetch(port_, false, HTTPRequest::HTTP_GET, "/Parameters", kAdmin);
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(r.response.get("Retry-After", ""), "1");
  EXPECT_LT(Clock::now() - t0, 200ms);  // no thread sleeps it out
  // Waiting out the one-second back-off lets the right login in, which also clears the count.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(Fetch(port_, false, HTTPRequest::HTTP_GET, "/Parameters", kAdmin).status, 200);
  // Counting starts again: the next failure is an ordinary one.
  EXPECT_EQ(Fetch(port_, false, HTTPRequest::HTTP_GET, "/Parameters", wrong).status, 401);
  EXPECT_EQ(Fetch(port_, false, HTTPRequest::HTTP_GET, "/Parameters", {}).status, 401);  // no login given: not counted
}

// 64 guessers on 8 addresses keep guessing; the administrator on another
// address is answered promptly all the while, and the guessers are really
// in their back-off.
TEST_F(WebServerTest, GuessersElsewhereDoNotSlowTheAdministrator) {
  using Clock = std::chrono::steady_clock;
  std::atomic<bool> guessing{true};
  std::atomic<int> backedOff{0};
  std::vector<std::thread> guessers;
  for (int i = 0; i < 64; ++i) {
    guessers.emplace_back([&, i] {
      const std::string source = "127.0.1." + std::to_string(1 + i % 8);
      const std::string auth = "Authorization: Basic YWRtaW46Z3Vlc3M=\r\n";  // admin:guess
      while (guessing) {
        int fd = ConnectFrom(source.c_str(), port_);
        // A failed connect simply retries while guessing goes on.
        if (fd < 0) continue;
        const std::string req = "GET /Parameters HTTP/1.1\r\nHost: x\r\n" + auth + "Connection: close\r\n\r\n";
        ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
        char b[64] = {0};
        timeval tv{10, 0};
        // A 10 s receive timeout bounds each attempt.
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        // The status code starts at offset 9 of an HTTP/1.1 status line, so more than 12 bytes are
        // needed to read all three digits.
        if (::recv(fd, b, sizeof b - 1, 0) > 12 && std::strncmp(b + 9, "429", 3) == 0) ++backedOff;
        ::close(fd);
      }
    });
  }
  // One second of guessing first, so the guessers' addresses are already in their back-off when
  // the timing starts.
  std::this_thread::sleep_for(1s);
  std::vector<double> took;
  for (int i = 0; i < 10; ++i) {
    const auto t0 = Clock::now();
    EXPECT_EQ(Fetch(port_, false, HTTPRequest::HTTP_GET, "/monitor", kAdmin).status, 200);
    took.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
  }
  guessing = false;
  for (auto& t : guessers) t.join();
  // At least one guess met the back-off, so the guessers really were slowed and the admin's speed
  // is not just a quiet server.
  EXPECT_GT(backedOff.load(), 0);
  // Of the ten timings, the median must stay under 0.5 s and the slowest under 2 s.
  std::sort(took.begin(), took.end());
  EXPECT_LT(took[took.size() / 2], 0.5) << "median";  // 0.9 s when the back-off slept on a thread
  EXPECT_LT(took.back(), 2.0);
}

// Slow clients from four addresses, eight each: each address holds at most
// four threads, and while all sixteen are taken the slowest are cut for a
// client that waits, so a plain GET is answered at once.
TEST_F(WebServerTest, SlowClientsFromFourAddressesKeepNoOneOut) {
  std::vector<int> slow;
  for (int a = 2; a <= 5; ++a)
    for (int i = 0; i < 8; ++i) {
      int fd = ConnectFrom(("127.0.0." + std::to_string(a)).c_str(), port_);
      ASSERT_GE(fd, 0);
      ::send(fd, "GET /welcome.html HTTP/1.1\r\n", 27, MSG_NOSIGNAL);
      slow.push_back(fd);
    }
  // Those over the four per address are closed at once: the cap held, and
  // sixteen hold every thread.
  auto closedNow = [&] {
    int n = 0;
    for (int fd : slow) {
      pollfd p{fd, POLLIN, 0};
      char b;
      // After poll reports the socket readable, a peek that gives 0 or fails means the server
      // closed it; nothing is consumed.
      n += ::poll(&p, 1, 0) > 0 && ::recv(fd, &b, 1, MSG_PEEK | MSG_DONTWAIT) <= 0 ? 1 : 0;
    }
    return n;
  };
  // Waits up to 5 s (100 rounds of 50 ms) for the sixteen over the cap to be closed; four per
  // address, sixteen of the 32, stay open.
  for (int i = 0; i < 100 && closedNow() < 16; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(closedNow(), 16);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(Fetch(port_, false, HTTPRequest::HTTP_GET, "/welcome.html").status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);  // 8 s and a reset when they could hold the threads
  for (int fd : slow) ::close(fd);
}

// Clients that drip their request or never send one hold their threads for
// a bounded time, and one address only part of them: another client is
// served meanwhile, and every one of them is closed in the end.
TEST_F(WebServerTest, SlowAndIdleClientsKeepNoOneOut) {
  std::vector<int> drippers, idlers;
  // Twelve drippers from one address and forty idle connections from another.
  for (int i = 0; i < 12; ++i) drippers.push_back(ConnectFrom("127.0.0.2", port_));
  for (int i = 0; i < 40; ++i) idlers.push_back(ConnectFrom("127.0.0.3", port_));
  for (int fd : drippers) ASSERT_GE(fd, 0);
  for (int fd : idlers) ASSERT_GE(fd, 0);
  const std::string head = "GET /welcome.html HTTP/1.1\r\nHost: x\r\nX-Slow: ";
  std::atomic<bool> dripping{true};
  std::atomic<int> rounds{0};
  std::thread drip([&] {
    // Sends one byte per connection every 500 ms, first the head's text and then filler. The
    // X-Slow header never gets its line end, so the request never completes, and the loop stops
    // after 60 rounds, about 30 s.
    for (size_t i = 0; dripping && i < 60; ++i) {
      for (int fd : drippers) ::send(fd, i < head.size() ? &head[i] : "a", 1, MSG_NOSIGNAL);
      ++rounds;
      std::this_thread::sleep_for(500ms);
    }
  });
  struct JoinDrip {  // on every way out: a joinable thread would end the program
    std::atomic<bool>& dripping;
    std::thread& t;
    ~JoinDrip() {
      dripping = false;
      if (t.joinable()) t.join();
    }
  } joinDrip{dripping, drip};
  // The drippers have begun: each has sent the server a start of a request.
  const auto begun = std::chrono::steady_clock::now() + 30s;
  while (rounds < 2 && std::chrono::steady_clock::now() < begun) std::this_thread::sleep_for(10ms);
  ASSERT_GE(rounds.load(), 2);
  // Another client is served: the threads its request waits for are held
  // for a bounded time only.
  Reply r = Fetch(port_, false, HTTPRequest::HTTP_GET, "/welcome.html");
  EXPECT_EQ(r.status, 200);
  int closed = 0;
  // Each connection gets up to 20 s to be closed by the server, checked one after another.
  for (int fd : drippers) closed += ClosedWithin(fd, 20) ? 1 : 0;
  EXPECT_EQ(closed, 12);
  closed = 0;
  for (int fd : idlers) closed += ClosedWithin(fd, 20) ? 1 : 0;
  EXPECT_EQ(closed, 40);
  // Joined here before the sockets close; the guard's destructor then finds the thread no longer
  // joinable.
  dripping = false;
  drip.join();
  for (int fd : drippers) ::close(fd);
  for (int fd : idlers) ::close(fd);
}

namespace {

// An IPv4 address of this machine other than the loopback; empty when it has none.
std::string OwnNonLoopbackAddress() {
  std::string found;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return found;
  for (ifaddrs* i = list; i && found.empty(); i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN] = {0};
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof text);
    if (std::string(text).rfind("127.", 0) != 0) found = text;
  }
  freeifaddrs(list);
  return found;
}

}  // namespace

// From another host a protected page over plain HTTP is sent to the same
// page over HTTPS on the same port, before any credentials are read; the
// loopback keeps plain HTTP, and open pages stay plain everywhere.
TEST_F(WebServerTest, PlainHttpFromElsewhereIsSentToHttps) {
  const std::string own = OwnNonLoopbackAddress();
  if (own.empty()) GTEST_SKIP() << "no address but the loopback";
  // A second server bound to every interface so it can be reached on a non-loopback address. It
  // carries only the service pages, with /monitor as the protected one.
  relay::WebServer::Options o;
  o.bindAddress = "0.0.0.0";
  relay::WebServer open(o);
  ASSERT_TRUE(open.SetServerCertificate(dir_ + "/open.pem"));
  open.SetAuthentication(kAdmin->first, kAdmin->second);
  open.RegisterServicePages(LogPath());
  std::string err;
  ASSERT_TRUE(open.Start(0, &err)) << err;
  const uint16_t port = open.Port();
  const std::string https = "https://" + own + ":" + std::to_string(port);
  const struct {
    const char* host;  // the Host header; null: the session's own
    std::string location;
  } cases[] = {{nullptr, https + "/monitor?x=1"},
               {"relay.example:8900", "https://relay.example:" + std::to_string(port) + "/monitor?x=1"},
               {"bad/host\"", https + "/monitor?x=1"}};
  for (const auto& c : cases) {
    Poco::Net::HTTPClientSession plain(own, port);
    plain.setTimeout(Poco::Timespan(20, 0));
    kestrel_test::Headers headers;
    if (c.host) headers.emplace_back("Host", c.host);
    Reply r = kestrel_test::Send(plain, HTTPRequest::HTTP_GET, "/monitor?x=1", kAdmin, {}, "", headers);
    EXPECT_EQ(r.status, 307);
    EXPECT_EQ(r.response.get("Location", ""), c.location);
    // No authentication challenge comes with the redirect.
    EXPECT_EQ(r.response.get("WWW-Authenticate", ""), "");
  }
  // Wrong credentials over plain HTTP are not even read: nothing is counted or logged.
  Poco::Net::HTTPClientSession plain(own, port);
  EXPECT_EQ(kestrel_test::Send(plain, HTTPRequest::HTTP_GET, "/monitor", Credentials{{"admin", "x"}}).status, 307);
  EXPECT_EQ(log_.All().find("HTTP login failed"), std::string::npos);
  // Where the redirect leads, the page answers.
  Poco::Net::HTTPSClientSession tls(own, port, kestrel_test::TestClientContext());
  tls.setTimeout(Poco::Timespan(20, 0));
  // Over TLS on the same port, the same path with the login is served.
  EXPECT_EQ(kestrel_test::Send(tls, HTTPRequest::HTTP_GET, "/monitor?x=1", kAdmin).status, 200);
  Poco::Net::HTTPClientSession welcome(own, port);
  EXPECT_EQ(kestrel_test::Send(welcome, HTTPRequest::HTTP_GET, "/welcome.html").status, 200);
  EXPECT_EQ(Fetch(port, false, HTTPRequest::HTTP_GET, "/monitor", kAdmin).status, 200);  // the loopback
}

// The banner and the help mark of the pages are served without login, as
// well-formed images of their stated size.
TEST_F(WebServerTest, ThePagesImagesAreServed) {
  Reply png = Fetch(port_, false, HTTPRequest::HTTP_GET, "/company.png");
  ASSERT_EQ(png.status, 200);
  EXPECT_EQ(png.response.getContentType(), "image/png");
  ASSERT_GT(png.body.size(), 33u);
  // The fixed eight-byte PNG signature.
  EXPECT_EQ(png.body.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  auto be32 = [](const std::string& s, size_t at) {
    return (uint32_t(uint8_t(s[at])) << 24) | (uint32_t(uint8_t(s[at + 1])) << 16) |
           (uint32_t(uint8_t(s[at + 2])) << 8) | uint32_t(uint8_t(s[at + 3]));
  };
  // IHDR is the first chunk, its type at offset 12, after the signature and its length field; the
  // width and height follow as big-endian 32-bit values at 16 and 20.
  EXPECT_EQ(png.body.substr(12, 4), "IHDR");
  EXPECT_EQ(be32(png.body, 16), 468u);
  EXPECT_EQ(be32(png.body, 20), 60u);
  // Every chunk's CRC holds, and the last one is IEND.
  std::string last;
  // Each chunk is a 4-byte length, a 4-byte type, n bytes of data and a 4-byte CRC over the type
  // and data, hence a step of 12 + n.
  for (size_t at = 8; at + 12 <= png.body.size();) {
    const uint32_t n = be32(png.body, at);
    ASSERT_LE(at + 12 + n, png.body.size());
    Poco::Checksum crc(Poco::Checksum::TYPE_CRC32);
    crc.update(png.body.data() + at + 4, n + 4);
    EXPECT_EQ(crc.checksum(), be32(png.body, at + 8 + n));
    last = png.body.substr(at + 4, 4);
    at += 12 + n;
  }
  EXPECT_EQ(last, "IEND");

  Reply gif = Fetch(port_, false, HTTPRequest::HTTP_GET, "/help.gif");
  ASSERT_EQ(gif.status, 200);
  EXPECT_EQ(gif.response.getContentType(), "image/gif");
  ASSERT_GT(gif.body.size(), 13u);
  EXPECT_EQ(gif.body.substr(0, 6), "GIF89a");
  // The logical screen width and height, each a little-endian 16-bit value right after the
  // six-byte signature: 16 by 16.
  EXPECT_EQ(gif.body.substr(6, 4), std::string("\x10\x00\x10\x00", 4));
  // ';' is the GIF trailer byte that ends the file.
  EXPECT_EQ(gif.body.back(), ';');
  // The page that shows them still names them.
  Reply page = Fetch(port_, false, HTTPRequest::HTTP_GET, "/Parameters", kAdmin);
  EXPECT_NE(page.body.find("src=\"company.png\""), std::string::npos);
  EXPECT_NE(page.body.find("src=\"help.gif\""), std::string::npos);
}
