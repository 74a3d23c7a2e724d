// Test helpers of the send probe: a private settings folder and user key,
// a recorder that answers every message box, and the offscreen Qt
// application for the dialog tests.
#pragma once
#include <gtest/gtest.h>
#include <stdlib.h>

#include <QApplication>
#include <QString>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/gui/MessageBox.h"

namespace sendprobe_test {

// A fresh folder as SENDPROBE_HOME with its own user key file; both
// variables are restored and the folder removed afterwards.
class TempHome {
 public:
  TempHome() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "sendprobe-test-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    Save("SENDPROBE_HOME", oldHome_, hadHome_);
    Save("KESTREL_USER_KEY_FILE", oldKey_, hadKey_);
    setenv("SENDPROBE_HOME", dir_.c_str(), 1);
    setenv("KESTREL_USER_KEY_FILE", (dir_ + "/user.key").c_str(), 1);
  }
  ~TempHome() {
    Restore("SENDPROBE_HOME", oldHome_, hadHome_);
    Restore("KESTREL_USER_KEY_FILE", oldKey_, hadKey_);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::string& Dir() const { return dir_; }
  std::string Ini() const { return dir_ + "/setting.ini"; }
  bool IniExists() const { return std::filesystem::exists(Ini()); }
  std::string ReadIni() const {
    std::ifstream in(Ini(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // The file's lines without their CR LF.
  std::vector<std::string> IniLines() const {
    std::vector<std::string> out;
    std::istringstream in(ReadIni());
    std::string line;
    while (std::getline(in, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      out.push_back(line);
    }
    return out;
  }
  void WriteIni(const std::string& bytes) const {
    std::ofstream out(Ini(), std::ios::binary | std::ios::trunc);
    out << bytes;
  }

 private:
  static void Save(const char* name, std::string& old, bool& had) {
    const char* v = getenv(name);
    had = v != nullptr;
    if (v) old = v;
  }
  static void Restore(const char* name, const std::string& old, bool had) {
    if (had)
      setenv(name, old.c_str(), 1);
    else
      unsetenv(name);
  }
  std::string dir_;
  std::string oldHome_, oldKey_;
  bool hadHome_ = false, hadKey_ = false;
};

struct Box {
  QWidget* parent;
  QString text;
  QString caption;
  unsigned flags;
};

// Answers every box with OK (or what onBox returns) and keeps it.
class BoxRecorder {
 public:
  BoxRecorder() {
    platform::gui::SetMessageBoxHook([this](QWidget* parent, const QString& text, const QString& caption,
                                            unsigned flags) {
      boxes.push_back({parent, text, caption, flags});
      return platform::gui::IDOK;
    });
  }
  ~BoxRecorder() { platform::gui::SetMessageBoxHook({}); }
  BoxRecorder(const BoxRecorder&) = delete;
  BoxRecorder& operator=(const BoxRecorder&) = delete;

  std::vector<QString> Texts() const {
    std::vector<QString> out;
    for (const Box& b : boxes) out.push_back(b.text);
    return out;
  }
  int Count(const QString& text) const {
    int n = 0;
    for (const Box& b : boxes) n += b.text == text;
    return n;
  }
  int CountPrefix(const QString& prefix) const {
    int n = 0;
    for (const Box& b : boxes) n += b.text.startsWith(prefix);
    return n;
  }
  std::vector<Box> boxes;
};

// The QApplication of a dialog test binary, offscreen.
class QtEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    app_ = std::make_unique<QApplication>(argc_, argv_);
  }
  void TearDown() override { app_.reset(); }

 private:
  int argc_ = 1;
  char name_[16] = "sendprobe_test";
  char* argv_[2] = {name_, nullptr};
  std::unique_ptr<QApplication> app_;
};

}  // namespace sendprobe_test
