/*
 * Shows three columns: the waiting list on the left, the draw display and two button bars in the
 * middle, and the placed list on the right, with each list loaded from the server for the
 * signed-in school. A draw reads its settings from the server. At each timer tick it copies the
 * waiting list into DM->UserInfo, picks a batch through WorkingCopyRows and shows one number per
 * line. Stopping sends the displayed batch as placement updates in one call, then reloads both
 * lists. The window also finishes the draw, exports and prints the placed list, and opens two
 * dialogs.
 */
#include "ui/MAIN.h"

#include "data/DMUnit.h"
#include "data/LinkFailure.h"
#include "data/SMClientUnit.h"
#include "data/untGlobal.h"
#include "platform/dbx/DBXCommon.h"
#include "platform/excel/Excel.h"
#include "platform/win/Windows.h"
#include "ui/About.h"
#include "ui/SystemSet.h"

#include <QApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QProgressBar>
#include <QResizeEvent>
#include <QScopeGuard>
#include <QScreen>
#include <QVBoxLayout>

TMainForm *MainForm = nullptr;
// Filled in FormCreate with the program's folder; ServerIniFileName builds the configuration
// file's path from it.
QString AppPath;
// Read from the server at each draw start and passed to SelectBatch at every tick.
int CurShakNum = 0;
QString CurShakSpeed;

namespace {

// BitBtn212Click tells start from stop by comparing the button's caption with kStart, so these
// captions and the one buttonBar gives BitBtn212 must agree.
const QString kStart = QStringLiteral("开始摇号");
const QString kStop = QStringLiteral("选中摇号");
const QString kPlacementBatch = QStringLiteral("更新派位状态");

QFrame *raisedPanel(QWidget *parent)
{
    auto *panel = new QFrame(parent);
    panel->setFrameShape(QFrame::Panel);
    panel->setFrameShadow(QFrame::Raised);
    panel->setLineWidth(1);
    return panel;
}

QLabel *captionPanel(const QString &text, const QColor &colour, int height, QWidget *parent)
{
    auto *panel = new QLabel(text, parent);
    panel->setAlignment(Qt::AlignCenter);
    panel->setFixedHeight(height);
    panel->setStyleSheet(QStringLiteral("color: %1;").arg(colour.name()));
    return panel;
}

// Buttons and captions are paired in order, so the caption list must be at least as long as the
// button list. Each new button is written through its pointer, which sets the caller's member.
// Only its top is fixed here; its left is set by the bar's resize handler.
QFrame *buttonBar(QWidget *parent, std::initializer_list<QPushButton **> buttons,
                  std::initializer_list<const char *> captions)
{
    auto *bar = new QFrame(parent);
    bar->setObjectName(QStringLiteral("ButtonBar"));
    bar->setFrameShape(QFrame::StyledPanel);
    bar->setFixedHeight(42);
    auto caption = captions.begin();
    for (QPushButton **button : buttons) {
        *button = new QPushButton(QString::fromUtf8(*caption++), bar);
        (*button)->setFixedSize(80, 28);
        (*button)->move(0, 5);
    }
    return bar;
}

std::vector<TColumnEh> listColumns()
{
    return {{QStringLiteral("ShakNo"), QStringLiteral("摇号码"), 85},
            {QStringLiteral("LoginID"), QStringLiteral("帐号"), 160},
            {QStringLiteral("UserName"), QStringLiteral("姓名"), 85},
            {QStringLiteral("CurState"), QStringLiteral("派位状态"), 130}};
}

QString listQuery(const QString &state)
{
    // CurSchoolID goes into the query unquoted, as a number. Only ordinary accounts other than
    // Guest in the given state are listed, newest UserID first.
    return QStringLiteral("select UserID,LoginID,UserName,UserType,CurState from UserInfo where "
                          "UserType='普通帐户' and LoginID<>'Guest' and CurState='")
        + state + QStringLiteral("' and RegSchoolID=") + CurSchoolID + QStringLiteral(" order by UserID desc");
}

QString settingQuery(const QString &name)
{
    // Settings are kept per managing user, keyed by CurUserID and the setting's name.
    return QStringLiteral("select StartValue from SystemSet where ManUserID=") + CurUserID
        + QStringLiteral(" and SetName='") + name + QStringLiteral("'");
}

} // namespace

