/*
 * Shows the gateway values and the client table held in the shared settings, lets the tester edit
 * them, and writes them back on OK. The table's own editing is off. A left click on a cell outside
 * the number column lays the single floating line edit over it, loaded with the cell's real text,
 * and leaving that edit or pressing Enter writes the text back. The secret column shows a mask and
 * keeps the real text in the item's UserRole data. On OK the fields and rows are read, joined into
 * four comma lists and saved, and a message tells whether the save worked.
 */
#include "gwsim/ui/ConfigDlg.h"

#include <QEvent>
#include <QGroupBox>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QTableWidget>

#include "gwsim/core/ClientTable.h"
#include "gwsim/core/MessageBoxPrintf.h"
#include "gwsim/core/SimSettings.h"
#include "gwsim/ui/Ddx.h"
#include "platform/gui/DialogLayout.h"
#include "platform/gui/MessageBox.h"

namespace gwsim {

using platform::gui::BaseUnits;
using platform::gui::PlaceControl;

namespace {

QLabel* Label(QWidget* parent, const BaseUnits& u, const char* text, int x, int y, int w, int h,
              Qt::Alignment align = Qt::AlignLeft) {
  auto* l = new QLabel(QString::fromUtf8(text), parent);
  PlaceControl(l, u, x, y, w, h);
  l->setAlignment(align | Qt::AlignVCenter);
  return l;
}

QLineEdit* Edit(QWidget* parent, const BaseUnits& u, int x, int y, int w, int h, int id) {
  auto* e = new QLineEdit(parent);
  PlaceControl(e, u, x, y, w, h, id);
  return e;
}

}  // namespace

// Any non-empty secret shows the same six asterisks, so the mask does not reveal its length.
QString CConfigDlg::Mask(const QString& secret) { return secret.isEmpty() ? QString() : QStringLiteral("******"); }

CConfigDlg::CConfigDlg(QWidget* parent) : QDialog(parent) {
  setFont(DialogFont());
  setWindowTitle(QStringLiteral("参数配置"));
  const auto u = platform::gui::DialogBaseUnits(font());
  platform::gui::SizeDialog(this, u, 290, 253);

  auto* server = new QGroupBox(QStringLiteral("服务端配置"), this);
  PlaceControl(server, u, 7, 7, 275, 98);
  Label(this, u, "本机地址:", 13, 20, 37, 8, Qt::AlignRight);
  m_servipEdit = Edit(this, u, 60, 17, 58, 14, 1029);
  Label(this, u, "(服务端绑定的IP地址,默认绑定本机地址.)", 124, 19, 153, 8);
  Label(this, u, "绑定端口:", 13, 37, 39, 8, Qt::AlignRight);
  m_servportEdit = Edit(this, u, 60, 34, 58, 14, 1030);
  Label(this, u, "(服务端绑定的端口号,默认是7890.)", 124, 37, 153, 8);
  Label(this, u, "网关编号:", 13, 55, 39, 8, Qt::AlignRight);
  m_ismgEdit = Edit(this, u, 60, 52, 58, 14, 1031);
  Label(this, u, "(Msg_Id中的网关编号部分,六位)", 124, 55, 153, 8);
  Label(this, u, "MISCID:", 13, 75, 39, 8, Qt::AlignRight);
  m_miscidEdit = Edit(this, u, 60, 72, 58, 14, 1033);
  Label(this, u, "(DSMP生成的用于组成LinkID,四位)", 124, 75, 153, 8);
  Label(this, u, "超时时间:", 15, 91, 37, 8);
  m_timeoutEdit = Edit(this, u, 60, 89, 58, 14, 1034);
  Label(this, u, "(SOCKET超时时间,秒)", 124, 92, 153, 8);

  auto* clients = new QGroupBox(QStringLiteral("客户端配置(选中即可修改,回车确认;或直接修改文件.)"), this);
  PlaceControl(clients, u, 7, 109, 275, 119);
  m_list = new QTableWidget(this);
  PlaceControl(m_list, u, 20, 124, 249, 97, 1024);
  m_list->setSelectionBehavior(QAbstractItemView::SelectRows);
  m_list->setSelectionMode(QAbstractItemView::SingleSelection);
  // With the view's own editor off, every change goes through m_cellEdit and SetCellText, which is
  // what keeps the secret column masked.
  m_list->setEditTriggers(QAbstractItemView::NoEditTriggers);
  m_list->setShowGrid(true);
  m_list->verticalHeader()->setVisible(false);
  // Mouse events on cells arrive at the viewport, not the table widget, so the filter sits there.
  m_list->viewport()->installEventFilter(this);
  m_cellEdit = Edit(this, u, 99, 154, 40, 14, 1035);
  // Filtered so that losing focus writes the edit's text back to its cell.
  m_cellEdit->installEventFilter(this);

  auto* ok = new QPushButton(QStringLiteral("确定"), this);
  PlaceControl(ok, u, 87, 232, 50, 14, 1036);
  auto* cancel = new QPushButton(QStringLiteral("返回"), this);
  PlaceControl(cancel, u, 153, 232, 50, 14, 2);
  connect(ok, &QPushButton::clicked, this, &CConfigDlg::OnBnClickedOk);
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);

