/*
 * Builds the Send-MO form, fills it from DefaultMoFields, and on each send copies the controls
 * into m_fields, hands them to SendMoLoop and shows m_fields again. m_fields is the one copy of
 * the values shared by the controls and the sender: ShowFields writes it into every control, and
 * ReadFields reads the controls back in control order. Leaving the content box recomputes
 * Msg_Length, and Enter pressed anywhere but on a button presses the send button.
 */
#include "gwsim/ui/SendMoDlg.h"

#include <QEvent>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpressionValidator>

#include "gwsim/ui/Ddx.h"
#include "platform/gui/DialogLayout.h"

namespace gwsim {

using platform::gui::BaseUnits;
using platform::gui::PlaceControl;

namespace {

// A field with its label ("<name>:") to the left.
QLineEdit* Field(QWidget* parent, const BaseUnits& u, const char* name, int labelX, int x, int y, int w, int id,
                 bool digits = false) {
  auto* label = new QLabel(QString::fromLatin1(name) + QLatin1Char(':'), parent);
  // The label starts 2 units lower than the edit and ends 2 units before it; with labelX 13 and x
  // 66 it is 51 units wide.
  PlaceControl(label, u, labelX, y + 2, x - labelX - 2, 8);
  auto* edit = new QLineEdit(parent);
  PlaceControl(edit, u, x, y, w, 14, id);
  if (digits)
    edit->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), edit));
  return edit;
}

}  // namespace

CSendMoDlg::CSendMoDlg(QWidget* parent) : QDialog(parent) {
  setFont(DialogFont());
  setWindowTitle(QStringLiteral("Send MO Msg(DELIVER)"));
  const auto u = platform::gui::DialogBaseUnits(font());
  // Sizes are in dialog units derived from the dialog font, and every PlaceControl below uses the
  // same units, so the whole layout scales with that font.
  platform::gui::SizeDialog(this, u, 340, 281);

  auto* group = new QGroupBox(QStringLiteral("MO Msg Setting"), this);
  PlaceControl(group, u, 7, 7, 319, 249);
  constexpr int kLeft = 13;
  constexpr int kRight = 176;
  m_msgId = Field(this, u, "Msg_Id", kLeft, 66, 20, 105, 1014);
  // Display only, yet ReadFields still copies its text back into MsgIdText.
  m_msgId->setReadOnly(true);
  m_destId = Field(this, u, "Dest_Id", kRight, 252, 20, 65, 1024, true);
  m_serviceId = Field(this, u, "Service_Id", kLeft, 66, 42, 105, 1015);
  m_tpPid = Field(this, u, "TP_pid", kRight, 252, 42, 65, 1023);
  m_tpUdhi = Field(this, u, "TP_udhi", kLeft, 66, 64, 105, 1016);
  m_msgFmt = Field(this, u, "Msg_Fmt", kRight, 252, 64, 65, 1022);
  m_srcTerminalId = Field(this, u, "Src_terminal_Id", kLeft, 86, 86, 85, 1017, true);
  m_srcTerminalType = Field(this, u, "Src_terminal_type", kRight, 252, 86, 65, 1021);
  m_registeredDelivery = Field(this, u, "Registered_Delivery", kLeft, 104, 110, 67, 1019);
  m_msgLength = Field(this, u, "Msg_Length", kRight, 252, 110, 65, 1020);
  m_linkId = Field(this, u, "LinkID", kLeft, 66, 136, 250, 1026, true);
  auto* contentLabel = new QLabel(QStringLiteral("Msg_Content:"), this);
  PlaceControl(contentLabel, u, kLeft, 160, 100, 8);
  m_content = new QPlainTextEdit(this);
  PlaceControl(m_content, u, 13, 172, 303, 57, 1025);
  // Lets eventFilter see the content box's focus-out, which refreshes Msg_Length.
  m_content->installEventFilter(this);
  m_sendCounts = Field(this, u, "Send_Counts", kLeft, 69, 235, 36, 1027);
  m_interval = Field(this, u, "Interval", 196, 231, 235, 35, 1028);
  auto* ms = new QLabel(QStringLiteral("(ms)"), this);
  PlaceControl(ms, u, 269, 237, 20, 8);

  auto* send = new QPushButton(QStringLiteral("发送"), this);
  PlaceControl(send, u, 213, 260, 50, 14, 1012);
  // Enter sends: a dialog that a tester fills in to send should not close
  // on Enter with nothing sent.
  send->setDefault(true);
  m_send = send;
  auto* close = new QPushButton(QStringLiteral("关闭"), this);
  PlaceControl(close, u, 283, 260, 50, 14, 2);
  connect(send, &QPushButton::clicked, this, &CSendMoDlg::OnBnClickedSend);
  connect(close, &QPushButton::clicked, this, &QDialog::reject);

  // Runs last because ShowFields writes into every control created above.
  OnInitDialog();
}

