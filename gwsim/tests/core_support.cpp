/*
 * Fixtures shared by the simulator's tests. ScratchHome points GWSIM_HOME and
 * KESTREL_USER_KEY_FILE at a fresh temporary folder for as long as it lives. TestDisplay,
 * BoxCapture and SpInbox each guard their state with their own mutex, so threads other than the
 * test's can reach them. OnSpClientMessage feeds the process-wide Inbox, which tests drain with
 * Take under a time-out. FreePort, SettingsIni and SubmitTo build a gateway's settings and an SP's
 * submit to it.
 */
#include "core_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/gbk.h"
#include "platform/gui/MessageBox.h"

namespace gwsimtest {

bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout,
             const std::function<void()>& idle) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // pred is checked before the deadline, so a condition that already holds succeeds even with a
    // zero time-out; otherwise it is polled every 5 ms.
    if (pred()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (idle) idle();
    std::this_thread::sleep_for(5ms);
  }
}

ScratchHome::ScratchHome() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "gwsim-test-XXXXXX").string();
  char* made = mkdtemp(tmpl.data());
  // mkdtemp replaces the XXXXXX in place. The trailing '/' lets Path, WriteFile and ReadFile
  // append a bare file name.
  m_dir = std::string(made ? made : tmpl.c_str()) + "/";
  // The third argument 1 overwrites any GWSIM_HOME already set, so the simulator's home folder is
  // this scratch one.
  setenv("GWSIM_HOME", m_dir.c_str(), 1);
  // The user key file lives inside the folder, so secrets protected during a test use a key that
  // is removed with it.
  setenv("KESTREL_USER_KEY_FILE", (m_dir + "user.key").c_str(), 1);
}

ScratchHome::~ScratchHome() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(m_dir, ec);
  // The variables are unset rather than restored: after the scratch home ends, neither one is set.
  unsetenv("GWSIM_HOME");
  unsetenv("KESTREL_USER_KEY_FILE");
}

void ScratchHome::WriteFile(const std::string& name, const std::string& content) const {
  // Binary and trunc write the bytes exactly as given, "\r\n" included, and replace any earlier
  // content.
  std::ofstream out(m_dir + name, std::ios::binary | std::ios::trunc);
  out << content;
}

