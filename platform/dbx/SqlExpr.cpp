/*
 * Implements the connection settings list, opening and closing the connection to the application
 * server, and a dataset built over a DBX reader. Open reads HostName, Port and
 * CommunicationTimeout from the "Name=Value" lines through Values, checks each, and falls back to
 * the defaults. It then connects a socket and wraps it in a TDBXConnection that the component
 * owns. Close closes that connection but keeps the object alive in m_closed, so pointers handed
 * out by DBXConnection stay valid. The dataset takes its reader's data packet as its data when it
 * is built.
 */
#include "platform/dbx/SqlExpr.h"

#include <QRegularExpression>

// --- TSQLConnectionParams ------------------------------------------------------

int TSQLConnectionParams::IndexOfName(const QString &name) const {
    // Linear scan in line order, so when a name appears twice the first line wins. A line without
    // '=' counts as a bare name: a line "Port" matches the name "Port".
    for (int i = 0; i < Count(); ++i) {
        const QString &line = m_lines[i];
        const qsizetype eq = line.indexOf(QLatin1Char('='));
        const QString lineName = eq < 0 ? line : line.left(eq);
        if (lineName.compare(name, Qt::CaseInsensitive) == 0) return i;
    }
    return -1;
}

QString TSQLConnectionParams::Values(const QString &name) const {
    const int i = IndexOfName(name);
    if (i < 0) return QString();
    const QString &line = m_lines[i];
    const qsizetype eq = line.indexOf(QLatin1Char('='));
    // A matching line without '=' gives an empty value, the same as an absent name.
    return eq < 0 ? QString() : line.mid(eq + 1);
}

void TSQLConnectionParams::SetValues(const QString &name, const QString &value) {
    const int i = IndexOfName(name);
    // An empty value removes the line instead of storing "Name=", so Values returns empty either
    // way.
    if (value.isEmpty()) {
        if (i >= 0) m_lines.removeAt(i);
        return;
    }
    const QString line = name + QLatin1Char('=') + value;
    // Replacing keeps the line's position; the stored name takes the case given here.
    if (i >= 0)
        m_lines[i] = line;
    else
        m_lines.append(line);
}

// --- TSQLConnection ------------------------------------------------------------

TSQLConnection::TSQLConnection() = default;

TSQLConnection::~TSQLConnection() { Close(); }

void TSQLConnection::Open() {
    // Calling Open on an open connection does nothing, so settings changed since then take effect
    // only after a Close.
    if (m_connection) return;

    QString host = Trim(m_params.Values(QStringLiteral("HostName")));
    if (host.isEmpty()) host = DefaultHostName;

    int port = DefaultPort;
    const QString portText = Trim(m_params.Values(QStringLiteral("Port")));
    if (!portText.isEmpty()) {
        // At most five digits keeps toInt within int range. "70000" passes the pattern and fails
        // the range check; "0080" is read as 80.
        static const QRegularExpression digits(QStringLiteral("^[0-9]{1,5}$"));
        const int value = digits.match(portText).hasMatch() ? portText.toInt() : 0;
        if (value < 1 || value > 65535)
            throw TDBXError(QStringLiteral("Invalid port \"%1\": expected a number from 1 to 65535").arg(portText));
        port = value;
    }

    std::chrono::milliseconds replyTimeout = DefaultCommunicationTimeout;
    const QString timeoutText = Trim(m_params.Values(QStringLiteral("CommunicationTimeout")));
    if (!timeoutText.isEmpty()) {
        bool ok = false;
        const int ms = timeoutText.toInt(&ok);
        // toInt accepts a sign, so "-5" fails only through ms < 1; text such as "5s" fails through
        // ok.
        if (!ok || ms < 1)
            throw TDBXError(QStringLiteral("Invalid CommunicationTimeout \"%1\": expected a number of milliseconds from 1")
                                .arg(timeoutText));
        replyTimeout = std::chrono::milliseconds(ms);
    }

    try {
        auto socket = qv::protocol::Socket::connectTo(host.toStdString(), static_cast<std::uint16_t>(port),
                                                      ConnectTimeout);
        m_connection.reset(new TDBXConnection(std::move(socket), replyTimeout));
    } catch (const qv::protocol::ProtocolError &e) {
        throw TDBXError(QString::fromUtf8(e.what())); // names the address and the reason
    } catch (const std::exception &e) {
        throw TDBXError(QStringLiteral("cannot connect to %1:%2: %3").arg(host).arg(port).arg(QString::fromUtf8(e.what())));
    }
}

void TSQLConnection::Close() {
    if (!m_connection) return;
    // The closed connection object stays alive with the component, so that a
    // client still holding it gets an error from its commands, never a
    // dangling object.
    m_connection->Close();
    // One entry is added per open and close cycle; the entries live as long as the component.
    m_closed.push_back(std::move(m_connection));
}

// --- TCustomSQLDataSet ---------------------------------------------------------

namespace {
std::unique_ptr<TDBXReader> requireReader(std::unique_ptr<TDBXReader> reader) {
    // This runs inside the member initializer, so a null reader raises before the constructor body
    // dereferences it in SetData.
    if (!reader) throw TDBXError(QStringLiteral("A SQL dataset needs a reader"));
    return reader;
}
} // namespace

TCustomSQLDataSet::TCustomSQLDataSet(std::unique_ptr<TDBXReader> reader, QObject *owner)
    : TClientDataSet(QString(), owner), m_reader(requireReader(std::move(reader))) {
    SetData(m_reader->DataPacket());
}

TCustomSQLDataSet::~TCustomSQLDataSet() = default;
