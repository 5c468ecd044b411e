/*
 * Builds the about box at fixed places in a 408 by 226 dialog. The product name and version are
 * set once at construction, while the program icon and the two memory figures are refreshed from
 * the system each time the box is shown. The web address label acts as a link: an event filter on
 * it turns a left-button release inside it into LabelUrlClick, which hands the address to the
 * shell.
 */
#include "ui/About.h"

#include "ui/Resources.h"

#include "platform/win/Windows.h"
#include "ui/Supplier.h"

#include <QLocale>
#include <QMouseEvent>
#include <QStyle>
#include <algorithm>
#include <cmath>
#include <mutex>

// Starts null; the main window passes it to ShowOnDemand when the help button is clicked.
TAboutBox *AboutBox = nullptr;

QString PhysMemText(std::uint32_t totalPhys)
{
    // Rounds to the nearest kilobyte rather than truncating: 1536 bytes is 1.5 KB, which rounds to
    // 2.
    const auto kilobytes = static_cast<qlonglong>(std::llround(static_cast<double>(totalPhys) / 1024.0));
    // Thousands grouped by the separator of the regional settings.
    QString digits = QString::number(kilobytes);
    const QString separator = QLocale::system().groupSeparator();
    // Inserts a separator every third digit from the right while at least one digit stays to its
    // left: "2097152" takes one at 4, then at 1, giving "2,097,152" with a comma separator. Three
    // or fewer digits get none. Each insertion is at a lower index than the last, so it never
    // shifts a position still to come.
    for (qsizetype at = digits.size() - 3; at > 0; at -= 3)
        digits.insert(at, separator);
    return digits + QStringLiteral(" KB");
}

QString MemoryLoadText(std::uint32_t memoryLoad)
{
    return QString::number(memoryLoad) + QStringLiteral(" %");
}

namespace {

// A label at a place, sized to its text.
QLabel *label(const QString &text, int left, int top, QWidget *parent)
{
    auto *l = new QLabel(text, parent);
    l->move(left, top);
    // The size fits the text given here; a caller that changes the text later must call adjustSize
    // again, as FormShow does for the memory figures.
    l->adjustSize();
    return l;
}

// A word-wrapping label of a fixed width that grows downwards to its text.
QLabel *wrappingLabel(const QString &text, int left, int top, int width, int minHeight, QWidget *parent)
{
    auto *l = new QLabel(text, parent);
    l->setWordWrap(true);
    l->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    // The height is the larger of minHeight and the height the text needs when wrapped at width,
    // so long supplier text pushes the label downwards instead of being cut off.
    l->setGeometry(left, top, width, std::max(minHeight, l->heightForWidth(width)));
    return l;
}

} // namespace

