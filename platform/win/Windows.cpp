/*
 * Provides the operating-system layer: each call uses the Windows API under _WIN32 and a Linux or
 * Qt substitute elsewhere. The short-date format is kept in a file-local string on every platform,
 * and RecordedShortDateFormat returns it. Close requests and Tab presses are posted to the event
 * loop and take effect only when it next runs.
 */
#include "platform/win/Windows.h"

#include <QApplication>
#include <QDesktopServices>
#include <QFile>
#include <QKeyEvent>
#include <QMetaObject>
#include <QPointer>
#include <QUrl>
#include <QWidget>
#include <algorithm>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/sysinfo.h>
#endif

namespace win {

namespace {
QString g_shortDate;
}

bool SetLocaleInfoW(unsigned locale, unsigned item, const QString &value)
{
    // The value is recorded before the system call and whatever that call returns.
    if (item == LOCALE_SSHORTDATE)
        g_shortDate = value;
#ifdef _WIN32
    return ::SetLocaleInfoW(locale, item, reinterpret_cast<LPCWSTR>(value.utf16())) != 0;
#else
    Q_UNUSED(locale);
    return true;
#endif
}

QString RecordedShortDateFormat() { return g_shortDate; }

void GlobalMemoryStatus(MEMORYSTATUS &status)
{
#ifdef _WIN32
    ::MEMORYSTATUS ms{};
    ms.dwLength = sizeof ms;
    ::GlobalMemoryStatus(&ms);
    status.dwMemoryLoad = ms.dwMemoryLoad;
    status.dwTotalPhys = static_cast<std::uint32_t>(ms.dwTotalPhys);
#else
    struct sysinfo info {};
    if (sysinfo(&info) != 0) {
        status = {};
        return;
    }
    const unsigned long long unit = info.mem_unit ? info.mem_unit : 1;
    const unsigned long long total = info.totalram * unit;
    // Memory that can be had without swapping, as the kernel estimates it
    // (free memory, reclaimable caches); free memory and buffers without it.
    unsigned long long available = (info.freeram + info.bufferram) * unit;
    QFile meminfo(QStringLiteral("/proc/meminfo"));
    if (meminfo.open(QIODevice::ReadOnly | QIODevice::Text)) {
        for (QByteArray line = meminfo.readLine(); !line.isEmpty(); line = meminfo.readLine()) {
            if (line.startsWith("MemAvailable:")) {
                bool ok = false;
                // A line such as "MemAvailable:   8123456 kB" is trimmed after its 13-character
                // label, and its first word is taken as kilobytes. The loop stops at the first
                // such line; if the number does not parse, the sysinfo estimate stays.
                const unsigned long long kb = line.mid(13).trimmed().split(' ').value(0).toULongLong(&ok);
                if (ok)
                    available = kb * 1024;
                break;
            }
        }
    }
    // The 32-bit call reports at most 4 GB minus one byte.
    status.dwTotalPhys = static_cast<std::uint32_t>(std::min<unsigned long long>(total, 0xFFFFFFFFull));
    // The load is the used share in whole percent, rounded down: 8 GB total with 2 GB available
    // gives 75. Clamping available to total keeps the subtraction from wrapping.
    status.dwMemoryLoad = total == 0 ? 0
        : static_cast<std::uint32_t>((total - std::min(available, total)) * 100 / total);
#endif
}

void ShellExecuteW(QWidget *parent, const QString &file)
{
    Q_UNUSED(parent);
    QDesktopServices::openUrl(QUrl::fromUserInput(file));
}

void PostCloseMessage(QWidget *window)
{
    // The QPointer turns null if the window is destroyed before the queued call runs, so a window
    // that is gone by then is not touched.
    QPointer<QWidget> target(window);
    QMetaObject::invokeMethod(
        qApp, [target] { if (target) target->close(); }, Qt::QueuedConnection);
}

void keybd_event_Tab()
{
    QWidget *focus = QApplication::focusWidget();
    // With no focused widget the call does nothing. Qt's event queue takes ownership of the posted
    // event.
    if (!focus)
        return;
    // Key-down only, as the injected key press of the original platform.
    QCoreApplication::postEvent(focus, new QKeyEvent(QEvent::KeyPress, Qt::Key_Tab, Qt::NoModifier));
}

} // namespace win
