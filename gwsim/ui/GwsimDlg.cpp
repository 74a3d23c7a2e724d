#include "gwsim/ui/GwsimDlg.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include <QAction>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QResizeEvent>
#include <QUrl>

#include "gwsim/core/Gateway.h"
#include "gwsim/core/Home.h"
#include "gwsim/core/LogFile.h"
#include "gwsim/core/MessageBoxPrintf.h"
#include "gwsim/core/SimSettings.h"
#include "gwsim/core/Text.h"
#include "gwsim/ui/AboutDlg.h"
#include "gwsim/ui/Artwork.h"
#include "gwsim/ui/ClickLabel.h"
#include "gwsim/ui/ConfigDlg.h"
#include "gwsim/ui/Ddx.h"
#include "gwsim/ui/EditDisplay.h"
#include "gwsim/ui/SendMoDlg.h"
#include "platform/gui/AboutEntry.h"
#include "platform/gui/DialogLayout.h"
#include "platform/gui/MessageBox.h"

namespace gwsim {

using platform::gui::PlaceControl;

namespace {
constexpr int kIntroLimit = 4095;
}

CGwsimDlg::CGwsimDlg(QWidget* parent) : QDialog(parent) {
  setFont(DialogFont());
  setWindowTitle(QString::fromLatin1(kProgramTitle));
  const auto u = platform::gui::DialogBaseUnits(font());
  resize(platform::gui::DialogRect(u, 0, 0, 338, 311).size());

  m_banner = new ClickLabel(this);
  PlaceControl(m_banner, u, 10, 0, 321, 29, 1022);
  m_banner->setPixmap(BannerPixmap(m_banner->size()));
  m_banner->setCursor(Qt::PointingHandCursor);
  m_status = new QLabel(QStringLiteral("系统状态:"), this);
  PlaceControl(m_status, u, 7, 37, 86, 8, 1023);
  m_display = new QPlainTextEdit(this);
  PlaceControl(m_display, u, 7, 50, 324, 232, 1001);
  m_display->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  m_display->setUndoRedoEnabled(false);  // the display only grows and spills
  m_start = new QPushButton(QStringLiteral("启动(&S)"), this);
  PlaceControl(m_start, u, 16, 290, 50, 14, 1005);
  m_start->setDefault(true);
  m_stop = new QPushButton(QStringLiteral("停止(&T)"), this);
  PlaceControl(m_stop, u, 80, 290, 50, 14, 1006);
  m_exit = new QPushButton(QStringLiteral("退出(&X)"), this);
  PlaceControl(m_exit, u, 144, 290, 50, 14, 1007);
  m_sendMo = new QPushButton(QStringLiteral("下发消息(&D)"), this);
  PlaceControl(m_sendMo, u, 208, 290, 50, 14, 1008);
  // Alt+D belongs to Send MO; the configuration takes Alt+C.
  m_config = new QPushButton(QStringLiteral("配置(&C)"), this);
  PlaceControl(m_config, u, 272, 290, 50, 14, 1010);
  // The template's gap between the label and the display (5 dialog units).
  m_gap = platform::gui::DialogRect(u, 0, 0, 0, 5).height();
  // Small enough to shrink, large enough that the five buttons stand apart
  // and the display keeps a few lines.
  setMinimumSize(5 * (m_start->width() + m_gap),
                 std::max(80, m_display->y()) + 4 * fontMetrics().height() + m_gap + m_start->height() + 10);

  connect(m_start, &QPushButton::clicked, this, &CGwsimDlg::OnBnClickedStart);
  connect(m_stop, &QPushButton::clicked, this, &CGwsimDlg::OnBnClickedStop);
  connect(m_exit, &QPushButton::clicked, this, &CGwsimDlg::OnClose);
  connect(m_sendMo, &QPushButton::clicked, this, &CGwsimDlg::OnBnClickedSendMo);
  connect(m_config, &QPushButton::clicked, this, &CGwsimDlg::OnBnClickedConfig);
  connect(m_banner, &ClickLabel::clicked, this, &CGwsimDlg::OnStnClickedBanner);
  connect(&m_timer, &QTimer::timeout, this, &CGwsimDlg::OnTimer);

  OnInitDialog();
}

CGwsimDlg::~CGwsimDlg() {
  if (!m_closed && IsGatewayRunning()) StopGateway();
  if (RegisteredDisplay() == m_edit.get()) RegisterDisplay(nullptr);
}

void CGwsimDlg::OnInitDialog() {
  // The system menu's about entry, as the window's context menu and F1.
  m_about = platform::gui::AddAboutEntry(this, QStringLiteral("关于 gwsim(&A)..."), [this] { OnAbout(); });
  setWindowIcon(ProgramIcon());
  m_edit = std::make_unique<EditDisplay>(m_display);
  RegisterDisplay(m_edit.get());
  m_timer.start(kTimerPeriodMs);
  UpdateButtons();
  Settings().Load("setting.ini");
  ShowIntro();
}

QUrl CGwsimDlg::BannerUrl() { return QUrl::fromLocalFile(QString::fromStdString(HomeFolder() + "intro.txt")); }

void CGwsimDlg::UpdateButtons() {
  const bool running = IsGatewayRunning();
  m_start->setEnabled(!running);
  m_stop->setEnabled(running);
  m_sendMo->setEnabled(running);
  m_exit->setEnabled(true);
  m_config->setEnabled(true);
}

void CGwsimDlg::ShowIntro() {
  int fd = ::open((HomeFolder() + "intro.txt").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  std::string bytes(kIntroLimit + 1, '\0');  // one more tells whether the limit cuts
  size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  bytes.resize(got);
  m_edit->Append(ToDisplayText(CutAtCharacter(bytes, kIntroLimit)));
}

void CGwsimDlg::OnClose() {
  if (m_closed) return;
  m_closed = true;
  m_timer.stop();
  if (IsGatewayRunning()) StopGateway();
  QDialog::done(0);
}

void CGwsimDlg::closeEvent(QCloseEvent* e) {
  OnClose();
  e->accept();
}

// Escape: a running gateway is not stopped by a stray key; the tester is
// asked first, and a stopped simulator simply ends.
void CGwsimDlg::reject() {
  if (IsGatewayRunning() &&
      platform::gui::ShowMessageBox(this, QStringLiteral("网关服务正在运行,停止网关并退出吗?"), QString::fromLatin1(kProgramTitle),
                                    platform::gui::MB_YESNO | platform::gui::MB_ICONQUESTION) != platform::gui::IDYES)
    return;
  OnClose();
}

void CGwsimDlg::OnTimer() { SetLogFile(); }

void CGwsimDlg::OnBnClickedStart() {
  StartGateway();
  UpdateButtons();
}

void CGwsimDlg::OnBnClickedStop() {
  StopGateway();
  UpdateButtons();
}

void CGwsimDlg::OnBnClickedSendMo() {
  CSendMoDlg dlg(this);
  dlg.exec();
}

void CGwsimDlg::OnBnClickedConfig() {
  CConfigDlg dlg(this);
  dlg.exec();
}

void CGwsimDlg::OnStnClickedBanner() { QDesktopServices::openUrl(BannerUrl()); }

void CGwsimDlg::OnAbout() {
  CAboutDlg dlg(this);
  dlg.exec();
}

void CGwsimDlg::showEvent(QShowEvent* e) {
  QDialog::showEvent(e);
  m_shown = true;
}

// Only a resize of the shown window lays the controls out; at first they
// stand where the dialog template puts them.
void CGwsimDlg::resizeEvent(QResizeEvent* e) {
  QDialog::resizeEvent(e);
  if (m_shown && e->oldSize().isValid() && e->oldSize() != e->size()) LayOut(e->size().width(), e->size().height());
}

// The pixel margins were set for a smaller dialog font: the display
// keeps them (15 at the sides, 50 below) but never starts above the status
// label's bottom plus the template's gap, and never reaches the buttons.
void CGwsimDlg::LayOut(int cx, int cy) {
  const int W = width();
  const int H = height();
  m_banner->move(W / 2 - m_banner->width() / 2, 0);
  const int w = m_start->width();
  const int h = m_start->height();
  const int buttonTop = H - h - 10;
  const int top = std::max(80, m_status->geometry().bottom() + 1 + m_gap);
  const int bottom = std::min(cy - 50, buttonTop - m_gap);
  m_display->setGeometry(15, top, cx - 30, std::max(0, bottom - top));
  const int a = W / 10 - w / 2;
  QPushButton* row[] = {m_start, m_stop, m_sendMo, m_exit, m_config};
  for (int k = 0; k < 5; ++k) row[k]->setGeometry(a * (2 * k + 1) + k * w, buttonTop, w, h);
}

}  // namespace gwsim
