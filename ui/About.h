#pragma once
// The about box: icon, product name and version, the supplier's lines and two
// figures of the computer's memory.

#include "platform/vcl/Forms.h"

#include <QFrame>
#include <QIcon>
#include <QLabel>
#include <QPushButton>
#include <cstdint>

// The total physical memory in KB, rounded to the nearest whole number, its
// thousands grouped by ",": 2147483648 → "2,097,152 KB".
QString PhysMemText(std::uint32_t totalPhys);
// The memory load: 37 → "37 %".
QString MemoryLoadText(std::uint32_t memoryLoad);


class TAboutBox : public TForm {
    Q_OBJECT
public:
    TAboutBox();

    QFrame *Bevel1;
    QLabel *Label1, *Label2;
    QLabel *ProductName, *Version;
    QLabel *ProgramIcon;
    QLabel *LabelHelp;
    QLabel *PhysMem, *FreeRes;
    QPushButton *BitBtn1; // "确定"
    QLabel *LabelWeb, *LabelUrl;
    QLabel *LabelCont;

    void FormCreate();
    void FormShow() override; // the icon and the memory figures
    void LabelUrlClick();     // opens the web address

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
};

extern TAboutBox *AboutBox;