// ---- the draw's working copy --------------------------------------------------------

int WorkingCopyRows::Count() const { return DM->UserInfo->RecordCount(); }

QString WorkingCopyRows::NumberAt(int position)
{
    // Rewinds and steps forward at each call: position is 0-based, and reaching it costs that many
    // steps.
    DM->UserInfo->First();
    DM->UserInfo->MoveBy(position);
    return DM->UserInfoShakNo->AsString();
}

void WorkingCopyRows::Remove(int position)
{
    // Record numbers are 1-based, so position 2 deletes the third record. The copy then shrinks,
    // and later positions refer to the rows that remain.
    DM->UserInfo->SetRecNo(position + 1);
    DM->UserInfo->Delete();
}

// ---- layout arithmetic ------------------------------------------------------------

MainLayout::Columns MainLayout::ColumnWidths(int clientWidth)
{
    // Below 360 the side columns take no width and the middle one the rest.
    const int side = std::max((clientWidth - 360) / 2, 0);
    // For a width of 1007: side = (1007 − 360) / 2 = 323 and middle = 1007 − 646 = 361. The middle
    // column takes the odd pixel that the halving leaves.
    return {side, clientWidth - 2 * side};
}

QPoint MainLayout::CentredLabel(QSize panel, QSize label)
{
    // Integer halving of the spare room; a label larger than the panel gets a negative offset and
    // overhangs both sides.
    return {(panel.width() - label.width()) / 2, (panel.height() - label.height()) / 2};
}

std::array<int, 3> MainLayout::ButtonLefts(int barWidth, int firstWidth, int secondWidth)
{
    // Centres three buttons of firstWidth with two 17-pixel gaps: a 361-pixel bar with 80-pixel
    // buttons gives 43, 140 and 237. The third left adds secondWidth, so buttons of differing
    // widths shift it.
    const int first = (barWidth - 3 * firstWidth - 34) / 2;
    const int second = first + firstWidth + 17;
    return {first, second, second + secondWidth + 17};
}

int DrawInterval(const QString &speedWord)
{
    // Any word other than the three, including an empty setting, keeps 10, the same as 中速.
    int interval = 10;
    if (speedWord == QStringLiteral("低速"))
        interval = 100;
    if (speedWord == QStringLiteral("中速"))
        interval = 10;
    if (speedWord == QStringLiteral("高速"))
        interval = 1;
    return interval;
}

QStringList DisplayLines(const QString &text)
{
    QStringList lines;
    QString piece;
    for (const QChar c : text) {
        // Every code unit at or below 0x20 (space, tab, newline and other controls) ends a piece,
        // and empty pieces are dropped. "12\n\n 34" gives 12 and 34, and empty text gives no
        // lines.
        if (c.unicode() <= 0x20) {
            if (!piece.isEmpty())
                lines.append(std::exchange(piece, QString()));
        } else {
            piece.append(c);
        }
    }
    if (!piece.isEmpty())
        lines.append(piece);
    return lines;
}

// ---- the window ---------------------------------------------------------------------

TMainForm::TMainForm()
{
    setObjectName(QStringLiteral("MainForm"));
    QFont font = this->font();
    font.setPixelSize(13);
    setFont(font);
    resize(1007, 474);
    Timer1 = new TTimer(this);
    Timer1->OnTimer = [this] { Timer1Timer(); };
    SaveDialog.Filter = QStringLiteral("Microsoft Excel 工作簿(*.xls)|*.xls|Microsoft Excel 工作簿(*.xlsx)|*.xlsx");
    // Index 1 selects the first filter pair, the .xls one; with OverwritePrompt off, picking an
    // existing file brings no question from this dialog.
    SaveDialog.FilterIndex = 1;
    SaveDialog.OverwritePrompt = false;
    // The report layout comes from the resources and prints from DM->RMDBDataSet, which
    // BitBtn222Click points at its loaded copy.
    RMReport1.LoadFromResource();
    RMReport1.SetDataset(&DM->RMDBDataSet);
    // Widgets first, then FormCreate, which sets up Timer1 created above.
    buildLayout();
    FormCreate();
}

