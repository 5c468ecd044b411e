/*
 * Shows a save dialog, or hands it an answer queued by a test, and remembers the folder of the
 * last file chosen. All dialogs share three function-local statics: the answer queue, the count of
 * Execute calls and the last folder. Execute counts every call, consumes a queued answer before
 * showing anything, and on success sets FileName and records its folder, which StartFolder prefers
 * next time. Reset empties all three.
 */
#include "platform/vcl/Dialogs.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QStandardPaths>
#include <QStringList>

std::deque<std::optional<QString>> &TSaveDialog::answers()
{
    // A std::nullopt entry stands for a cancelled dialog.
    static std::deque<std::optional<QString>> queue;
    return queue;
}

int &TSaveDialog::shown()
{
    static int count = 0;
    return count;
}

QString &TSaveDialog::lastFolder()
{
    static QString folder;
    return folder;
}

QString TSaveDialog::StartFolder()
{
    // A remembered folder that is no longer a directory is skipped.
    if (!lastFolder().isEmpty() && QFileInfo(lastFolder()).isDir())
        return lastFolder();
    const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    if (!documents.isEmpty() && QFileInfo(documents).isDir())
        return documents;
    return QDir::homePath();
}

void TSaveDialog::SetNextAnswer(std::optional<QString> path) { answers().push_back(std::move(path)); }
int TSaveDialog::TimesShown() { return shown(); }
void TSaveDialog::Reset()
{
    answers().clear();
    shown() = 0;
    lastFolder().clear();
}

bool TSaveDialog::Execute(QWidget *parent)
{
    // Counted even when a queued answer means no dialog is shown.
    ++shown();
    std::optional<QString> chosen;
    if (!answers().empty()) {
        chosen = answers().front();
        answers().pop_front();
    } else {
        // "Text|pattern|Text|pattern" becomes Qt's "Text (pattern);;Text (pattern)".
        const QStringList parts = Filter.split(QLatin1Char('|'));
        QStringList filters;
        // An unpaired trailing part is ignored: "Text|*.txt|All|*.*" gives "Text (*.txt)" and "All
        // (*.*)", and a description already ending in its pattern is kept as it is.
        for (int i = 0; i + 1 < parts.size(); i += 2) {
            const QString pattern = QStringLiteral("(%1)").arg(parts[i + 1]);
            filters << (parts[i].endsWith(pattern) ? parts[i] : parts[i] + QLatin1Char(' ') + pattern);
        }
        QFileDialog dialog(parent);
        dialog.setAcceptMode(QFileDialog::AcceptSave);
        dialog.setNameFilters(filters);
        // FilterIndex is 1-based; out of range, the dialog's own first filter stays.
        if (FilterIndex >= 1 && FilterIndex <= filters.size())
            dialog.selectNameFilter(filters[FilterIndex - 1]);
        dialog.setOption(QFileDialog::DontConfirmOverwrite, !OverwritePrompt);
        dialog.setDefaultSuffix(DefaultExt);
        dialog.setDirectory(StartFolder());
        dialog.selectFile(FileName); // a name with a folder of its own opens there
        if (dialog.exec() == QDialog::Accepted && !dialog.selectedFiles().isEmpty())
            chosen = dialog.selectedFiles().first();
    }
    if (!chosen)
        return false;
    FileName = *chosen;
    // Queued answers also set the last folder, so tests affect StartFolder.
    lastFolder() = QFileInfo(FileName).absolutePath();
    return true;
}
