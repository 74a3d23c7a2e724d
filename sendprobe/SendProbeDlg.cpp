/*
 * Builds and drives the send-test dialog on Qt. CreateControls places the widgets in dialog units
 * and wires the two buttons; OnInitDialog loads the settings record into the dialog's GBK fields
 * and shows them. UpdateData moves values between those fields and the widgets, converting GBK to
 * and from Qt's UTF-16 and translating line breaks. Each button handler first takes the widgets'
 * contents, checks them, then hands connection data and message to the database object. Closing
 * the window copies the fields into the settings record, saves it, then closes the connection.
 */
#include "sendprobe/SendProbeDlg.h"

#include <QAction>
#include <QCloseEvent>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <string>
#include <utility>

#include "platform/gbk.h"
#include "platform/gui/AboutEntry.h"
#include "platform/gui/DialogLayout.h"
#include "platform/gui/MessageBox.h"
#include "sendprobe/AboutDlg.h"
#include "sendprobe/AppLook.h"
#include "sendprobe/ProbeTexts.h"
#include "sendprobe/Resource.h"

namespace sendprobe {
namespace {

using platform::gui::MB_ICONINFORMATION;
using platform::gui::MB_ICONWARNING;

// This pair performs every text exchange between the GBK fields and the widgets.
QString FromGbk(const std::string& gbk) { return QString::fromStdU16String(platform::GbkToUtf16(gbk)); }
std::string ToGbk(const QString& text) { return platform::Utf16ToGbk(text.toStdU16String()); }

// A multi-line edit holds its line breaks as CR LF, as the Windows edit
// control gives them; Qt's widget shows LF.
QString ToWidgetLines(const std::string& gbk) {
  QString t = FromGbk(gbk);
  // CR LF is replaced first so it becomes one LF; lone CRs follow. Example: "a\r\nb\rc" shows as
  // "a\nb\nc".
  t.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  t.replace(QLatin1Char('\r'), QLatin1Char('\n'));
  return t;
}
std::string FromWidgetLines(const QString& text) {
  QString t = text;
  // Each LF becomes CR LF, so the fields hold the form that ToWidgetLines undoes.
  t.replace(QLatin1Char('\n'), QStringLiteral("\r\n"));
  return ToGbk(t);
}

// A whole number from 0 to 4294967295, spaces around allowed.
bool ParseCount(const QString& text, uint32_t& out) {
  const QString t = text.trimmed();
  // Ten characters keep n below 10^10, so the 64-bit sum cannot overflow. Example: "4294967296"
  // passes this length test and is rejected by the range check; "0" is accepted.
  if (t.isEmpty() || t.size() > 10) return false;
  uint64_t n = 0;
  for (QChar c : t) {
    // Signs, inner spaces and any other character reject the whole text.
    if (c < QLatin1Char('0') || c > QLatin1Char('9')) return false;
    n = n * 10 + static_cast<uint64_t>(c.unicode() - u'0');
  }
  if (n > 0xFFFFFFFFull) return false;
  out = static_cast<uint32_t>(n);
  return true;
}

void Box(QWidget* owner, const char* textUtf8, unsigned flags) {
  // Every box carries the program name as its title.
  platform::gui::ShowMessageBox(owner, QString::fromUtf8(textUtf8), QString::fromLatin1(kProgramName), flags);
}

}  // namespace

CSendProbeDlg::CSendProbeDlg(QWidget* parent) : QDialog(parent), m_hIcon(AppIcon()), m_Database(this) {
  CreateControls();
  // The controls must exist before OnInitDialog, which writes the loaded values into them.
  OnInitDialog();
}

CSendProbeDlg::~CSendProbeDlg() = default;

void CSendProbeDlg::CreateControls() {
  using platform::gui::PlaceControl;
  setObjectName(QString::number(IDD_SENDPROBE_DIALOG));
  setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                 Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
  setFont(DialogFont());
  setWindowTitle(QStringLiteral("KestrelVANTO - 下发测试程序"));
  // The font is set first, because the base units and every position and size below derive from
  // it.
  const platform::gui::BaseUnits u = platform::gui::DialogBaseUnits(font());
  platform::gui::SizeDialog(this, u, 303, 317);

  // Group boxes first, so that they lie beneath the controls they frame.
  auto group = [&](const char* title, int x, int y, int w, int h) {
    auto* g = new QGroupBox(QString::fromUtf8(title), this);
    PlaceControl(g, u, x, y, w, h);
  };
  group("数据库配置", 7, 7, 138, 130);
  group("下发短信", 156, 7, 135, 303);
  group("消息记录", 7, 145, 141, 165);

  // Labels sit above their fields.
  auto label = [&](const char* text, int x, int y) {
    auto* l = new QLabel(QString::fromUtf8(text), this);
    // Each label is 80 by 8 units, placed 10 units above the y given for its field.
    PlaceControl(l, u, x, y - 10, 80, 8);
  };
  // One validator, owned by the dialog, serves every digit-only edit; the pattern also admits an
  // empty text, which ParseCount rejects.
  const auto* digits = new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), this);
  auto edit = [&](const char* labelText, int id, int x, int y, int w, int h, bool digitsOnly = false) {
    if (labelText) label(labelText, x, y);
    auto* e = new QLineEdit(this);
    PlaceControl(e, u, x, y, w, h, id);
    if (digitsOnly) e->setValidator(digits);
    return e;
  };
  auto multiline = [&](int id, int x, int y, int w, int h) {
    auto* e = new QPlainTextEdit(this);
    PlaceControl(e, u, x, y, w, h, id);
    e->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    // Tab moves focus instead of inserting a tab character, so the tab order below holds for the
    // multi-line edits too.
    e->setTabChangesFocus(true);
    return e;
  };
  auto button = [&](const char* text, int id, int x, int y, int w, int h) {
    auto* b = new QPushButton(QString::fromUtf8(text), this);
    PlaceControl(b, u, x, y, w, h, id);
    // No button becomes the default, so Enter reaches keyPressEvent instead of pressing a button
    // that lacks focus.
    b->setAutoDefault(false);
    b->setDefault(false);
    return b;
  };

  m_editDataSource = edit("数据源:", IDC_DATASOURCE, 12, 29, 124, 14);
  m_editDBUser = edit("登录名:", IDC_DBUSER, 12, 58, 124, 14);
  m_editDBPassword = edit("密码:", IDC_DBPASSWORD, 12, 86, 124, 14);
  m_editDBPassword->setEchoMode(QLineEdit::Password);
  m_editProcName = edit("下发过程:", IDC_PROCNAME, 12, 116, 84, 14);
  m_btnTestConnect = button("测试连接", IDC_TESTCONNECT, 101, 116, 36, 14);
  m_editMobile = edit("手机号码:", IDC_MOBILE, 162, 30, 124, 14, true);
  m_editSPNumber = edit("服务号码:", IDC_SPNUMBER, 162, 59, 124, 14, true);
  label("短信内容:", 162, 91);
  m_editMessage = multiline(IDC_MESSAGE, 162, 91, 124, 66);
  m_editServiceID = edit("业务代码:", IDC_SERVICEID, 162, 175, 124, 14);
  m_editFeeType = edit("计费类型:", IDC_FEETYPE, 162, 203, 124, 14);
  m_editFeeCode = edit("计费费率:", IDC_FEECODE, 162, 231, 124, 14);
  m_editLinkID = edit("LinkID:", IDC_LINKID, 162, 259, 124, 14);
  m_editSendCount = edit("发送次数:", IDC_SENDCOUNT, 162, 289, 79, 14, true);
  m_btnSend = button("发送短信", IDC_SEND, 247, 288, 40, 16);
  m_editLog = multiline(IDC_LOG, 10, 157, 135, 146);

  QWidget* const tabOrder[] = {m_editDataSource, m_editDBUser,    m_editDBPassword, m_editProcName,
                               m_btnTestConnect, m_editMobile,    m_editSPNumber,   m_editMessage,
                               m_editServiceID,  m_editFeeType,   m_editFeeCode,    m_editLinkID,
                               m_editSendCount,  m_btnSend,       m_editLog};
  // Links each widget to the next: fifteen widgets, fourteen calls.
  for (size_t i = 0; i + 1 < std::size(tabOrder); ++i) setTabOrder(tabOrder[i], tabOrder[i + 1]);

  connect(m_btnSend, &QPushButton::clicked, this, [this] { OnBnClickedSendSms(); });
  connect(m_btnTestConnect, &QPushButton::clicked, this, [this] { OnBnClickedTestConnection(); });
}