TMainForm::~TMainForm()
{
    FormDestroy();
}

void TMainForm::buildLayout()
{
    // The three columns have no layout of their own; FormResize places them at every resize.
    Panel1 = raisedPanel(this);
    Panel2 = raisedPanel(this);
    Panel3 = raisedPanel(this);

    // Left column: the waiting list.
    Panel11 = captionPanel(QStringLiteral("待摇名单"), QColor(0, 0, 255), 22, Panel1);
    DBGridEh1 = new TDBGridEh(DM->UserInfo1, listColumns(), Panel1);
    DBGridEh1->setToolTip(QStringLiteral("审核通过名单"));
    QFont gridFont(QStringLiteral("宋体"));
    gridFont.setPixelSize(13);
    DBGridEh1->setFont(gridFont);
    Panel12 = captionPanel(QStringLiteral("记录数：0"), QColor(0, 0, 255), 42, Panel1);
    auto *left = new QVBoxLayout(Panel1);
    left->setContentsMargins(0, 0, 0, 0); // the raised edge already insets the children
    left->setSpacing(0);
    left->addWidget(Panel11);
    left->addWidget(DBGridEh1, 1);
    left->addWidget(Panel12);

    // Middle column: the draw display and the two button bars.
    Panel20 = new QWidget(Panel2);
    Label1 = new QLabel(QStringLiteral("摇号码"), Panel20);
    QFont big = font();
    big.setPixelSize(27);
    Label1->setFont(big);
    Label1->setAlignment(Qt::AlignCenter);
    Label1->setStyleSheet(QStringLiteral("color: rgb(0,0,255);"));
    Label1->adjustSize();
    // Hidden until the first tick of a draw fills it.
    Label1->hide();
    Panel21 = buttonBar(Panel2, {&BitBtn211, &BitBtn212, &BitBtn213}, {"摇号设置", "开始摇号", "完成摇号"});
    Panel22 = buttonBar(Panel2, {&BitBtn221, &BitBtn222, &BitBtn223}, {"导出派位", "打印派位", "帮助"});
    auto *middle = new QVBoxLayout(Panel2);
    middle->setContentsMargins(0, 0, 0, 0); // the raised edge already insets the children
    middle->setSpacing(0);
    middle->addWidget(Panel20, 1);
    middle->addWidget(Panel21);
    middle->addWidget(Panel22);

    // Right column: the placed list.
    Panel31 = captionPanel(QStringLiteral("获得派位"), QColor(0, 128, 0), 22, Panel3);
    DBGridEh2 = new TDBGridEh(DM->UserInfo2, listColumns(), Panel3);
    DBGridEh2->setToolTip(QStringLiteral("获得派位名单"));
    DBGridEh2->setFont(gridFont);
    Panel32 = captionPanel(QStringLiteral("记录数：0"), QColor(0, 128, 0), 42, Panel3);
    auto *right = new QVBoxLayout(Panel3);
    right->setContentsMargins(0, 0, 0, 0); // the raised edge already insets the children
    right->setSpacing(0);
    right->addWidget(Panel31);
    right->addWidget(DBGridEh2, 1);
    right->addWidget(Panel32);

    // Resizes of these three widgets reach eventFilter, which recentres the label and spreads the
    // buttons.
    Panel20->installEventFilter(this);
    Panel21->installEventFilter(this);
    Panel22->installEventFilter(this);

    ConnectHandler(BitBtn211, &QPushButton::clicked, this, [this] { BitBtn211Click(); });
    ConnectHandler(BitBtn212, &QPushButton::clicked, this, [this] { BitBtn212Click(); });
    ConnectHandler(BitBtn213, &QPushButton::clicked, this, [this] { BitBtn213Click(); });
    ConnectHandler(BitBtn221, &QPushButton::clicked, this, [this] { BitBtn221Click(); });
    ConnectHandler(BitBtn222, &QPushButton::clicked, this, [this] { BitBtn222Click(); });
    ConnectHandler(BitBtn223, &QPushButton::clicked, this, [this] { BitBtn223Click(); });
}

