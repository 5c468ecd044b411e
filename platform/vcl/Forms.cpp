#include "platform/vcl/Forms.h"

#include <QApplication>
#include <QCloseEvent>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QHash>
#include <QKeyEvent>
#include <QLibraryInfo>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QTranslator>
#include <algorithm>
#include <limits>

TApplication *Application = nullptr;

// ---- TApplication ------------------------------------------------------------

QString TApplication::ExceptionText(const QString &message)
{
    if (!message.isEmpty() && message.back().unicode() > u'.')
        return message + QLatin1Char('.');
    return message;
}

void TApplication::HandleException(const std::exception &e)
{
    MessageBox(ExceptionText(ExceptionMessage(e)), Title, TMsgDlgType::mtError);
}

void TApplication::Terminate()
{
    m_terminated = true;
    QCoreApplication::exit(0);
}

int TApplication::Run()
{
    if (m_terminated) {
        // An end requested inside a modal wait leaves Qt's quit pending; one
        // loop that ends at once consumes it, so nothing later returns early.
        QMetaObject::invokeMethod(qApp, [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
        QApplication::exec();
        return 0;
    }
    if (ShowMainForm && MainForm)
        MainForm->show();
    return QApplication::exec();
}

bool InstallToolkitTranslation(const QString &language)
{
    // One catalogue per application, replaced when another language is asked for.
    static QPointer<QTranslator> installed;
    const QString name = QStringLiteral("qtbase_") + language;
    if (installed && installed->objectName() == name)
        return true;
    auto translator = std::make_unique<QTranslator>(qApp);
    if (!translator->load(name, QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        return false;
    translator->setObjectName(name);
    delete installed; // a deleted translator is removed from the application
    QCoreApplication::installTranslator(translator.get());
    installed = translator.release();
    return true;
}

void Guard(const std::function<void()> &handler)
{
    try {
        handler();
    } catch (const std::exception &e) {
        if (Application)
            Application->HandleException(e);
        else
            qWarning("%s", e.what());
    }
}

// ---- key-down handlers ---------------------------------------------------------

namespace {

class KeyDownFilter : public QObject {
public:
    KeyDownFilter(QWidget *control, std::function<void(int)> handler)
        : QObject(control), m_handler(std::move(handler))
    {
        control->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::KeyPress) {
            const auto *key = static_cast<QKeyEvent *>(event);
            const int code = key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter ? VK_RETURN
                : key->key() == Qt::Key_Tab                                          ? VK_TAB
                                                                                     : key->key();
            Guard([&] { m_handler(code); });
        }
        return false;
    }

private:
    std::function<void(int)> m_handler;
};

// The input clock: the window system stamps every input event with the time
// at which the person acted, in milliseconds of its own clock. An event that
// was handled at once ties that clock to ours, so the window system's time of
// any later moment can be told.
class InputClock {
public:
    void Seen(quint64 timestamp)
    {
        if (timestamp == 0) // made by the program itself: no time of its own
            return;
        m_stamp = timestamp;
        m_since.start();
    }
    std::optional<quint64> Now() const
    {
        if (!m_since.isValid())
            return std::nullopt;
        return m_stamp + quint64(m_since.elapsed());
    }

private:
    quint64 m_stamp = 0;
    QElapsedTimer m_since;
};

InputClock &inputClock()
{
    static InputClock clock;
    return clock;
}

// The push buttons of a form, as Windows users expect them:
// - Enter on a focused push button clicks it; a Qt push button outside a
//   QDialog answers only Space unless it is auto-default.
// - A disabled button takes no input. A click made while the program was busy
//   (a remote call blocks the GUI thread) reaches the button only when the
//   call is over; if the button was disabled when the person clicked, the
//   click is dropped even though the button is enabled again by then.
class ButtonInputFilter : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        auto *button = qobject_cast<QPushButton *>(watched);
        if (!button)
            return false;
        switch (event->type()) {
        case QEvent::KeyPress: {
            const auto *key = static_cast<QKeyEvent *>(event);
            inputClock().Seen(key->timestamp());
            if ((key->key() != Qt::Key_Return && key->key() != Qt::Key_Enter) || button->autoDefault()
                || button->isDefault())
                return false;
            button->click();
            return true;
        }
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease:
        case QEvent::MouseButtonDblClick: {
            const quint64 stamp = static_cast<QInputEvent *>(event)->timestamp();
            const auto found = m_disabled.constFind(button);
            if (stamp != 0 && found != m_disabled.cend() && stamp >= found->from && stamp <= found->to)
                return true; // clicked while disabled
            inputClock().Seen(stamp);
            return false;
        }
        case QEvent::EnabledChange: {
            const std::optional<quint64> now = inputClock().Now();
            if (!now)
                break;
            if (!button->isEnabled())
                m_disabled[button] = {*now, std::numeric_limits<quint64>::max()};
            else if (m_disabled.contains(button))
                m_disabled[button].to = *now;
            break;
        }
        default:
            break;
        }
        return false;
    }

private:
    struct Span {
        quint64 from, to; // the window system's time
    };
    QHash<QObject *, Span> m_disabled; // each button's last disabled span
};

} // namespace

void ConnectKeyDown(QWidget *control, std::function<void(int key)> handler)
{
    new KeyDownFilter(control, std::move(handler));
}

// ---- close requests held while a message box opens ----------------------------

namespace {

// While the program is busy (a remote call blocks the GUI thread) the
// person's input waits in the window system's queue. A message box that
// opens next blocks every other window, and the toolkit drops input and
// close requests for a blocked window once the box's loop reaches them: a
// close request would be lost. So before a box opens, what is waiting is
// taken: input goes nowhere, as the box would have it, and close requests
// are held, to be made again once the box is answered.
struct HeldCloses {
    bool holding = false;
    std::vector<QPointer<TForm>> windows;
};

HeldCloses &heldCloses()
{
    static HeldCloses held;
    return held;
}

// Drops input events while installed.
class DropInput : public QObject {
protected:
    bool eventFilter(QObject *, QEvent *event) override { return event->isInputEvent(); }
};

// Takes what waits in the queue; returns the windows whose close was requested.
std::vector<QPointer<TForm>> takeWaitingCloses()
{
    HeldCloses &held = heldCloses();
    if (held.holding) // a box opened while the queue is being taken
        return {};
    held.holding = true;
    DropInput dropInput;
    qApp->installEventFilter(&dropInput);
    // The window system's close request counts as input to the toolkit, so
    // input is not excluded here but dropped by the filter.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    qApp->removeEventFilter(&dropInput);
    held.holding = false;
    return std::exchange(held.windows, {});
}

// Makes the held close requests again, each handled by the event loop later.
void repeatCloses(const std::vector<QPointer<TForm>> &windows)
{
    for (const QPointer<TForm> &window : windows)
        if (window)
            QMetaObject::invokeMethod(
                window, [window] { if (window) window->close(); }, Qt::QueuedConnection);
}

} // namespace

// ---- TForm -------------------------------------------------------------------

TForm::TForm(QWidget *parent) : QWidget(parent, Qt::Window)
{
    if (Application && !Application->MainForm)
        Application->MainForm = this;
}

TForm::~TForm()
{
    if (Application && Application->MainForm == this)
        Application->MainForm = nullptr;
}

int TForm::ShowModal()
{
    m_modalResult = mrNone;
    setWindowModality(Qt::ApplicationModal);
    QEventLoop loop;
    m_modalLoop = &loop;
    show();
    if (isVisible())
        loop.exec(QEventLoop::DialogExec);
    m_modalLoop = nullptr;
    hide();
    setWindowModality(Qt::NonModal);
    if (m_modalResult == mrNone)
        m_modalResult = mrCancel;
    return m_modalResult;
}

void TForm::SetModalResult(int result)
{
    m_modalResult = result;
    if (result != mrNone && m_modalLoop)
        close();
}

void TForm::CentreOnWorkArea()
{
    const QScreen *screen = QGuiApplication::primaryScreen();
    if (!screen)
        return;
    const QRect area = screen->availableGeometry();
    const QRect outer = frameGeometry();
    move((area.width() - outer.width()) / 2, (area.height() - outer.height()) / 2);
}

void TForm::MakeFixedDialog(int clientWidth, int clientHeight)
{
    setFixedSize(clientWidth, clientHeight);
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint
                   | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
}

void TForm::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    if (!m_buttonKeys)
        m_buttonKeys = new ButtonInputFilter(this);
    for (QPushButton *button : findChildren<QPushButton *>())
        button->installEventFilter(m_buttonKeys); // once per button, however often it is shown
    if (!event->spontaneous())
        Guard([this] { FormShow(); });
}