  // Runs last, once every control it fills exists.
  OnInitDialog();
}

void CConfigDlg::OnInitDialog() {
  LoadSettings();
  InitListColumns();
  FillClientList();
  // Set only after the list is filled; SaveSettings writes nothing before this.
  m_initialised = true;
  m_cellEdit->hide();
}

void CConfigDlg::LoadSettings() {
  CSimSettings& s = Settings();
  // Load rereads the file each time the dialog opens and also rebuilds the shared client table
  // that FillClientList reads.
  s.Load("setting.ini");
  m_servip = s.servip;
  m_servport = s.servport;
  m_ismg_id = s.ismg_id;
  m_miscid = s.miscid;
  m_sockettimeout = s.sockettimeout;
  m_servipEdit->setText(FromGbk(m_servip));
  ShowInt(m_servportEdit, m_servport);
  m_ismgEdit->setText(FromGbk(m_ismg_id));
  m_miscidEdit->setText(FromGbk(m_miscid));
  ShowInt(m_timeoutEdit, m_sockettimeout);
}

void CConfigDlg::InitListColumns() {
  struct Column {
    const char* title;
    int margin;
  } columns[] = {{"编号", 20}, {"企业代码(ICPID)", 15}, {"登录口令", 40}, {"特服号(SPID)", 15}, {"IP地址", 80}};
  m_list->setColumnCount(5);
  QFontMetrics fm(m_list->font());
  for (int c = 0; c < 5; ++c) {
    auto* header = new QTableWidgetItem(QString::fromUtf8(columns[c].title));
    header->setTextAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    m_list->setHorizontalHeaderItem(c, header);
    // The margin is added to the measured title width, so the IP column is its title width plus 80
    // pixels.
    m_list->setColumnWidth(c, fm.horizontalAdvance(header->text()) + columns[c].margin);
  }
}

void CConfigDlg::FillClientList() {
  std::vector<ClientInfo> table = Clients().Snapshot();
  // Emptied first so that a refill does not pile rows on top of old ones.
  m_list->setRowCount(0);
  for (size_t i = 0; i < table.size(); ++i) {
    int row = InsertRow(static_cast<int>(i));
    SetCellText(row, 1, FromGbk(table[i].icpid));
    SetCellText(row, 2, FromGbk(table[i].pwd));
    SetCellText(row, 3, FromGbk(table[i].spid));
    SetCellText(row, 4, FromGbk(table[i].validip));
  }
}

int CConfigDlg::InsertRow(int row) {
  m_list->insertRow(row);
  // Every cell gets an item at once, so the null checks in GetCellText and SetCellText only ever
  // catch rows or columns outside the table.
  for (int c = 0; c < 5; ++c) m_list->setItem(row, c, new QTableWidgetItem());
  // Column 0 shows the row number counted from 1; clicks never open it for editing.
  m_list->item(row, 0)->setText(QString::number(row + 1));
  return row;
}

QString CConfigDlg::GetCellText(int row, int column) const {
  const QTableWidgetItem* item = m_list->item(row, column);
  if (item == nullptr) return QString();
  // The secret column's visible text is only the mask, so its real value is read from UserRole.
  return column == kSecretColumn ? item->data(Qt::UserRole).toString() : item->text();
}

void CConfigDlg::SetCellText(int row, int column, const QString& text) {
  QTableWidgetItem* item = m_list->item(row, column);
  if (item == nullptr) return;
  if (column == kSecretColumn) {
    item->setData(Qt::UserRole, text);
    item->setText(Mask(text));
  } else {
    item->setText(text);
  }
}