void TMainForm::FormCreate()
{
    SetCaption(Application->Title);
    setWindowState(Qt::WindowMaximized);
    if (const QScreen *screen = QGuiApplication::primaryScreen())
        setGeometry(screen->availableGeometry()); // no window manager may maximise it for us
    // Must be set before ServerIniFileName is used, since the configuration path is built on it.
    AppPath = QCoreApplication::applicationDirPath();
    // Changes the system's short date format, not only this program's. With UpdateFormatSettings
    // off, the program's own FormatSettings below are not reset when the system's settings change.
    win::SetLocaleInfoW(win::LOCALE_SYSTEM_DEFAULT, win::LOCALE_SSHORTDATE, QStringLiteral("yyyy-MM-dd"));
    Application->UpdateFormatSettings = false;
    FormatSettings.LongDateFormat = QStringLiteral("yyyy-MM-dd");
    FormatSettings.ShortDateFormat = QStringLiteral("yyyy-MM-dd");
    FormatSettings.LongTimeFormat = QStringLiteral("hh:nn:ss");
    FormatSettings.ShortTimeFormat = QStringLiteral("hh:nn:ss");
    FormatSettings.DateSeparator = QLatin1Char('-');
    FormatSettings.TimeSeparator = QLatin1Char(':');
    // Every server call in this window and in the login dialog names this database.
    CurDataBase = QStringLiteral("Tesquor");
    // The timer stays off until a draw starts.
    Timer1->SetEnabled(false);
    Timer1->SetInterval(10);
}

void TMainForm::FormShow()
{
    // Busy cursor while both lists load; FormShow also runs after a draw is recorded and after the
    // draw is finished.
    const THourGlass busy;
    loadList(*DM->UserInfo1, QStringLiteral("审核通过"), Panel12);
    loadList(*DM->UserInfo2, QStringLiteral("获得派位"), Panel32);
}

void TMainForm::loadList(TClientDataSet &list, const QString &state, QLabel *countPanel)
{
    // The count is of the rows shown, also when the load fails and leaves
    // the list closed.
    const auto showCount = qScopeGuard(
        [&] { countPanel->setText(QStringLiteral("记录数：") + QString::number(list.RecordCount())); });
    LoadDataSet(list, [&] { return ServerProxy->RemGetData(CurDataBase, listQuery(state)); });
}

void TMainForm::FormResize()
{
    const auto columns = MainLayout::ColumnWidths(width());
    const int h = height();
    Panel1->setGeometry(0, 0, columns.side, h);
    Panel2->setGeometry(columns.side, 0, columns.middle, h);
    Panel3->setGeometry(columns.side + columns.middle, 0, columns.side, h);
}

void TMainForm::Panel20Resize()
{
    Label1->move(MainLayout::CentredLabel(Panel20->size(), Label1->size()));
}

void TMainForm::Panel21Resize()
{
    const auto lefts = MainLayout::ButtonLefts(Panel21->width(), BitBtn211->width(), BitBtn212->width());
    BitBtn211->move(lefts[0], BitBtn211->y());
    BitBtn212->move(lefts[1], BitBtn212->y());
    BitBtn213->move(lefts[2], BitBtn213->y());
}

void TMainForm::Panel22Resize()
{
    const auto lefts = MainLayout::ButtonLefts(Panel22->width(), BitBtn221->width(), BitBtn222->width());
    BitBtn221->move(lefts[0], BitBtn221->y());
    BitBtn222->move(lefts[1], BitBtn222->y());
    BitBtn223->move(lefts[2], BitBtn223->y());
}

void TMainForm::FormDestroy()
{
    // Drops the server connection when the window is destroyed.
    DisconnectServer();
}

