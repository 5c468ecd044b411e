#pragma once
// The application object, forms, message boxes and the default exception
// handler: the parts of the GUI platform the program relies on.
//
// Event handlers never let an exception unwind through Qt: every handler and
// timer tick runs inside Guard(), which hands an escaping error to the
// application's default exception handler.

#include "platform/vcl/SysUtils.h"

#include <QString>
#include <QColor>
#include <QWidget>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QEventLoop;
class QTimer;

enum TModalResult { mrNone = 0, mrOk = 1, mrCancel = 2 };

enum class TMsgDlgType { mtWarning, mtError, mtInformation, mtConfirmation };
enum class TMsgButtons { OK, OKCancel };

class TApplication {
public:
    QString Title;
    bool ShowMainForm = true;
    bool UpdateFormatSettings = true; // renewal of the formats from the system's settings
    QWidget *MainForm = nullptr; // the first form created

    // Default exception handler: the message in an error box captioned with
    // the title, a full stop added when the last character's code is above '.'.
    void HandleException(const std::exception &e);
    static QString ExceptionText(const QString &message);

    // Ends the application: every running event loop stops, and a message
    // loop not yet started will not start.
    void Terminate();
    bool Terminated() const { return m_terminated; }
    int Run(); // the message loop

private:
    bool m_terminated = false;
};

extern TApplication *Application;

// Loads the toolkit's own catalogue for a language (such as "zh_CN") from
// the toolkit's translations folder, so that its standard dialogs (files,
// printing, page set-up) and standard buttons speak that language. False
// when the catalogue is not installed; the toolkit then stays English.
bool InstallToolkitTranslation(const QString &language);

// Runs an event handler; an escaping error goes to the default handler.
void Guard(const std::function<void()> &handler);

// Connects a signal to an event handler that runs through Guard(): the one
// way the program attaches its handlers.
template <typename Sender, typename Signal>
QMetaObject::Connection ConnectHandler(Sender *sender, Signal signal, QObject *context,
                                       std::function<void()> handler)
{
    return QObject::connect(sender, signal, context, [handler = std::move(handler)] { Guard(handler); });
}

// Key codes as the key-down handlers see them.
constexpr int VK_TAB = 9;
constexpr int VK_RETURN = 13; // either Enter key

// Calls the handler with the key code of every key pressed in the control,
// through Guard(); the control still gets the key.
void ConnectKeyDown(QWidget *control, std::function<void(int key)> handler);

// A form: a top-level window with create/show/close-query/destroy handlers
// and a modal wait that goes on dispatching timers and other events.
// Its push buttons answer Enter when focused, and take no click that the
// person made while they were disabled, even when the window system delivers
// it only after they were enabled again (the GUI thread was busy). The time of
// a click is the window system's stamp on the event; events made by the
// program (stamp 0) are always delivered.
class TForm : public QWidget {
    Q_OBJECT
public:
    explicit TForm(QWidget *parent = nullptr);
    ~TForm() override;

    int ShowModal();
    int ModalResult() const { return m_modalResult; }
    void SetModalResult(int result);
    bool IsModal() const { return m_modalLoop != nullptr; }

    QString Caption() const { return windowTitle(); }
    void SetCaption(const QString &caption) { setWindowTitle(caption); }

    // Centres the window on the screen's work area (width and height only).
    void CentreOnWorkArea();
    // Fixed client size, not resizable, no minimise/maximise controls.
    void MakeFixedDialog(int clientWidth, int clientHeight);

protected:
    virtual void FormShow() {}
    virtual void FormCloseQuery(bool &canClose) { canClose = true; }

    void showEvent(QShowEvent *event) override;
    void closeEvent(QCloseEvent *event) override;

private:
    QEventLoop *m_modalLoop = nullptr;
    int m_modalResult = mrNone;
    QObject *m_buttonKeys = nullptr; // Enter on a focused push button clicks it; no click while disabled
};

// Message boxes. Tests answer them in place of the person through
// MessageBoxes::SetNextAnswer; every box shown is recorded in History.
// A close request for a form that was waiting when a box opens (made while
// the program was busy) is held while the box is open and made again after
// it, instead of being dropped for the blocked window.
struct ShownMessageBox {
    QString text;
    QString caption;
    TMsgDlgType type;
    TMsgButtons buttons;
};

class MessageBoxes {
public:
    static void SetNextAnswer(int modalResult);
    // The answer to every box for which no next answer is queued; none: the
    // box is shown to the person.
    static void SetDefaultAnswer(std::optional<int> modalResult);
    static std::vector<ShownMessageBox> &History();
    static void Reset();
    static int Show(const QString &text, const QString &caption, TMsgDlgType type,
                    TMsgButtons buttons, int defaultButton = mrOk,
                    const QString &okText = QStringLiteral("确定"));

private:
    static std::deque<int> &answers();
    static std::optional<int> &defaultAnswer();
};

// A box with the given caption, kind and buttons; returns mrOk or mrCancel.
int MessageBox(const QString &text, const QString &caption, TMsgDlgType type,
               TMsgButtons buttons = TMsgButtons::OK, int defaultButton = mrOk);
// The platform's standard message dialog: caption after the kind ("Error").
int MessageDlg(const QString &text, TMsgDlgType type);

// The application's cursor: the hourglass while the GUI thread is busy.
enum class TCursor { crDefault, crHourGlass };
void SetScreenCursor(TCursor cursor);

// Shows the hourglass for as long as it lives.
class THourGlass {
public:
    THourGlass() { SetScreenCursor(TCursor::crHourGlass); }
    ~THourGlass() { SetScreenCursor(TCursor::crDefault); }
    THourGlass(const THourGlass &) = delete;
    THourGlass &operator=(const THourGlass &) = delete;
};

// Fills a control's background with a colour (a group box, a panel).
void SetBackgroundColour(QWidget *control, const QColor &colour);

// A dialog made on demand: created into its global, shown modally (the
// result is not used), the global set to none, then the dialog freed.
template <typename Dialog>
void ShowOnDemand(Dialog *&global)
{
    global = new Dialog();
    std::unique_ptr<Dialog> dialog(global);
    global->ShowModal();
    global = nullptr;
}

// A timer whose ticks run through Guard(); precise, so 1 ms means 1 ms.
class TTimer : public QObject {
    Q_OBJECT
public:
    explicit TTimer(QObject *parent = nullptr);
    bool Enabled() const;
    void SetEnabled(bool enabled);
    int Interval() const;
    void SetInterval(int ms);
    std::function<void()> OnTimer;

private:
    QTimer *m_timer;
};