void TForm::closeEvent(QCloseEvent *event)
{
    HeldCloses &held = heldCloses();
    if (held.holding) {
        event->ignore();
        if (std::find(held.windows.begin(), held.windows.end(), this) == held.windows.end())
            held.windows.emplace_back(this);
        return;
    }
    bool canClose = true;
    Guard([&] { FormCloseQuery(canClose); });
    if (!canClose) {
        event->ignore();
        return;
    }
    event->accept();
    if (m_modalLoop) {
        if (m_modalResult == mrNone)
            m_modalResult = mrCancel;
        m_modalLoop->exit(m_modalResult);
    } else if (Application && Application->MainForm == this) {
        // Closing the application's main window ends the application.
        Application->Terminate();
    }
}

// ---- message boxes -------------------------------------------------------------

std::deque<int> &MessageBoxes::answers()
{
    static std::deque<int> queue;
    return queue;
}

std::optional<int> &MessageBoxes::defaultAnswer()
{
    static std::optional<int> answer;
    return answer;
}

void MessageBoxes::SetNextAnswer(int modalResult) { answers().push_back(modalResult); }
void MessageBoxes::SetDefaultAnswer(std::optional<int> modalResult) { defaultAnswer() = modalResult; }

std::vector<ShownMessageBox> &MessageBoxes::History()
{
    static std::vector<ShownMessageBox> history;
    return history;
}