void TMainForm::FormCloseQuery(bool &canClose)
{
    // A window never shown, as after a cancelled or closed login, closes at once without asking.
    if (!isVisible()) {
        canClose = true;
        return;
    }
    // Only OK allows the close.
    canClose = MessageBox(QStringLiteral("您确定要退出招生摇号系统客户端吗？"), QStringLiteral("退出系统"),
                          TMsgDlgType::mtConfirmation, TMsgButtons::OKCancel) == mrOk;
}

void TMainForm::resizeEvent(QResizeEvent *event)
{
    TForm::resizeEvent(event);
    FormResize();
}

bool TMainForm::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::Resize) {
        if (watched == Panel20)
            Guard([this] { Panel20Resize(); });
        else if (watched == Panel21)
            Guard([this] { Panel21Resize(); });
        else if (watched == Panel22)
            Guard([this] { Panel22Resize(); });
    }
    // Events are always passed on; the handlers only move child widgets.
    return TForm::eventFilter(watched, event);
}

// ---- the draw ----------------------------------------------------------------------

void TMainForm::BitBtn212Click()
{
    if (BitBtn212->text() == kStart)
        drawStart();
    else
        drawStop();
}

void TMainForm::drawStart()
{
    // ShakNum falls back to 10 when the setting is missing or not a whole number. Both settings
    // are read at each start, so changes made through 摇号设置 apply to the next draw.
    CurShakNum = StrToIntDef(ServerProxy->RemGetValues(CurDataBase, settingQuery(QStringLiteral("ShakNum")),
                                                       QStringLiteral("StartValue")),
                             10);
    CurShakSpeed = ServerProxy->RemGetValues(CurDataBase, settingQuery(QStringLiteral("ShakSpeed")),
                                             QStringLiteral("StartValue"));
    Timer1->SetInterval(DrawInterval(CurShakSpeed));
    // Cleared so that a stop before the first tick records nothing.
    m_drawTicked = false;
    Timer1->SetEnabled(true);
    BitBtn212->setText(kStop);
    // Finishing, export and print stay off while the draw runs; drawIdle turns them back on.
    BitBtn213->setEnabled(false);
    BitBtn221->setEnabled(false);
    BitBtn222->setEnabled(false);
}

void TMainForm::Timer1Timer()
{
    try {
        Label1->hide();
        Label1->clear();
        // Each tick starts from a fresh copy of the whole waiting list, so nothing carries over
        // between ticks; the batch on display when stopped is the last tick's.
        LoadDataSet(*DM->UserInfo, *DM->UserInfo1);
        Generator->Reseed();
        WorkingCopyRows rows;
        // Numbers are joined one per line; drawStop splits them back with DisplayLines.
        Label1->setText(SelectBatch(rows, CurShakNum, *Generator).join(QLatin1Char('\n')));
        DM->UserInfo->Close();
        Label1->adjustSize();
        // Recentred here because the label's size changed without any resize of Panel20.
        Panel20Resize();
        Label1->show();
        m_drawTicked = true;
    } catch (...) {
        // A tick that fails fails again at every next one, and the error box
        // goes on dispatching ticks: the draw halts before the error is
        // reported, so it is reported once.
        Timer1->SetEnabled(false);
        BitBtn212->setEnabled(false);
        throw;
    }
}

