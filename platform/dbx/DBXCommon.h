#pragma once
// The DBX layer of the server link: a connection to the application server,
// commands that run its server methods, typed parameter values and readers
// over the data packets the server sends back.
//
// A command runs one server method ("DataSnap.ServerMethod"): its parameters
// are addressed by ordinal, the method's result taking the last ordinal.
// ExecuteUpdate sends the values of every ordinal but the result, in ordinal
// order, and reads back the values of the same ordinals and the result.
// Before a command's first run the parameters written so far are its inputs;
// the run adds the result parameter behind them, and from then on the list
// is fixed.

#include "platform/vcl/SysUtils.h"
#include "protocol/message.h"
#include "protocol/value.h"

#include <QObject>
#include <QString>
#include <QVariant>
#include <chrono>
#include <memory>
#include <vector>

// Every failure of the DBX layer: connecting, a lost connection, an error
// answered by the server (the message is the server's text), a value of the
// wrong kind.
class TDBXError : public Exception {
public:
    using Exception::Exception;
};

// An error that the server answered: it raised an error instead of carrying
// out the call (the message is the server's text). The server answers so
// only for a call it did not carry out.
class TDBXServerError : public TDBXError {
public:
    using TDBXError::TDBXError;
};

// A call that got no answer from the server. What is known of it: whether
// the request went out at all (a connection already broken sends nothing),
// and whether the wait ran past the reply time limit or the connection broke.
// The message is that fact alone, as a clause without a full stop.
class TDBXNoAnswer : public TDBXError {
public:
    enum class Reason {
        NotSent,  // the connection was broken before the call
        Lost,     // the connection broke while the call waited
        TimedOut, // no answer within the reply time limit
    };
    TDBXNoAnswer(Reason reason, std::chrono::milliseconds replyTimeout);
    Reason Why() const { return m_reason; }
    std::chrono::milliseconds ReplyTimeout() const { return m_replyTimeout; }

private:
    Reason m_reason;
    std::chrono::milliseconds m_replyTimeout;
};

namespace qv::dbx {
struct Session; // the connection's socket and state, shared with its commands
}

class TDBXReader;

// A variant array of the given elements (lower bound 0): the variant form of
// a batch of values, as a server method's variant parameter takes it.
QVariant VarArrayOf(const std::vector<QVariant> &elements);

// The variant that holds a data packet (what a variant result carries when the
// server answers with rows), and back: nullptr when the variant holds none.
QVariant VarFromDataPacket(std::shared_ptr<const qv::protocol::Packet> packet);
std::shared_ptr<const qv::protocol::Packet> VarToDataPacket(const QVariant &value);

// The typed value of one command parameter. It keeps the kind it was written
// with: a text stays a text on the wire even when it looks like a number.
// Reading a value of another kind raises TDBXError.
class TDBXWritableValue {
public:
    bool IsNull() const { return m_value.isNull(); }
    void SetNull();

    void SetWideString(const QString &value);
    QString GetWideString() const;

    void SetInt32(int value);
    int GetInt32() const;

    void SetBoolean(bool value);
    bool GetBoolean() const;

    // Variants: texts, integers, floats, Booleans, null, variant arrays
    // (QVariantList / QStringList, nested as well) and data packets.
    // Any other variant type raises TDBXError.
    QVariant AsVariant() const;
    void SetAsVariant(const QVariant &value);

    // A reader over the data packet that the value holds. With instanceOwner
    // false the value gives the packet up and holds null afterwards.
    std::unique_ptr<TDBXReader> GetDBXReader(bool instanceOwner);

    // The value as it goes on the wire.
    const qv::protocol::Value &WireValue() const { return m_value; }
    void SetWireValue(qv::protocol::Value value) { m_value = std::move(value); }

private:
    qv::protocol::Value m_value;
};

class TDBXParameter {
public:
    TDBXWritableValue &Value() { return m_value; }
    const TDBXWritableValue &Value() const { return m_value; }
    // The server method's result (the last ordinal), known after the first run.
    bool IsResult() const { return m_result; }

private:
    friend class TDBXCommand;
    TDBXWritableValue m_value;
    bool m_result = false;
};

