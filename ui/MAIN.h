#pragma once
// The main window: the waiting and placed lists side by side, the draw
// display and the buttons between them.

#include "platform/db/DBGrids.h"
#include "platform/report/RMReport.h"
#include "platform/vcl/Dialogs.h"
#include "platform/vcl/Forms.h"
#include "ui/Selection.h"

#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <array>
#include <memory>

extern QString AppPath;      // the program's directory, without a trailing separator
extern int CurShakNum;       // batch size read at the start of a draw
extern QString CurShakSpeed; // speed word read at the start of a draw

// The window's layout arithmetic; every division truncates toward zero.
namespace MainLayout {
struct Columns {
    int side;   // width of the left and the right column
    int middle; // the rest of the client width
};
Columns ColumnWidths(int clientWidth);
QPoint CentredLabel(QSize panel, QSize label);
std::array<int, 3> ButtonLefts(int barWidth, int firstWidth, int secondWidth);
} // namespace MainLayout

// The working copy of the draw (DM->UserInfo), seen as rows to draw from.
class WorkingCopyRows : public DrawRows {
public:
    int Count() const override;
    QString NumberAt(int position) override;
    void Remove(int position) override;
};

// The timer interval for a speed word, compared exactly.
int DrawInterval(const QString &speedWord);
// The lines of the number display: separated by any character up to U+0020.
QStringList DisplayLines(const QString &text);

class TMainForm : public TForm {
    Q_OBJECT
public:
    TMainForm();
    ~TMainForm() override;

    QFrame *Panel1, *Panel2, *Panel3;
    QLabel *Panel11, *Panel12, *Panel31, *Panel32;
    QWidget *Panel20;
    QFrame *Panel21, *Panel22;
    QLabel *Label1;
    QPushButton *BitBtn211, *BitBtn212, *BitBtn213, *BitBtn221, *BitBtn222, *BitBtn223;
    TDBGridEh *DBGridEh1, *DBGridEh2;
    TTimer *Timer1;
    TSaveDialog SaveDialog;
    TRMReport RMReport1;

    // The draw's generator; replaceable so that a draw can be replayed.
    std::unique_ptr<DrawGenerator> Generator = std::make_unique<ClockSeededGenerator>();

    void FormCreate();
    void FormShow() override; // reload of both lists
    void FormResize();
    void Panel20Resize();
    void Panel21Resize();
    void Panel22Resize();
    void FormDestroy();
    void FormCloseQuery(bool &canClose) override;

    void BitBtn211Click(); // draw settings
    void BitBtn212Click(); // start / stop the draw
    void BitBtn213Click(); // finish the draw
    void BitBtn221Click(); // export the placed list
    void BitBtn222Click(); // print the placed list
    void BitBtn223Click(); // about box
    void Timer1Timer();    // one tick of the draw

protected:
    void resizeEvent(QResizeEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void buildLayout();
    void loadList(TClientDataSet &list, const QString &state, QLabel *countPanel);
    void drawStart();
    void drawStop();
    void drawIdle(); // caption "开始摇号", the four draw-related buttons enabled

    bool m_drawTicked = false; // the running draw has shown at least one batch
};

extern TMainForm *MainForm;
