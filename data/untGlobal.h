#pragma once
// Process-wide state of the signed-in manager and of the server link, and
// small routines that several windows share.

#include "protocol/des.h"

#include <QString>
#include <QVariant>
#include <vector>

#include <memory>

class TServerMethods1Client;
class QProgressBar;

// The remote-method client of the server link, or none. It owns the client;
// using it while there is none raises EInvalidOperation.
class TServerProxy {
public:
    TServerProxy();
    ~TServerProxy();
    TServerMethods1Client *operator->() const;
    TServerMethods1Client *get() const { return m_client.get(); }
    explicit operator bool() const { return m_client != nullptr; }
    bool operator==(std::nullptr_t) const { return m_client == nullptr; }
    // Holds the given client, freeing the one held before.
    void reset(std::unique_ptr<TServerMethods1Client> client = nullptr);
    std::unique_ptr<TServerMethods1Client> release();

private:
    std::unique_ptr<TServerMethods1Client> m_client;
};

// A growable sequence of variants: the batch for the next batch call.
using TSqlValueList = std::vector<QVariant>;

extern TServerProxy ServerProxy;
extern QString CurDataBase;                // database name passed with every call
extern QString CurSchoolID;                // "0" when the manager has no school
extern QString CurSchoolName;
extern QString CurUserID;                  // the manager's UserID in decimal
extern QString RetMsg;                     // last message text from the server, sent with the next call
extern TSqlValueList SqlList;

// The value for true when the condition holds, else the value for false,
// as text (an integer as its decimal digits).
QString IfThenText(bool condition, const QVariant &whenTrue, const QVariant &whenFalse);

// Appends one text to the batch, as every batch caller does.
void SqlListAppend(const QString &text);

// A frameless 250 x 20 window with a smooth bar covering it, shown without
// being modal. The caller advances the bar and deletes its window (the bar's
// parent) when done. The bar goes on being painted while the caller works on
// the GUI thread (a TProgressBar: at most every 50 ms, user input held back).
QProgressBar *ShowProgressWindow(int steps);

// The password cipher, shared with the server.
using qv::des::SubKeys;
QString DesCipherText(const QString &text, const QString &key);
QString DesCipherHex(const QString &text, const QString &key);