class TDBXParameterList {
public:
    int Count() const { return static_cast<int>(m_params.size()); }
    // Before the command's first run an ordinal beyond the list extends it;
    // afterwards an ordinal outside 0 … Count() − 1 raises TDBXError.
    TDBXParameter &operator[](int ordinal);

private:
    friend class TDBXCommand;
    std::vector<TDBXParameter> m_params;
    bool m_fixed = false;
};

// A forward-only reader over the rows of a data packet.
class TDBXReader {
public:
    explicit TDBXReader(std::shared_ptr<const qv::protocol::Packet> packet);

    int ColumnCount() const;
    QString ColumnName(int ordinal) const;
    // Moves to the next row (the first at the first call); false past the last.
    bool Next();
    // Value of a column of the current row: text, integer, float, Boolean,
    // QByteArray for a blob, null QVariant for SQL NULL.
    QVariant Value(int ordinal) const;

    const std::shared_ptr<const qv::protocol::Packet> &DataPacket() const { return m_packet; }

private:
    std::shared_ptr<const qv::protocol::Packet> m_packet;
    long long m_row = -1;
};

// One server method call, made by a connection (CreateCommand) and owned by
// whoever made it. It may outlive its connection: it then fails to run.
class TDBXCommand {
public:
    ~TDBXCommand(); // frees the objects registered with FreeOnExecute
    TDBXCommand(const TDBXCommand &) = delete;
    TDBXCommand &operator=(const TDBXCommand &) = delete;

    // Changing the type or the text drops the preparation and the parameters.
    const QString &CommandType() const { return m_commandType; }
    void SetCommandType(const QString &type);
    const QString &Text() const { return m_text; }
    void SetText(const QString &text);

    // Checks the command (a server method of the form "Class.Method") on a
    // connection that is not closed; asks nothing of the server, so a broken
    // connection is found only when the command runs.
    void Prepare();
    bool IsPrepared() const { return m_prepared; }

    TDBXParameterList &Parameters() { return m_parameters; }

    // Frees the objects registered with FreeOnExecute, prepares the command if
    // it is not, then runs the server method and waits for its answer, at
    // most the connection's reply time limit for any one wait. TDBXNoAnswer
    // when no answer came: the connection broken before or during the call,
    // or no answer in time (the connection is then broken, as when lost).
    // TDBXServerError for an error answer (the server's text); TDBXError for
    // a closed connection or an answer that does not fit the command.
    void ExecuteUpdate();

    // The object is freed at the command's next run, at Close or with the command.
    void FreeOnExecute(std::unique_ptr<QObject> object);
    void Close();

private:
    friend class TDBXConnection;
    explicit TDBXCommand(std::shared_ptr<qv::dbx::Session> session);

    std::shared_ptr<qv::dbx::Session> m_session;
    QString m_commandType;
    QString m_text;
    bool m_prepared = false;
    TDBXParameterList m_parameters;
    std::vector<std::unique_ptr<QObject>> m_freeOnExecute;
};

// An open connection to the application server, made and owned by a
// TSQLConnection while it is connected. Closing it closes the socket.
class TDBXConnection {
public:
    ~TDBXConnection();
    TDBXConnection(const TDBXConnection &) = delete;
    TDBXConnection &operator=(const TDBXConnection &) = delete;

    // Closes the socket; commands made on the connection fail from then on.
    void Close();

    // A new command on this connection; the caller owns it.
    std::unique_ptr<TDBXCommand> CreateCommand();

    // Commands made and prepared on this connection so far.
    int CommandsCreated() const;
    int CommandsPrepared() const;
    // True once a call found the connection lost or ran out of time; every
    // later call raises.
    bool Broken() const;
    // How long a call waits for the server's answer.
    std::chrono::milliseconds ReplyTimeout() const;

private:
    friend class TSQLConnection;
    TDBXConnection(qv::protocol::Socket socket, std::chrono::milliseconds replyTimeout);

    std::shared_ptr<qv::dbx::Session> m_session;
};