void TMainForm::drawStop()
{
    // The timer stops first so that no tick replaces the display while it is being recorded.
    Timer1->SetEnabled(false);
    if (!m_drawTicked) {
        // Stopped before this draw showed a batch (a double click): what the
        // display holds is not a draw, so nothing is recorded.
        drawIdle();
        return;
    }
    BitBtn212->setEnabled(false);
    Label1->repaint(); // the batch about to be recorded stays on screen while the call blocks

    const QStringList lines = DisplayLines(Label1->text());
    SqlList.clear();
    for (const QString &line : lines) {
        // Each displayed line is taken as a UserID. The update also requires RegSchoolID to match,
        // so a number from another school changes nothing.
        const int userId = StrToInt(line);
        SqlListAppend(QStringLiteral("update UserInfo set CurState='获得派位',UpdateDate=getdate() where UserID=")
                      + QString::number(userId) + QStringLiteral(" and RegSchoolID=") + CurSchoolID);
    }
    // An empty display sends nothing but still reloads the lists.
    const bool batchSent = !SqlList.empty();
    if (batchSent) {
        const bool recorded = AtLinkStep(TLinkStep::Recording, [&] {
            return ServerProxy->RemExeSqlCmd(CurDataBase, kPlacementBatch, VarArrayOf(SqlList), int(SqlList.size()),
                                             RetMsg);
        });
        // On a refused batch the error is shown, and the buttons keep their drawing state with the
        // batch still on display.
        if (!recorded) {
            MessageDlg(RetMsg, TMsgDlgType::mtError);
            return;
        }
    }
    SqlList.clear();
    // After a recorded batch, whatever ends the reload is told with the batch standing.
    AtLinkStep(batchSent ? TLinkStep::ReloadAfterRecording : TLinkStep::MainWindow, [this] { FormShow(); });
    drawIdle();
}

void TMainForm::drawIdle()
{
    BitBtn212->setText(kStart);
    BitBtn212->setEnabled(true);
    BitBtn213->setEnabled(true);
    BitBtn221->setEnabled(true);
    BitBtn222->setEnabled(true);
}

// ---- finishing the draw ------------------------------------------------------------------

void TMainForm::BitBtn213Click()
{
    // The confirmation defaults to OK; any other answer leaves everything unchanged.
    if (MessageBox(QStringLiteral("完成摇号将把'审核通过'状态更改为'未获得派位'状态，您确定吗？"),
                   QStringLiteral("确认"), TMsgDlgType::mtConfirmation, TMsgButtons::OKCancel, mrOk)
        != mrOk)
        return;
    Label1->clear();
    Label1->adjustSize();
    SqlList.clear();
    // One statement marks every still-approved user of the school as not placed, so the count
    // passed is 1.
    SqlListAppend(QStringLiteral("update UserInfo set CurState='未获得派位' where RegSchoolID=") + CurSchoolID
                  + QStringLiteral(" and CurState='审核通过'"));
    const bool finished = AtLinkStep(TLinkStep::FinishDraw, [&] {
        return ServerProxy->RemExeSqlCmd(CurDataBase, kPlacementBatch, VarArrayOf(SqlList), 1, RetMsg);
    });
    if (!finished) {
        MessageDlg(RetMsg, TMsgDlgType::mtError);
        return;
    }
    SqlList.clear();
    // The lists are reloaded before RetMsg is shown, so they already reflect the finish when the
    // message appears.
    FormShow();
    MessageBox(RetMsg, QStringLiteral("提示"), TMsgDlgType::mtInformation);
}

// ---- dialogs on demand ---------------------------------------------------------------------

void TMainForm::BitBtn211Click()
{
    ShowOnDemand(SystemSetForm);
}

void TMainForm::BitBtn223Click()
{
    ShowOnDemand(AboutBox);
}

// ---- export and print ----------------------------------------------------------------------

