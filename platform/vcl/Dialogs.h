#pragma once
// The save-file dialog. Tests answer it in place of the person through
// TSaveDialog::SetNextAnswer (a path, or none for a cancelled dialog).

#include <QString>
#include <deque>
#include <optional>

class QWidget;

class TSaveDialog {
public:
    QString Filter;   // "Description|*.ext|Description|*.ext"
    int FilterIndex = 1;
    QString FileName; // preset before showing, the chosen path after
    bool OverwritePrompt = false;
    QString DefaultExt;

    // Shows the dialog; true with FileName set when a file was chosen.
    bool Execute(QWidget *parent = nullptr);

    static void SetNextAnswer(std::optional<QString> path);
    static int TimesShown();
    static void Reset();

private:
    static std::deque<std::optional<QString>> &answers();
    static int &shown();
};