void CSendProbeDlg::OnInitDialog() {
  // The system menu's about entry, as the window's context menu and F1.
  QAction* about = platform::gui::AddAboutEntry(this, QString::fromUtf8(kAboutMenuText),
                                                [this] { OnSysCommand(IDM_ABOUTBOX); });
  about->setObjectName(QString::number(IDM_ABOUTBOX));

  setWindowIcon(m_hIcon);

  // The procedure field is filled from the record's addsubmit value; names differ between record
  // and dialog.
  m_Settings.Load(kSettingsFileName);
  m_strDataSource = m_Settings.m_strDataSource;
  m_strDBUser = m_Settings.m_strDBUser;
  m_strDBPassword = m_Settings.m_strDBPassword;
  m_strProcName = m_Settings.m_strAddSubmit;
  m_strMobile = m_Settings.m_strMobile;
  m_strSPNumber = m_Settings.m_strSPNumber;
  m_strMessage = m_Settings.m_strSMSMessage;
  m_strServiceID = m_Settings.m_strServiceID;
  m_strFeeType = m_Settings.m_strFeeType;
  m_strFeeCode = m_Settings.m_strFeeCode;
  m_strLinkID = m_Settings.m_strLinkID;
  m_nSendCount = m_Settings.m_nSendCount;

  // Shows the loaded fields and count in the widgets.
  UpdateData(false);
  m_editDataSource->setFocus(Qt::OtherFocusReason);
}