void CSendMoDlg::OnInitDialog() {
  m_fields = DefaultMoFields();
  ShowFields();
}

void CSendMoDlg::ShowFields() {
  m_msgId->setText(QString::fromStdString(m_fields.MsgIdText));
  m_destId->setText(FromGbk(m_fields.Dest_Id));
  m_serviceId->setText(FromGbk(m_fields.Service_Id));
  ShowInt(m_tpPid, m_fields.TP_pid);
  ShowInt(m_tpUdhi, m_fields.TP_udhi);
  ShowInt(m_msgFmt, m_fields.Msg_Fmt);
  m_srcTerminalId->setText(FromGbk(m_fields.Src_terminal_Id));
  ShowInt(m_srcTerminalType, m_fields.Src_terminal_type);
  m_linkId->setText(FromGbk(m_fields.LinkID));
  ShowInt(m_msgLength, m_fields.Msg_Length);
  ShowInt(m_registeredDelivery, m_fields.Registered_Delivery);
  ShowInt(m_sendCounts, m_fields.Send_Counts);
  ShowInt(m_interval, m_fields.Interval);
  m_content->setPlainText(FromGbk(m_fields.Msg_Content));
}

// In the order of the controls; the first field without a number ends the reading.
bool CSendMoDlg::ReadFields() {
  MoFields& f = m_fields;
  f.MsgIdText = m_msgId->text().toStdString();
  f.Dest_Id = ToGbk(m_destId->text());
  f.Service_Id = ToGbk(m_serviceId->text());
  // Strings read before a rejected number are already stored: if TP_udhi is rejected, MsgIdText,
  // Dest_Id, Service_Id and TP_pid hold the new values, while everything after it, Msg_Content
  // included, keeps its old value.
  if (!ReadInt(m_tpPid, f.TP_pid) || !ReadInt(m_tpUdhi, f.TP_udhi) || !ReadInt(m_msgFmt, f.Msg_Fmt)) return false;
  f.Src_terminal_Id = ToGbk(m_srcTerminalId->text());
  if (!ReadInt(m_srcTerminalType, f.Src_terminal_type)) return false;
  f.LinkID = ToGbk(m_linkId->text());
  if (!ReadInt(m_msgLength, f.Msg_Length) || !ReadInt(m_registeredDelivery, f.Registered_Delivery) ||
      !ReadInt(m_sendCounts, f.Send_Counts) || !ReadInt(m_interval, f.Interval))
    return false;
  f.Msg_Content = ToGbk(m_content->toPlainText());
  return true;
}

void CSendMoDlg::OnEnKillfocusContent() {
  // Msg_Length becomes the byte count of the ToGbk form of the content, not its character count,
  // and changes only when the box loses focus.
  ShowInt(m_msgLength, static_cast<int>(ToGbk(m_content->toPlainText()).size()));
}

void CSendMoDlg::OnBnClickedSend() {
  ReadFields();  // the values read so far count, as the dialog framework has it
  // SendMoLoop gets m_fields even when ReadFields stopped early.
  SendMoLoop(m_fields);
  // Rewrites every control from m_fields, so the form shows what m_fields holds after SendMoLoop
  // returns.
  ShowFields();
}

void CSendMoDlg::keyPressEvent(QKeyEvent* e) {
  // Enter on a focused push button is left to QDialog. Anywhere else it clicks the send button,
  // and it does nothing while that button is disabled.
  if ((e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) && !qobject_cast<QPushButton*>(focusWidget())) {
    if (m_send->isEnabled()) m_send->click();
    return;
  }
  QDialog::keyPressEvent(e);
}

bool CSendMoDlg::eventFilter(QObject* watched, QEvent* e) {
  if (watched == m_content && e->type() == QEvent::FocusOut) OnEnKillfocusContent();
  // Passes every event on, so the content box still gets its own focus-out.
  return QDialog::eventFilter(watched, e);
}

}  // namespace gwsim
