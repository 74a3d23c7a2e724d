/*
 * Lets any thread drive the display edit. Calls made on the window thread run at once. Calls from
 * other threads are wrapped in a packaged_task and queued under m_lock, and the caller blocks on
 * its future while a queued Pump on the window thread runs the queue in order.
 */
#include "gwsim/ui/EditDisplay.h"

#include <QPlainTextEdit>
#include <QTextCursor>
#include <QTextDocument>
#include <QThread>

namespace gwsim {

EditDisplay::EditDisplay(QPlainTextEdit* edit) : m_edit(edit) {}

EditDisplay::~EditDisplay() {
  std::deque<std::shared_ptr<std::packaged_task<void()>>> dropped;
  {
    std::lock_guard<std::mutex> g(m_lock);
    m_closed = true;
    dropped.swap(m_pending);
  }
  // Dropping a task wakes its waiter (broken promise) without running it.
}

void EditDisplay::OnWindowThread(std::function<void()> fn) {
  // Running directly here matters: queuing and then waiting on the window thread itself would
  // never return.
  if (QThread::currentThread() == thread()) {
    fn();
    return;
  }
  auto task = std::make_shared<std::packaged_task<void()>>(std::move(fn));
  std::future<void> done = task->get_future();
  {
    std::lock_guard<std::mutex> g(m_lock);
    if (m_closed) return;
    m_pending.push_back(task);
  }
  // Once queued, the task is held only by m_pending, so the destructor dropping it makes the
  // future ready and wait() returns.
  task.reset();
  QMetaObject::invokeMethod(this, &EditDisplay::Pump, Qt::QueuedConnection);
  done.wait();
}

void EditDisplay::Pump() {
  for (;;) {
    std::shared_ptr<std::packaged_task<void()>> task;
    {
      std::lock_guard<std::mutex> g(m_lock);
      if (m_pending.empty()) return;
      task = std::move(m_pending.front());
      m_pending.pop_front();
    }
    (*task)();
  }
}

size_t EditDisplay::Length() {
  size_t n = 0;
  OnWindowThread([&] {
    int count = m_edit->document()->characterCount() - 1;  // less the last paragraph's end
    n = count > 0 ? static_cast<size_t>(count) : 0;
  });
  return n;
}

std::string EditDisplay::Text(size_t maxChars) {
  std::string text;
  OnWindowThread([&] { text = m_edit->toPlainText().left(static_cast<qsizetype>(maxChars)).toStdString(); });
  return text;
}

void EditDisplay::Append(const std::string& text) {
  OnWindowThread([&] {
    QTextCursor c = m_edit->textCursor();
    c.movePosition(QTextCursor::End);
    m_edit->setTextCursor(c);
    m_edit->ensureCursorVisible();
    m_edit->insertPlainText(QString::fromStdString(text));
  });
}

void EditDisplay::Clear() {
  OnWindowThread([&] { m_edit->clear(); });
}

}  // namespace gwsim
