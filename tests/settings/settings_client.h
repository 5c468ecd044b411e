#pragma once
// A client linked to a real qorvane-server as a successful sign-in leaves it,
// without the sign-in dialog: the application object, the data module, the
// main window (not shown) and the remote-method client.

#include "data/DMUnit.h"
#include "data/SMClientUnit.h"
#include "data/untGlobal.h"
#include "platform/vcl/Forms.h"
#include "tests/support/server_process.h"
#include "ui/MAIN.h"

#include <QString>
#include <memory>

struct SettingsClient {
    TApplication application;
    std::unique_ptr<TDM> dm;
    std::unique_ptr<TMainForm> mainForm;

    explicit SettingsClient(const qv::test::ServerProcess &server)
    {
        Application = &application;
        application.Title = QStringLiteral("Qorvane招生摇号系统客户端V1.5");
        dm = std::make_unique<TDM>();
        DM = dm.get();
        mainForm = std::make_unique<TMainForm>(); // the application's main window
        MainForm = mainForm.get();
        RetMsg.clear();
        SqlList.clear();
        DM->SQLConnection.Params().SetValues(QStringLiteral("HostName"), QString::fromStdString(server.host()));
        DM->SQLConnection.Params().SetValues(QStringLiteral("Port"), QString::number(server.port()));
        ConnectServer();
        CurDataBase = QStringLiteral("Tesquor");
        CurUserID = QString::fromStdString(server.scalar("select UserID from UserInfo where LoginID='Admin'"));
    }

    ~SettingsClient()
    {
        mainForm.reset(); // its destruction closes the server link
        MainForm = nullptr;
        dm.reset();
        DM = nullptr;
        Application = nullptr;
    }
};
