/*
 * Holds the process-wide link state and helpers that several windows share. ServerProxy owns the
 * remote-method client. Its arrow operator raises a readable error when no client is held, so a
 * call made before connecting or after disconnecting fails with that message instead of
 * dereferencing null. reset and release move ownership in and out. The Cur strings, RetMsg and
 * SqlList are plain globals that callers set and read. The progress window and the cipher helpers
 * stand alone.
 */
#include "data/untGlobal.h"

#include "data/SMClientUnit.h"
#include "platform/vcl/ComCtrls.h"
#include "platform/vcl/SysUtils.h"

#include <QApplication>
#include <QProgressBar>
#include <QScreen>
#include <QWidget>

TServerProxy ServerProxy;

TServerProxy::TServerProxy() = default;
TServerProxy::~TServerProxy() = default;

TServerMethods1Client *TServerProxy::operator->() const
{
    // The message asks for a restart, since only a restart sets up a client again.
    if (!m_client)
        throw EInvalidOperation(QStringLiteral("没有连接服务器，无法执行这项操作。请重新启动本程序并登录"));
    return m_client.get();
}

void TServerProxy::reset(std::unique_ptr<TServerMethods1Client> client) { m_client = std::move(client); }

// Leaves the proxy empty, so operator-> raises until the next reset.
std::unique_ptr<TServerMethods1Client> TServerProxy::release() { return std::move(m_client); }
QString CurDataBase;
QString CurSchoolID;
QString CurSchoolName;
QString CurUserID;
QString RetMsg;
TSqlValueList SqlList;

QString IfThenText(bool condition, const QVariant &whenTrue, const QVariant &whenFalse)
{
    // Uses QVariant::toString, so an integer 5 gives "5".
    return (condition ? whenTrue : whenFalse).toString();
}

void SqlListAppend(const QString &text)
{
    // Grows the list by one, then fills the new last slot.
    SqlList.resize(SqlList.size() + 1);
    SqlList.back() = text;
}

QProgressBar *ShowProgressWindow(int steps)
{
    // With no parent the window is top-level. With delete-on-close off, closing only hides it, and
    // the caller still deletes it.
    auto *window = new QWidget(nullptr, Qt::FramelessWindowHint | Qt::Tool);
    window->setAttribute(Qt::WA_DeleteOnClose, false);
    window->setFixedSize(250, 20);
    window->setAutoFillBackground(true);
    QPalette palette = window->palette();
    palette.setColor(QPalette::Window, QColor(224, 237, 255));
    window->setPalette(palette);

    auto *bar = new TProgressBar(window);
    bar->setGeometry(0, 0, 250, 20);
    bar->setRange(0, steps);
    bar->setValue(0);
    bar->setTextVisible(false);
    bar->setStyleSheet(QStringLiteral("QProgressBar { border: none; background: rgb(224,237,255); }"
                                      "QProgressBar::chunk { background: rgb(51,102,204); }"));

    // primaryScreen can be null. In that case no move is made and the window shows wherever the
    // system puts it.
    if (const QScreen *screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->geometry();
        // Centres the window: on a 1920 x 1080 screen at the origin, it goes to (835, 530).
        window->move(area.x() + (area.width() - 250) / 2, area.y() + (area.height() - 20) / 2);
    }
    window->show();
    // The caller loops without returning to the event loop: the bar paints
    // itself as it advances (see TProgressBar), starting with the empty bar.
    bar->PaintNow();
    return bar;
}

QString DesCipherText(const QString &text, const QString &key)
{
    // Converts to UTF-16 for the cipher and back. Nothing else is done to the text or the key.
    const std::u16string result = qv::des::DesCipherText(text.toStdU16String(), key.toStdU16String());
    return QString::fromStdU16String(result);
}

QString DesCipherHex(const QString &text, const QString &key)
{
    const std::u16string result = qv::des::DesCipherHex(text.toStdU16String(), key.toStdU16String());
    return QString::fromStdU16String(result);
}