std::string ScratchHome::ReadFile(const std::string& name) const {
  std::ifstream in(m_dir + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

size_t TestDisplay::Length() {
  std::lock_guard<std::mutex> g(m_lock);
  return m_length;
}

std::string TestDisplay::Text(size_t maxChars) {
  std::lock_guard<std::mutex> g(m_lock);
  // The text is cut in UTF-16 units, the same units Length counts; "ab测" cut to 2 gives "ab".
  std::u16string w = platform::Utf8ToUtf16(m_text);
  if (w.size() > maxChars) w.resize(maxChars);
  return platform::Utf16ToUtf8(w);
}

void TestDisplay::Append(const std::string& text) {
  std::lock_guard<std::mutex> g(m_lock);
  m_text += text;
  // The length grows by the appended text's own UTF-16 count, so Length never converts the whole
  // text; "测试" adds 2 although it is 6 bytes of UTF-8.
  m_length += platform::Utf8ToUtf16(text).size();
}

void TestDisplay::Clear() { Set(""); }

void TestDisplay::Set(const std::string& text) {
  std::lock_guard<std::mutex> g(m_lock);
  m_text = text;
  m_length = platform::Utf8ToUtf16(text).size();
}

std::string TestDisplay::Content() {
  std::lock_guard<std::mutex> g(m_lock);
  return m_text;
}

// Content copies the text under the lock, and the search then runs on that copy.
bool TestDisplay::Contains(const std::string& part) { return Content().find(part) != std::string::npos; }

BoxCapture::BoxCapture() {
  // The hook answers IDOK without showing anything and records the text. It captures this, so it
  // must be removed before the object dies.
  platform::gui::SetMessageBoxHook([this](QWidget*, const QString& text, const QString&, unsigned) {
    std::lock_guard<std::mutex> g(m_lock);
    m_texts.push_back(text.toStdString());
    return static_cast<int>(platform::gui::IDOK);
  });
}

// Clearing the hook stops later boxes from writing into a destroyed object.
BoxCapture::~BoxCapture() { platform::gui::SetMessageBoxHook({}); }

std::vector<std::string> BoxCapture::Texts() {
  std::lock_guard<std::mutex> g(m_lock);
  return m_texts;
}

void SpInbox::Push(const gwlink::cmpp_smgtosp& msg) {
  {
    std::lock_guard<std::mutex> g(m_lock);
    m_msgs.push_back(msg);
  }
  // The waiter is notified after the lock is released, so it can take the lock at once.
  m_cv.notify_all();
}

bool SpInbox::Take(const std::function<bool(const gwlink::cmpp_smgtosp&)>& match, gwlink::cmpp_smgtosp& out,
                   std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> g(m_lock);
  // The deadline is fixed once, so wake-ups for messages that do not match do not extend the wait.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Every wake-up rescans the whole queue; messages that do not match stay queued, in arrival
    // order, for later calls.
    for (auto it = m_msgs.begin(); it != m_msgs.end(); ++it) {
      if (match(*it)) {
        out = *it;
        m_msgs.erase(it);
        return true;
      }
    }
    if (m_cv.wait_until(g, deadline) == std::cv_status::timeout) return false;
  }
}

bool SpInbox::TakeCommand(uint32_t cmd, gwlink::cmpp_smgtosp& out, std::chrono::milliseconds timeout) {
  return Take([cmd](const gwlink::cmpp_smgtosp& m) { return m.Command_Id == cmd; }, out, timeout);
}

void SpInbox::Clear() {
  std::lock_guard<std::mutex> g(m_lock);
  m_msgs.clear();
}

SpInbox& Inbox() {
  static SpInbox inbox;
  return inbox;
}

// A plain function suits the library's callback, which carries no object; it forwards into the
// process-wide Inbox.
void OnSpClientMessage(gwlink::cmpp_smgtosp msg) { Inbox().Push(msg); }

unsigned short FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zero-initialised address has port 0, so bind lets the kernel choose a port, and
  // getsockname reads it back.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

std::string SettingsIni(unsigned short port, const std::string& icpid, const std::string& pwd,
                        const std::string& spid, const std::string& validip) {
  // The secrets are written in the clear; reading them takes a value in the clear as the list
  // itself. sockettimeout=1 keeps socket time-outs short.
  return "[serv_cfg]\nservip=127.0.0.1\nservport=" + std::to_string(port) +
         "\nismg_id=123456\nmiscid=MISC\nsockettimeout=1\n[client_cfg]\nicpid=" + icpid + "\npwd=" + pwd +
         "\nspid=" + spid + "\nvalidip=" + validip + "\n";
}

// Destination(3) is "13800000003".
std::string Destination(int i) { return "1380000000" + std::to_string(i); }

int SubmitTo(gwlink::CCmppClient& client, int destinations, unsigned char registeredDelivery,
             const std::string& srcId, const std::string& content) {
  // Each number sits in its own zero-padded 32-byte slot; two destinations give a 64-byte buffer
  // with the numbers at offsets 0 and 32.
  std::string dests(static_cast<size_t>(destinations) * 32, '\0');
  for (int i = 0; i < destinations; ++i) dests.replace(static_cast<size_t>(i) * 32, Destination(i).size(), Destination(i));
  // The content length travels as one byte, so the default "hello" goes out with length 5.
  return client.Submit(0, 1, 1, registeredDelivery, 0, "SVC", 0, "", 0, 0, 0, 15, "SP0001", "01", "000000", "", "",
                       srcId.c_str(), static_cast<unsigned char>(destinations), dests.data(), 0,
                       static_cast<unsigned char>(content.size()), content.c_str(), "");
}

}  // namespace gwsimtest
