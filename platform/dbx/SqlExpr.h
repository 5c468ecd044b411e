#pragma once
// The connection component of the server link and a dataset over a DBX reader.

#include "platform/db/DBClient.h"
#include "platform/dbx/DBXCommon.h"

#include <QString>
#include <QStringList>
#include <chrono>
#include <memory>
#include <vector>

// Connection settings as "Name=Value" lines. Names compare without regard to case.
class TSQLConnectionParams {
public:
    int Count() const { return static_cast<int>(m_lines.size()); }
    const QString &operator[](int index) const { return m_lines.at(index); }
    const QStringList &Lines() const { return m_lines; }
    void Add(const QString &line) { m_lines.append(line); }
    void Clear() { m_lines.clear(); }

    int IndexOfName(const QString &name) const; // -1 when absent
    QString Values(const QString &name) const;  // empty when absent
    // Replaces the line of that name, or appends one; an empty value removes it.
    void SetValues(const QString &name, const QString &value);

private:
    QStringList m_lines;
};

// The connection to the application server (driver "DataSnap"). Opening it
// connects over TCP to the parameters HostName and Port (trimmed), each with
// its default when the line is absent or empty. The parameter
// CommunicationTimeout (milliseconds) limits how long a call waits for the
// server's answer; past it the call fails as on a lost connection.
class TSQLConnection {
public:
    static inline const QString DefaultHostName = QStringLiteral("localhost");
    static constexpr int DefaultPort = 211;
    static constexpr std::chrono::milliseconds ConnectTimeout{5000};
    static constexpr std::chrono::milliseconds DefaultCommunicationTimeout{60000};

    TSQLConnection();
    ~TSQLConnection(); // closes
    TSQLConnection(const TSQLConnection &) = delete;
    TSQLConnection &operator=(const TSQLConnection &) = delete;

    QString ConnectionName;
    QString DriverName;
    bool LoginPrompt = true; // no login dialog exists; kept as a setting

    TSQLConnectionParams &Params() { return m_params; }
    const TSQLConnectionParams &Params() const { return m_params; }

    bool Connected() const { return m_connection != nullptr; }
    // Nothing when already open. TDBXError when the port is not a number from
    // 1 to 65535, CommunicationTimeout not a positive number, or the server
    // cannot be reached within ConnectTimeout.
    void Open();
    // Nothing when closed. Closes the socket; commands made on the connection
    // fail from then on.
    void Close();

    // The connection behind the component; nullptr when closed.
    TDBXConnection *DBXConnection() const { return m_connection.get(); }

private:
    TSQLConnectionParams m_params;
    std::unique_ptr<TDBXConnection> m_connection;
    std::vector<std::unique_ptr<TDBXConnection>> m_closed;
};

// A dataset over the rows of a DBX reader; it owns the reader.
class TCustomSQLDataSet : public TClientDataSet {
    Q_OBJECT
public:
    explicit TCustomSQLDataSet(std::unique_ptr<TDBXReader> reader, QObject *owner = nullptr);
    ~TCustomSQLDataSet() override;

    TDBXReader *Reader() const { return m_reader.get(); }

private:
    std::unique_ptr<TDBXReader> m_reader;
};
