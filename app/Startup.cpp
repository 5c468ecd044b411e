#include "app/Startup.h"

#include "data/DMUnit.h"
#include "platform/report/RMReport.h"
#include "platform/vcl/Forms.h"
#include "ui/Login.h"
#include "ui/MAIN.h"
#include "ui/Resources.h"

#include <QApplication>

int RunProgram()
{
    TApplication application;
    Application = &application;
    QApplication::setQuitOnLastWindowClosed(false); // only closing the main window ends the run
    InstallCjkFontSubstitutes();
    qApp->setStyleSheet(SkinStyleSheet()); // one skin for every window
    Application->Title = QStringLiteral("Qorvane招生摇号系统客户端V1.5");
    QApplication::setWindowIcon(MainIcon());

    auto dm = std::make_unique<TDM>();
    DM = dm.get();
    auto mainForm = std::make_unique<TMainForm>();
    MainForm = mainForm.get();
    auto loginForm = std::make_unique<TLoginForm>();
    LoginForm = loginForm.get();

    MainForm->hide();
    Application->ShowMainForm = false;
    LoginForm->ShowModal();
    const int result = Application->Run();

    // Destroyed in the reverse order of creation: the main window's
    // destruction closes the server link while the data module still exists.
    loginForm.reset();
    LoginForm = nullptr;
    mainForm.reset();
    MainForm = nullptr;
    dm.reset();
    DM = nullptr;
    Application = nullptr;
    return result;
}