void CConfigDlg::OnNMClickClientList(const QPoint& pos) {
  update();
  QModelIndex index = m_list->indexAt(pos);
  // The click is recorded even on column 0 or empty space, so a later focus-out writes nothing
  // there.
  m_row = index.isValid() ? index.row() : -1;
  m_column = index.isValid() ? index.column() : -1;
  if (m_row < 0 || m_column <= 0) return;
  QRect cell = m_list->visualRect(index);
  // visualRect is in viewport coordinates; mapping to the dialog places the edit, a child of the
  // dialog, exactly over the cell.
  QPoint topLeft = m_list->viewport()->mapTo(this, cell.topLeft());
  m_cellEdit->setGeometry(QRect(topLeft, cell.size()));
  // Password echo keeps the secret hidden even while it is being edited.
  m_cellEdit->setEchoMode(m_column == kSecretColumn ? QLineEdit::Password : QLineEdit::Normal);
  m_cellEdit->setText(GetCellText(m_row, m_column));
  // The table was created earlier and lies lower in the stacking order, so the edit must be raised
  // above it.
  m_cellEdit->raise();
  m_cellEdit->show();
  m_cellEdit->setFocus();
}

void CConfigDlg::OnEnKillfocusCellEdit() {
  if (m_row >= 0 && m_column > 0) SetCellText(m_row, m_column, m_cellEdit->text());
}

void CConfigDlg::OnOK() {
  if (!m_cellEdit->hasFocus()) return;  // Enter elsewhere neither saves nor closes
  OnEnKillfocusCellEdit();
  // Taking focus away fires the focus-out filter, which writes the same text once more before the
  // edit is hidden.
  m_list->setFocus();
  m_cellEdit->hide();
}

void CConfigDlg::keyPressEvent(QKeyEvent* e) {
  // Enter on a focused button is left to QDialog; anywhere else it goes to OnOK instead of
  // accepting the dialog.
  if ((e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) && !qobject_cast<QPushButton*>(focusWidget())) {
    OnOK();
    return;
  }
  QDialog::keyPressEvent(e);
}

bool CConfigDlg::eventFilter(QObject* watched, QEvent* e) {
  if (watched == m_list->viewport() && e->type() == QEvent::MouseButtonRelease) {
    auto* me = static_cast<QMouseEvent*>(e);
    if (me->button() == Qt::LeftButton) OnNMClickClientList(me->position().toPoint());
  } else if (watched == m_cellEdit && e->type() == QEvent::FocusOut) {
    OnEnKillfocusCellEdit();
  }
  // The filter never swallows an event, so the view and the edit still handle every click and
  // focus change.
  return QDialog::eventFilter(watched, e);
}

bool CConfigDlg::ReadFields() {
  m_servip = ToGbk(m_servipEdit->text());
  // Reading stops at the first bad integer: a bad port leaves the later fields unread while servip
  // is already taken.
  if (!ReadInt(m_servportEdit, m_servport)) return false;
  m_ismg_id = ToGbk(m_ismgEdit->text());
  m_miscid = ToGbk(m_miscidEdit->text());
  return ReadInt(m_timeoutEdit, m_sockettimeout);
}

void CConfigDlg::CollectClientList() {
  QString lists[4];
  for (int row = 0; row < m_list->rowCount(); ++row)
    for (int c = 0; c < 4; ++c) {
      // Each column's cells are joined with commas, so rows A and B give "A,B"; empty cells still
      // take their place in the list.
      if (row > 0) lists[c] += QLatin1Char(',');
      lists[c] += GetCellText(row, c + 1);
    }
  m_icpid = ToGbk(lists[0]);
  m_pwd = ToGbk(lists[1]);
  m_spid = ToGbk(lists[2]);
  m_validip = ToGbk(lists[3]);
}

void CConfigDlg::SaveSettings() {
  // Keeps a half-built dialog from overwriting setting.ini.
  if (!m_initialised) return;
  CollectClientList();
  CSimSettings& s = Settings();
  s.servip = m_servip;
  s.servport = m_servport;
  s.ismg_id = m_ismg_id;
  s.miscid = m_miscid;
  s.sockettimeout = m_sockettimeout;
  s.icpid = m_icpid;
  s.pwd = m_pwd;
  s.spid = m_spid;
  s.validip = m_validip;
  const char* text = s.Save("setting.ini") ? "参数配置完成!" : "参数配置失败!";
  platform::gui::ShowMessageBox(this, QString::fromUtf8(text), QString::fromLatin1(kProgramTitle), platform::gui::MB_OK);
}

void CConfigDlg::OnBnClickedOk() {
  // The result of ReadFields is ignored: what was read gets saved and the dialog closes either
  // way.
  ReadFields();  // the values read so far count, as the dialog framework has it
  SaveSettings();
  accept();
}

}  // namespace gwsim