bool CSendProbeDlg::UpdateData(bool saveAndValidate) {
  // Texts are always taken before the count, so they are kept even when the count is rejected.
  DoDataExchange(saveAndValidate);
  return ExchangeCount(saveAndValidate);
}

void CSendProbeDlg::DoDataExchange(bool save) {
  auto line = [save](QLineEdit* e, std::string& field) {
    if (save)
      field = ToGbk(e->text());
    else
      e->setText(FromGbk(field));
  };
  auto lines = [save](QPlainTextEdit* e, std::string& field) {
    if (save)
      field = FromWidgetLines(e->toPlainText());
    else
      e->setPlainText(ToWidgetLines(field));
  };
  line(m_editDataSource, m_strDataSource);
  line(m_editDBUser, m_strDBUser);
  line(m_editDBPassword, m_strDBPassword);
  line(m_editMobile, m_strMobile);
  lines(m_editMessage, m_strMessage);
  line(m_editSPNumber, m_strSPNumber);
  // The log is exchanged as well, so edits made to it are kept and later appended to.
  lines(m_editLog, m_strLog);
  line(m_editServiceID, m_strServiceID);
  line(m_editFeeType, m_strFeeType);
  line(m_editFeeCode, m_strFeeCode);
  line(m_editLinkID, m_strLinkID);
  line(m_editProcName, m_strProcName);
}

// The count is taken last: a rejected one leaves the count as it was.
bool CSendProbeDlg::ExchangeCount(bool save) {
  if (!save) {
    m_editSendCount->setText(QString::number(m_nSendCount));
    return true;
  }
  uint32_t n = 0;
  // A rejected count leaves m_nSendCount unchanged and puts focus on the count field with its text
  // selected.
  if (!ParseCount(m_editSendCount->text(), n)) {
    Box(this, kTextEnterPositiveNumber, MB_ICONWARNING);
    m_editSendCount->setFocus(Qt::OtherFocusReason);
    m_editSendCount->selectAll();
    return false;
  }
  m_nSendCount = n;
  return true;
}

// Incomplete connection data: the box names each empty setting (the starter
// settings leave the password to the tester), after the system's own text.
bool CSendProbeDlg::DatabaseDataComplete() {
  std::string empty;
  const std::pair<const std::string*, const char*> fields[] = {
      {&m_strDataSource, "datasource (数据源)"}, {&m_strDBUser, "dbuser (登录名)"}, {&m_strDBPassword, "dbpassword (密码)"}};
  for (const auto& [value, name] : fields)
    if (value->empty()) empty += std::string(empty.empty() ? "" : ", ") + name;
  if (empty.empty()) return true;
  Box(this, (std::string(kTextDbDataIncomplete) + "\n\n空的设置: " + empty).c_str(), MB_ICONWARNING);
  return false;
}

