/*
 * Registers the compiled-in resources once and serves the icon and the style sheet from them; each
 * getter registers first, so callers need no setup order.
 */
#include "ui/Resources.h"

#include <QFile>
#include <mutex>

// Resources of a static library are registered by hand, outside any namespace.
static void registerResources() { Q_INIT_RESOURCE(resources); }

void InitUiResources()
{
    static std::once_flag registered;
    std::call_once(registered, registerResources);
}

QIcon MainIcon()
{
    InitUiResources();
    QIcon icon;
    icon.addFile(QStringLiteral(":/icons/mainicon-48.png"), QSize(48, 48));
    icon.addFile(QStringLiteral(":/icons/mainicon-32.png"), QSize(32, 32));
    return icon;
}

QString SkinStyleSheet()
{
    InitUiResources();
    QFile sheet(QStringLiteral(":/qorvane.qss"));
    // An unreadable sheet gives an empty string rather than an error.
    return sheet.open(QIODevice::ReadOnly) ? QString::fromUtf8(sheet.readAll()) : QString();
}
