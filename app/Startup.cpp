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
    // The toolkit's own dialogs and buttons speak Chinese, as the system's do.
    if (!InstallToolkitTranslation(QStringLiteral("zh_CN")))
        qWarning("Qt's Chinese catalogue (qtbase_zh_CN) is not installed: the standard dialogs stay English");
    InstallCjkFontSubstitutes();
    // One skin for every window. The toolkit's own dialogs (printing, page
    // set-up) caption their group boxes; the skin's framed group boxes leave
    // room above the frame for a caption, the program's captionless ones
    // keep their designed frames.
    qApp->setStyleSheet(SkinStyleSheet() + QStringLiteral(R"(
QGroupBox { margin-top: 1.2em; padding-top: 0.4em; }
QGroupBox::title { subcontrol-origin: margin; left: 6px; padding: 0 2px; }
QGroupBox[title=""] { margin-top: 0; padding-top: 0; }
)"));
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
