#pragma once
// The save-file dialog. Tests answer it in place of the person through
// TSaveDialog::SetNextAnswer (a path, or none for a cancelled dialog).
//
// The dialog opens in the folder of the last file chosen in a save dialog
// during this run, else in the user's documents folder (the home folder
// when there is none); a preset FileName with a folder of its own opens
// there.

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
    static void Reset(); // also forgets the last folder chosen

    // The folder the next dialog opens in (when FileName names none).
    static QString StartFolder();

private:
    static std::deque<std::optional<QString>> &answers();
    static int &shown();
    static QString &lastFolder();
};