void MessageBoxes::Reset()
{
    answers().clear();
    defaultAnswer().reset();
    History().clear();
}

int MessageBoxes::Show(const QString &text, const QString &caption, TMsgDlgType type,
                       TMsgButtons buttons, int defaultButton, const QString &okText)
{
    // The most recent boxes only: a long run must not keep every box it showed.
    if (History().size() >= 1000)
        History().erase(History().begin());
    History().push_back({text, caption, type, buttons});
    if (!answers().empty()) {
        const int answer = answers().front();
        answers().pop_front();
        return answer;
    }
    if (defaultAnswer())
        return *defaultAnswer();
    QMessageBox box;
    box.setWindowTitle(caption);
    box.setText(text);
    switch (type) {
    case TMsgDlgType::mtWarning: box.setIcon(QMessageBox::Warning); break;
    case TMsgDlgType::mtError: box.setIcon(QMessageBox::Critical); break;
    case TMsgDlgType::mtInformation: box.setIcon(QMessageBox::Information); break;
    case TMsgDlgType::mtConfirmation: box.setIcon(QMessageBox::Question); break;
    }
    QPushButton *ok = box.addButton(okText, QMessageBox::AcceptRole);
    QPushButton *cancel = nullptr;
    if (buttons == TMsgButtons::OKCancel)
        cancel = box.addButton(QStringLiteral("取消"), QMessageBox::RejectRole);
    box.setDefaultButton(defaultButton == mrCancel && cancel ? cancel : ok);
    if (cancel)
        box.setEscapeButton(cancel);
    const std::vector<QPointer<TForm>> held = takeWaitingCloses();
    box.exec();
    repeatCloses(held);
    return box.clickedButton() == ok ? mrOk : mrCancel;
}

int MessageBox(const QString &text, const QString &caption, TMsgDlgType type, TMsgButtons buttons,
               int defaultButton)
{
    return MessageBoxes::Show(text, caption, type, buttons, defaultButton);
}

int MessageDlg(const QString &text, TMsgDlgType type)
{
    QString caption;
    switch (type) {
    case TMsgDlgType::mtWarning: caption = QStringLiteral("Warning"); break;
    case TMsgDlgType::mtError: caption = QStringLiteral("Error"); break;
    case TMsgDlgType::mtInformation: caption = QStringLiteral("Information"); break;
    case TMsgDlgType::mtConfirmation: caption = QStringLiteral("Confirm"); break;
    }
    // The standard dialog has a plain "OK" button.
    return MessageBoxes::Show(text, caption, type, TMsgButtons::OK, mrOk, QStringLiteral("OK"));
}

void SetBackgroundColour(QWidget *control, const QColor &colour)
{
    // A rule of the control's own, so that the application's skin cannot tint it.
    control->setAttribute(Qt::WA_StyledBackground, true);
    control->setStyleSheet(QStringLiteral("%1 { background-color: %2; }")
                               .arg(QString::fromLatin1(control->metaObject()->className()), colour.name()));
}

void SetScreenCursor(TCursor cursor)
{
    if (cursor == TCursor::crHourGlass) {
        if (!QApplication::overrideCursor())
            QApplication::setOverrideCursor(Qt::WaitCursor);
    } else {
        while (QApplication::overrideCursor())
            QApplication::restoreOverrideCursor();
    }
}

// ---- TTimer ------------------------------------------------------------------

TTimer::TTimer(QObject *parent) : QObject(parent), m_timer(new QTimer(this))
{
    m_timer->setTimerType(Qt::PreciseTimer);
    m_timer->setInterval(1000);
    connect(m_timer, &QTimer::timeout, this, [this] {
        if (OnTimer)
            Guard(OnTimer);
    });
}

bool TTimer::Enabled() const { return m_timer->isActive(); }
void TTimer::SetEnabled(bool enabled) { enabled ? m_timer->start() : m_timer->stop(); }
int TTimer::Interval() const { return m_timer->interval(); }
void TTimer::SetInterval(int ms) { m_timer->setInterval(ms); }
