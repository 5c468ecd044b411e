#include "app/Startup.h"

#include "data/DMUnit.h"
#include "platform/report/RMReport.h"
#include "platform/vcl/Forms.h"
#include "ui/Login.h"
#include "ui/MAIN.h"
#include "ui/Resources.h"

#include <QApplication>
#include <QEvent>
#include <QPageSetupDialog>
#include <QPrintDialog>

namespace {

// The toolkit's print, printer properties and page set-up dialogs caption
// their group boxes, which the skin frames without room for a caption. Each
// such dialog gets, as it is shown, a style sheet of its own that puts the
// caption above the frame. The program's own group boxes have no caption
// and keep the skin's.
class CaptionRoomForToolkitDialogs : public QObject {
public:
    CaptionRoomForToolkitDialogs() { qApp->installEventFilter(this); }
    ~CaptionRoomForToolkitDialogs() override { qApp->removeEventFilter(this); }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Show
            && (qobject_cast<QPrintDialog *>(watched) || qobject_cast<QPageSetupDialog *>(watched)
                || watched->inherits("QPrintPropertiesDialog"))) {
            auto *dialog = static_cast<QWidget *>(watched);
            if (dialog->styleSheet().isEmpty())
                dialog->setStyleSheet(QStringLiteral(
                    "QGroupBox { margin-top: 1.2em; padding-top: 0.4em; }"
                    "QGroupBox::title { subcontrol-origin: margin; left: 6px; padding: 0 2px; }"));
        }
        return false;
    }
};

} // namespace

int RunProgram()
{
    TApplication application;
    Application = &application;
    QApplication::setQuitOnLastWindowClosed(false); // only closing the main window ends the run
    // The toolkit's own dialogs and buttons speak Chinese, as the system's do.
    if (!InstallToolkitTranslation(QStringLiteral("zh_CN")))
        qWarning("Qt's Chinese catalogue (qtbase_zh_CN) is not installed: the standard dialogs stay English");
    InstallCjkFontSubstitutes();
    qApp->setStyleSheet(SkinStyleSheet()); // one skin for every window
    const CaptionRoomForToolkitDialogs captionRoom;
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
