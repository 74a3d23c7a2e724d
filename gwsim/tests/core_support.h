// Fixtures of the simulator's tests: a scratch home folder with its own
// protection key, an in-memory display, captured message boxes, an inbox
// for what an SP receives, and waiting for a condition.
#pragma once
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "gwlink/gwlink.h"
#include "gwsim/core/LogSystem.h"

namespace gwsimtest {

using namespace std::chrono_literals;
constexpr auto kWait = 10s;  // generous: every wait ends as soon as its condition holds

// A packed record's field as a value (test macros bind references).
template <typename T>
T Val(T v) {
  return v;
}

// Waits until pred() holds, calling idle() between tries (a GUI test pumps events there).
bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout = kWait,
             const std::function<void()>& idle = {});

// A fresh folder as GWSIM_HOME, with its own user key file; removed afterwards.
class ScratchHome {
 public:
  ScratchHome();
  ~ScratchHome();
  const std::string& Dir() const { return m_dir; }  // with a trailing '/'
  std::string Path(const std::string& name) const { return m_dir + name; }
  void WriteFile(const std::string& name, const std::string& content) const;
  std::string ReadFile(const std::string& name) const;

 private:
  std::string m_dir;
};

// A display in memory; lengths in UTF-16 units, as the dialog's edit counts.
class TestDisplay : public gwsim::IDisplay {
 public:
  size_t Length() override;
  std::string Text(size_t maxChars) override;
  void Append(const std::string& text) override;
  void Clear() override;
  void Set(const std::string& text);
  std::string Content();
  bool Contains(const std::string& part);

 private:
  std::mutex m_lock;
  std::string m_text;
  size_t m_length = 0;  // UTF-16 units of m_text
};

// Every message box answered with OK and its text kept.
class BoxCapture {
 public:
  BoxCapture();
  ~BoxCapture();
  std::vector<std::string> Texts();

 private:
  std::mutex m_lock;
  std::vector<std::string> m_texts;
};

// What an SP client receives, for the library's plain-function callback.
class SpInbox {
 public:
  void Push(const gwlink::cmpp_smgtosp& msg);
  // Takes the first message that matches; false after the time-out.
  bool Take(const std::function<bool(const gwlink::cmpp_smgtosp&)>& match, gwlink::cmpp_smgtosp& out,
            std::chrono::milliseconds timeout = kWait);
  bool TakeCommand(uint32_t cmd, gwlink::cmpp_smgtosp& out, std::chrono::milliseconds timeout = kWait);
  void Clear();

 private:
  std::mutex m_lock;
  std::condition_variable m_cv;
  std::deque<gwlink::cmpp_smgtosp> m_msgs;
};
SpInbox& Inbox();
void OnSpClientMessage(gwlink::cmpp_smgtosp msg);

// A port on 127.0.0.1 the kernel just handed out.
unsigned short FreePort();

// setting.ini for a gateway on 127.0.0.1:port with the given comma lists (pwd in the clear).
std::string SettingsIni(unsigned short port, const std::string& icpid, const std::string& pwd,
                        const std::string& spid, const std::string& validip);

// Submits from an SP client: n destinations "1380000000<i>", 32 bytes each.
int SubmitTo(gwlink::CCmppClient& client, int destinations, unsigned char registeredDelivery,
             const std::string& srcId, const std::string& content = "hello");
std::string Destination(int i);

}  // namespace gwsimtest
