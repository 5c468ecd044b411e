#pragma once
// A client linked to a real qorvane-server as a successful sign-in leaves it,
// without the sign-in dialog: the application object, the data module, the
// main window (shown, so both lists are loaded, unless asked otherwise) and
// the remote-method client of the demo manager.

#include "data/DMUnit.h"
#include "data/SMClientUnit.h"
#include "data/untGlobal.h"
#include "platform/vcl/Forms.h"
#include "tests/support/server_process.h"
#include "ui/MAIN.h"

#include <QString>
#include <QStringList>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <sys/syscall.h>
#include <sys/types.h>

struct SignedInClient {
    TApplication application;
    std::unique_ptr<TDM> dm;
    std::unique_ptr<TMainForm> form;

    explicit SignedInClient(const qv::test::ServerProcess &server, bool showMainWindow = true)
    {
        MessageBoxes::Reset();
        MessageBoxes::SetDefaultAnswer(mrOk); // an unexpected box must not block the test
        Application = &application;
        application.Title = QStringLiteral("Qorvane招生摇号系统客户端V1.5");
        dm = std::make_unique<TDM>();
        DM = dm.get();
        form = std::make_unique<TMainForm>();
        MainForm = form.get();
        RetMsg.clear();
        SqlList.clear();
        DM->SQLConnection.Params().SetValues(QStringLiteral("HostName"), QString::fromStdString(server.host()));
        DM->SQLConnection.Params().SetValues(QStringLiteral("Port"), QString::number(server.port()));
        ConnectServer();
        CurDataBase = QStringLiteral("Tesquor");
        CurUserID = QString::fromStdString(server.scalar("select UserID from UserInfo where LoginID='Admin'"));
        CurSchoolID = QString::fromStdString(server.scalar("select SchoolID from SchoolInfo where ManUserID=" + CurUserID.toStdString()));
        CurSchoolName = QString::fromStdString(server.scalar("select SchoolName from SchoolInfo where ManUserID=" + CurUserID.toStdString()));
        application.ShowMainForm = true;
        if (showMainWindow)
            form->show(); // the show handler loads both lists
    }

    ~SignedInClient()
    {
        form->hide();
        form.reset(); // its destruction closes the server link
        MainForm = nullptr;
        dm.reset();
        DM = nullptr;
        Application = nullptr;
        MessageBoxes::Reset();
    }
};

// What the draw left: the IDs placed in the database, and those on screen.
inline std::set<int> placedIds(const qv::test::ServerProcess &server, int school = 1)
{
    std::set<int> ids;
    for (const auto &row : server.query("select UserID from UserInfo where CurState='获得派位' and RegSchoolID="
                                        + std::to_string(school)))
        ids.insert(std::stoi(*row[0]));
    return ids;
}

inline std::set<int> shownIds(const TMainForm &form)
{
    std::set<int> ids;
    for (const QString &line : DisplayLines(form.Label1->text()))
        ids.insert(line.toInt());
    return ids;
}

// The draw's controls as they are, for the message of a failed check: the
// caption of the start/stop button, the buttons enabled, the timer and what
// the number display holds.
inline QString drawState(const TMainForm &form)
{
    const std::pair<const char *, const QPushButton *> buttons[] = {
        {"BitBtn211", form.BitBtn211}, {"BitBtn212", form.BitBtn212}, {"BitBtn213", form.BitBtn213},
        {"BitBtn221", form.BitBtn221}, {"BitBtn222", form.BitBtn222}, {"BitBtn223", form.BitBtn223}};
    QStringList enabled;
    for (const auto &[name, button] : buttons)
        if (button->isEnabled())
            enabled << QString::fromLatin1(name);
    return QStringLiteral("caption \"%1\"; enabled: %2; timer %3; display %4 \"%5\"")
        .arg(form.BitBtn212->text(), enabled.isEmpty() ? QStringLiteral("none") : enabled.join(QLatin1Char(' ')),
             form.Timer1->Enabled() ? QStringLiteral("running every %1 ms").arg(form.Timer1->Interval())
                                    : QStringLiteral("stopped"),
             form.Label1->isVisible() ? QStringLiteral("shown") : QStringLiteral("hidden"),
             DisplayLines(form.Label1->text()).join(QLatin1Char(' ')));
}

// Whether the thread (of this process) waits in recvfrom: a remote call
// waiting for its answer.
inline bool waitsForAnAnswer(pid_t thread)
{
    std::ifstream syscall("/proc/self/task/" + std::to_string(thread) + "/syscall");
    long number = -1;
    return syscall >> number && number == SYS_recvfrom;
}