void TMainForm::BitBtn221Click()
{
    const QString sheetName = QStringLiteral("获得派位名单");
    // The check is on the placed list as shown; the export copies it anew further down.
    if (DM->UserInfo2->RecordCount() == 0) {
        MessageBox(QStringLiteral("当前记录为空，不能导出！"), QStringLiteral("警告"), TMsgDlgType::mtWarning);
        return;
    }
    SaveDialog.FileName = sheetName;
    if (!SaveDialog.Execute(this))
        return;

    Excel::Application excel;
    try {
        // Any failure to start Excel through OLE is reported as Excel missing or badly installed.
        excel = Excel::CreateOleObject(QStringLiteral("Excel.Application"));
    } catch (...) {
        MessageBox(QStringLiteral("本计算机的MS Excel软件没有安装或安装不正确！"), QStringLiteral("错误"),
                   TMsgDlgType::mtError);
        return;
    }
    excel.WorkBooks().Add();
    excel.WorkBooks(1).WorkSheets(1).Name(sheetName);
    // The first sheet is renamed and then found again by that name.
    Excel::Worksheet sheet = excel.Workbooks(1).WorkSheets(sheetName);

    // Widths of the four columns, in Excel's column-width units.
    const double widths[] = {17.25, 19.88, 17.25, 17.25};
    for (int column = 1; column <= 4; ++column)
        sheet.Columns(column).ColumnWidth(widths[column - 1]);
    sheet.Cells(1, 1, QStringLiteral("摇号码"));
    sheet.Cells(1, 2, QStringLiteral("帐号"));
    sheet.Cells(1, 3, QStringLiteral("姓名"));
    sheet.Cells(1, 4, QStringLiteral("派位状态"));
    sheet.Rows(1).HorizontalAlignment(3);

    LoadDataSet(*DM->UserInfo, *DM->UserInfo2);
    QProgressBar *bar = ShowProgressWindow(DM->UserInfo->RecordCount());
    // The progress window is the bar's parent; holding it here destroys it when the loop ends or
    // throws.
    std::unique_ptr<QWidget> progressWindow(bar->parentWidget());
    int lastRow = 1;
    for (DM->UserInfo->First(); !DM->UserInfo->Eof(); DM->UserInfo->Next()) {
        // RecNo is 1-based, so records land from row 2 onwards, below the header.
        const int r = DM->UserInfo->RecNo() + 1;
        // A leading apostrophe makes Excel keep the value as text, so codes such as the ShakNo
        // keep any leading zeros.
        sheet.Cells(r, 1, QStringLiteral("'") + DM->UserInfoShakNo->AsString());
        sheet.Cells(r, 2, QStringLiteral("'") + DM->UserInfoLoginID->AsString());
        sheet.Cells(r, 3, QStringLiteral("'") + DM->UserInfoUserName->AsString());
        sheet.Cells(r, 4, DM->UserInfoCurState->AsString());
        bar->setValue(bar->value() + 1);
        lastRow = r;
    }
    progressWindow.reset();

    const Excel::Range lastCell = sheet.Cells(lastRow, 4);
    const Excel::Range firstCell = sheet.Cells(1, 1);
    // Borders run from A1 to the last written row in column 4; lastRow stays 1 if the copy has no
    // rows.
    excel.ActiveSheet().Range(firstCell, lastCell).Borders().LineStyle(1);
    DM->UserInfo->Close();

    // The save is guarded: Excel is told to quit whether it succeeded or not.
    const auto closeExcel = [&] {
        if (excel) {
            // Alerts are turned off so that Quit does not stop on a prompt; the sheet handle is
            // cleared before the application handle.
            excel.DisplayAlerts(false);
            excel.Quit();
            sheet = {};
            excel = {};
        }
    };
    try {
        excel.ActiveWorkBook().SaveAs(SaveDialog.FileName);
        excel.Visible(false);
    } catch (...) {
        closeExcel();
        // The save's error is passed on only after Excel has been told to quit.
        throw;
    }
    closeExcel();
    MessageBox(QStringLiteral("导出获得派位名单完毕！"), QStringLiteral("提示"), TMsgDlgType::mtInformation);
}

void TMainForm::BitBtn222Click()
{
    if (DM->UserInfo2->RecordCount() == 0) {
        MessageBox(QStringLiteral("当前记录为空，不能打印！"), QStringLiteral("警告"), TMsgDlgType::mtWarning);
        return;
    }
    LoadDataSet(*DM->UserInfo, *DM->UserInfo2);
    // The report's dataset is pointed at the loaded copy before the report is shown.
    DM->RMDBDataSet.setDataSet(DM->UserInfo);
    const QString title =
        ServerProxy->RemGetValues(CurDataBase, settingQuery(QStringLiteral("PrintTitle")), QStringLiteral("StartValue"));
    // The title comes from the user's PrintTitle setting and goes into the report object named
    // Memo1.
    RMReport1.FindObject(QStringLiteral("Memo1"))->Memo = title;
    RMReport1.ShowReport(this);
    // The copy is closed after the report window returns.
    DM->UserInfo->Close();
}
