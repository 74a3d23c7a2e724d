// The main dialog's display edit as the log module's display. The display
// thread's requests are carried out on the window thread; while the window
// thread waits for the display thread at a stop it serves them (Pump), so
// the two never wait for each other.
#pragma once
#include <QObject>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>

#include "gwsim/core/LogSystem.h"

class QPlainTextEdit;

namespace gwsim {

class EditDisplay : public QObject, public IDisplay {
  Q_OBJECT
 public:
  explicit EditDisplay(QPlainTextEdit* edit);
  ~EditDisplay() override;

  size_t Length() override;
  std::string Text(size_t maxChars) override;
  void Append(const std::string& text) override;
  void Clear() override;
  void Pump() override;

 private:
  // Runs fn on the window thread and waits for it; returns at once when the
  // display is being destroyed.
  void OnWindowThread(std::function<void()> fn);

  QPlainTextEdit* m_edit;
  std::mutex m_lock;
  std::deque<std::shared_ptr<std::packaged_task<void()>>> m_pending;
  bool m_closed = false;
};

}  // namespace gwsim