void CSendProbeDlg::OnBnClickedSendSms() {
  // A rejected count has already shown its box; the send goes on with the count kept from before.
  UpdateData(true);
  if (!DatabaseDataComplete()) return;
  if (m_strMobile.empty() || m_strMessage.empty()) {
    Box(this, kTextMessageIncomplete, MB_ICONWARNING);
    return;
  }
  m_Database.SetConnectionString(BuildConnectionString(m_strDataSource, m_strDBUser, m_strDBPassword));
  m_Database.SetProcedureName(m_strProcName);
  // The message and a CR LF are appended to the log before the send; the exchange below shows it.
  m_strLog += m_strMessage;
  m_strLog += "\r\n";

  const ProbeMessage message{m_strMobile, m_strSPNumber, m_strMessage, m_strServiceID,
                             m_strFeeType, m_strFeeCode, m_strLinkID};
  const CProbeDatabase::SendOutcome outcome = m_Database.SendRepeated(m_nSendCount, message);

  // Writes the log back into its widget and shows every other field as stored.
  UpdateData(false);
  // The done box needs at least one call and no failure, so a count of 0 gives no box here.
  if (outcome.Calls > 0 && !outcome.Failed) Box(this, kTextSendDone, MB_ICONINFORMATION);
}

void CSendProbeDlg::OnBnClickedTestConnection() {
  UpdateData(true);
  if (!DatabaseDataComplete()) return;
  // The test uses the same connection data as a send; the procedure name is not set.
  m_Database.SetConnectionString(BuildConnectionString(m_strDataSource, m_strDBUser, m_strDBPassword));
  if (m_Database.TestConnection())
    Box(this, kTextConnected, MB_ICONINFORMATION);
  else
    Box(this, kTextConnectFailed, MB_ICONWARNING);
}

void CSendProbeDlg::OnSysCommand(unsigned id) {
  // The low four bits are masked, so any id from 0x0010 to 0x001F opens the about box.
  if ((id & 0xFFF0) == IDM_ABOUTBOX) {
    CAboutDlg about(this);
    about.exec();
  }
}

// Only closing the window saves, and with the values of the last exchange.
void CSendProbeDlg::OnClose() {
  m_Settings.m_strDataSource = m_strDataSource;
  m_Settings.m_strDBUser = m_strDBUser;
  // An empty password lets SavePassword write back an unreadable stored value instead of losing
  // it.
  m_Settings.m_strDBPassword = m_strDBPassword;
  m_Settings.m_strAddSubmit = m_strProcName;
  m_Settings.m_strMobile = m_strMobile;
  m_Settings.m_strSPNumber = m_strSPNumber;
  m_Settings.m_strSMSMessage = m_strMessage;
  m_Settings.m_strServiceID = m_strServiceID;
  m_Settings.m_strFeeType = m_strFeeType;
  m_Settings.m_strFeeCode = m_strFeeCode;
  m_Settings.m_strLinkID = m_strLinkID;
  m_Settings.m_nSendCount = m_nSendCount;
  m_Settings.Save(kSettingsFileName);
  // The connection is closed only after the settings have been saved.
  m_Database.CloseIfOpen();
}

void CSendProbeDlg::closeEvent(QCloseEvent* event) {
  // Saving happens before the base class handles the event.
  OnClose();
  QDialog::closeEvent(event);
}

// Enter in a one-line field ends the dialog as OK, Esc as Cancel; neither
// saves. Enter on a button presses it; the multi-line edits take Enter
// themselves.
void CSendProbeDlg::keyPressEvent(QKeyEvent* event) {
  // Only plain or keypad Enter is handled here; Enter with other modifiers, and every other key,
  // goes to QDialog.
  if (event->modifiers() == Qt::NoModifier || event->modifiers() == Qt::KeypadModifier) {
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
      // A focused button is clicked; any other focus ends the dialog as OK without saving.
      if (auto* b = qobject_cast<QPushButton*>(focusWidget())) {
        b->click();
      } else {
        accept();
      }
      return;
    }
  }
  QDialog::keyPressEvent(event);
}

}  // namespace sendprobe