TAboutBox::TAboutBox()
{
    setObjectName(QStringLiteral("AboutBox"));
    SetCaption(QStringLiteral("关于系统"));
    MakeFixedDialog(408, 226);
    QFont boxFont(QStringLiteral("宋体"));
    boxFont.setPixelSize(12);
    setFont(boxFont);
    QPalette palette = this->palette();
    palette.setColor(QPalette::WindowText, Qt::black);
    setPalette(palette);

    Bevel1 = new QFrame(this);
    Bevel1->setFrameShape(QFrame::HLine);
    Bevel1->setFrameShadow(QFrame::Sunken);
    // The sunken line parts the product lines above from the memory lines below; its 13-pixel
    // margins fit the dialog's width (13 + 382 + 13 = 408).
    Bevel1->setGeometry(13, 158, 382, 2);

    Label1 = label(QStringLiteral("Windows  的可用物理内存："), 25, 171, this);
    Label2 = label(QStringLiteral("使用内存："), 25, 191, this);

    ProductName = new QLabel(this);
    QFont productFont = boxFont;
    productFont.setPixelSize(16);
    ProductName->setFont(productFont);
    ProductName->move(100, 7);
    Version = new QLabel(this);
    Version->setGeometry(100, 36, 65, 15);

    ProgramIcon = new QLabel(this);
    ProgramIcon->move(24, 20);

    LabelHelp = wrappingLabel(QStringLiteral("技术支持：") + QString::fromUtf8(QV_SUPPLIER_NAME), 100, 80, 165,
                              12, this);

    PhysMem = label(QStringLiteral("0"), 186, 171, this);
    FreeRes = label(QStringLiteral("0"), 100, 191, this);

    BitBtn1 = new QPushButton(QStringLiteral("确定"), this);
    BitBtn1->setGeometry(315, 182, 80, 28);
    BitBtn1->setAutoDefault(false);

    LabelWeb = label(QStringLiteral("官方网站："), 100, 105, this);
    LabelUrl = new QLabel(QString::fromUtf8(QV_SUPPLIER_URL), this);
    LabelUrl->setWordWrap(true);
    LabelUrl->setStyleSheet(QStringLiteral("color: rgb(0, 0, 255);"));
    LabelUrl->setCursor(Qt::PointingHandCursor);
    {
        // The link is as wide as its text plus 2, but never wider than 235 pixels (408 less its
        // left of 160, less a 13-pixel margin). A longer address wraps, and the label grows
        // downwards instead.
        const int width = std::min(LabelUrl->fontMetrics().horizontalAdvance(LabelUrl->text()) + 2, 408 - 160 - 13);
        LabelUrl->setGeometry(160, 105, width, std::max(12, LabelUrl->heightForWidth(width)));
    }
    // The label has no click signal of its own, so the dialog watches its mouse events in
    // eventFilter.
    LabelUrl->installEventFilter(this);

    LabelCont = wrappingLabel(QStringLiteral("联系方式：") + QString::fromUtf8(QV_SUPPLIER_CONTACT), 100, 130, 269,
                              12, this);

    BitBtn1->setFocus();
    // OK only closes the box; no result is kept.
    ConnectHandler(BitBtn1, &QPushButton::clicked, this, [this] { close(); });
    // Runs after every widget exists, since it sets the texts of ProductName and Version.
    FormCreate();
}

void TAboutBox::FormCreate()
{
    ProductName->setText(QStringLiteral("Qorvane招生摇号系统客户端"));
    // The name uses the larger 16-pixel font, so the label is resized to its new text.
    ProductName->adjustSize();
    Version->setText(QStringLiteral("版本：V1.5"));
}

void TAboutBox::FormShow()
{
    CentreOnWorkArea();
    // The icon follows the style's large icon size rather than a fixed pixel size.
    const int iconSize = style()->pixelMetric(QStyle::PM_LargeIconSize);
    ProgramIcon->setPixmap(MainIcon().pixmap(iconSize, iconSize));
    ProgramIcon->adjustSize();

    // The figures are read anew at every show, so they describe the moment the box was opened, not
    // the moment it was built.
    win::MEMORYSTATUS status;
    win::GlobalMemoryStatus(status);
    PhysMem->setText(PhysMemText(status.dwTotalPhys));
    PhysMem->adjustSize();
    FreeRes->setText(MemoryLoadText(status.dwMemoryLoad));
    FreeRes->adjustSize();
}

void TAboutBox::LabelUrlClick()
{
    win::ShellExecuteW(this, LabelUrl->text());
}

bool TAboutBox::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == LabelUrl && event->type() == QEvent::MouseButtonRelease) {
        const auto *mouse = static_cast<QMouseEvent *>(event);
        // Acts on a release, not a press, and only when it lands inside the label: pressing on the
        // link and dragging off before releasing opens nothing.
        if (mouse->button() == Qt::LeftButton && LabelUrl->rect().contains(mouse->position().toPoint()))
            Guard([this] { LabelUrlClick(); });
    }
    // The event is always passed on, so the label keeps its own mouse handling.
    return TForm::eventFilter(watched, event);
}
