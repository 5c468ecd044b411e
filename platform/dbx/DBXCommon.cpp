/*
 * Runs server methods over one socket connection. TDBXConnection owns a Session that every command
 * it creates shares, so closing the connection or breaking it in a failed call affects each
 * command. A command is prepared locally, then ExecuteUpdate() sends the input parameters and
 * receives the response. It writes the returned values back into those parameters and adds one
 * result parameter on the first run. Values pass between QVariant and the wire form through
 * toWire() and fromWire(). A returned data packet is read row by row through TDBXReader.
 */
#include "platform/dbx/DBXCommon.h"

#include <QDateTime>
#include <QStringList>
#include <limits>
#include <sys/socket.h>
#include <sys/time.h>

namespace qv::dbx {

// What a connection and the commands made on it share. The socket closes
// when the connection does; a command that outlives it finds it closed.
struct Session {
    protocol::Socket socket;
    // The 60-second default is replaced by the timeout passed to the connection's constructor.
    std::chrono::milliseconds replyTimeout{60000};
    bool closed = false;
    bool broken = false; // every later call raises TDBXNoAnswer (not sent)
    // Counters that the connection reports for each command it created and each preparation.
    int commandsCreated = 0;
    int commandsPrepared = 0;
};

} // namespace qv::dbx

using qv::protocol::Array;
using qv::protocol::Packet;
using qv::protocol::ProtocolError;
using Wire = qv::protocol::Value;

namespace {

// The only command type Prepare() accepts.
const QString kServerMethodType = QStringLiteral("DataSnap.ServerMethod");

using PacketPtr = std::shared_ptr<const Packet>;

QString fromUtf8(const std::string &text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

std::string toUtf8(const QString &text) {
    const QByteArray bytes = text.toUtf8();
    return std::string(bytes.constData(), static_cast<size_t>(bytes.size()));
}

// Runs a checked accessor of the wire value, turning a kind mismatch into the
// layer's own error.
template <typename F>
auto checked(F &&read) -> decltype(read()) {
    try {
        return read();
    } catch (const ProtocolError &e) {
        throw TDBXError(QStringLiteral("服务器的应答中有一个值的类型不对（%1）").arg(QString::fromUtf8(e.what())));
    }
}

Wire toWire(const QVariant &value) {
    // Invalid and null variants both go out as the wire's null.
    if (!value.isValid() || value.isNull()) return Wire();
    const QMetaType type = value.metaType();
    if (type == QMetaType::fromType<PacketPtr>()) return Wire(value.value<PacketPtr>());
    switch (type.id()) {
    case QMetaType::Bool:
        return Wire(value.toBool());
    case QMetaType::Int:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::UInt:
    case QMetaType::Long:
    case QMetaType::LongLong:
    case QMetaType::SChar:
    case QMetaType::UChar:
        // Every signed or narrow integer type is widened to 64 bits.
        return Wire(static_cast<std::int64_t>(value.toLongLong()));
    case QMetaType::ULong:
    case QMetaType::ULongLong: {
        const qulonglong v = value.toULongLong();
        // Unsigned 64-bit values above the signed maximum cannot be carried and raise an error
        // rather than wrapping.
        if (v > static_cast<qulonglong>(std::numeric_limits<std::int64_t>::max()))
            throw TDBXError(QStringLiteral("Integer variant out of range: %1").arg(v));
        return Wire(static_cast<std::int64_t>(v));
    }
    case QMetaType::Double:
    case QMetaType::Float:
        return Wire(value.toDouble());
    case QMetaType::QString:
        return Wire(toUtf8(value.toString()));
    case QMetaType::QDateTime:
        // Date-times are sent as text in the form "yyyy-MM-dd hh:mm:ss".
        return Wire(toUtf8(value.toDateTime().toString(QStringLiteral("yyyy-MM-dd hh:mm:ss"))));
    case QMetaType::QStringList: {
        Array items;
        for (const QString &s : value.toStringList()) items.emplace_back(toUtf8(s));
        return Wire(std::move(items));
    }
    case QMetaType::QVariantList: {
        Array items;
        // Nested lists convert element by element, through recursion.
        for (const QVariant &v : value.toList()) items.push_back(toWire(v));
        return Wire(std::move(items));
    }
    default:
        throw TDBXError(QStringLiteral("A variant of type %1 cannot be sent to the server")
                            .arg(QString::fromLatin1(type.name())));
    }
}

QVariant fromWire(const Wire &value) {
    return std::visit(
        [](const auto &v) -> QVariant {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::monostate>) {
                return QVariant();
            } else if constexpr (std::is_same_v<T, bool>) {
                return QVariant(v);
            } else if constexpr (std::is_same_v<T, std::int64_t>) {
                // Integers that fit are narrowed to int, as toWire() widens them on the way out.
                if (v >= std::numeric_limits<int>::min() && v <= std::numeric_limits<int>::max())
                    return QVariant(static_cast<int>(v));
                return QVariant(static_cast<qlonglong>(v));
            } else if constexpr (std::is_same_v<T, double>) {
                return QVariant(v);
            } else if constexpr (std::is_same_v<T, std::string>) {
                return QVariant(fromUtf8(v));
            } else if constexpr (std::is_same_v<T, Array>) {
                QVariantList items;
                items.reserve(static_cast<qsizetype>(v.size()));
                for (const Wire &item : v) items.append(fromWire(item));
                return QVariant(items);
            } else {
                // The remaining alternative, a data packet, is wrapped so VarToDataPacket() can
                // get it back.
                return VarFromDataPacket(v);
            }
        },
        value.data);
}

} // namespace

// --- variants ---------------------------------------------------------------

QVariant VarArrayOf(const std::vector<QVariant> &elements) {
    return QVariant(QVariantList(elements.begin(), elements.end()));
}

QVariant VarFromDataPacket(std::shared_ptr<const Packet> packet) {
    return QVariant::fromValue(std::move(packet));
}

std::shared_ptr<const Packet> VarToDataPacket(const QVariant &value) {
    // Any variant not holding a packet pointer gives null.
    if (value.metaType() != QMetaType::fromType<PacketPtr>()) return nullptr;
    return value.value<PacketPtr>();
}

// --- TDBXWritableValue ---------------------------------------------------------

void TDBXWritableValue::SetNull() { m_value = Wire(); }

void TDBXWritableValue::SetWideString(const QString &value) { m_value = Wire(toUtf8(value)); }

QString TDBXWritableValue::GetWideString() const {
    return checked([&] { return fromUtf8(m_value.asString()); });
}

void TDBXWritableValue::SetInt32(int value) { m_value = Wire(value); }

int TDBXWritableValue::GetInt32() const {
    const std::int64_t v = checked([&] { return m_value.asInt(); });
    // Wire integers are 64-bit, so reading them as 32-bit checks the range instead of cutting them
    // short.
    if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max())
        throw TDBXError(QStringLiteral("Integer value out of the 32-bit range: %1").arg(v));
    return static_cast<int>(v);
}

void TDBXWritableValue::SetBoolean(bool value) { m_value = Wire(value); }

bool TDBXWritableValue::GetBoolean() const {
    return checked([&] { return m_value.asBool(); });
}

QVariant TDBXWritableValue::AsVariant() const { return fromWire(m_value); }

void TDBXWritableValue::SetAsVariant(const QVariant &value) { m_value = toWire(value); }

std::unique_ptr<TDBXReader> TDBXWritableValue::GetDBXReader(bool instanceOwner) {
    PacketPtr packet = checked([&] { return m_value.asPacket(); });
    // Without instanceOwner the value lets go of the packet and the reader alone holds it. With
    // instanceOwner the two share it.
    if (!instanceOwner) m_value = Wire();
    return std::make_unique<TDBXReader>(std::move(packet));
}

// --- TDBXParameterList ---------------------------------------------------------

TDBXParameter &TDBXParameterList::operator[](int ordinal) {
    // Before the first execution the list grows to any ordinal, so ordinal 2 on an empty list
    // makes three parameters. After it the count is fixed, including the result.
    if (ordinal < 0 || (m_fixed && ordinal >= Count()))
        throw TDBXError(QStringLiteral("Parameter ordinal %1 out of range 0 … %2").arg(ordinal).arg(Count() - 1));
    if (ordinal >= Count()) m_params.resize(static_cast<size_t>(ordinal) + 1);
    return m_params[static_cast<size_t>(ordinal)];
}

// --- TDBXReader ----------------------------------------------------------------

TDBXReader::TDBXReader(std::shared_ptr<const Packet> packet) : m_packet(std::move(packet)) {
    // A wire value that is not a packet fails earlier, in checked().
    if (!m_packet) throw TDBXError(QStringLiteral("A reader needs a data packet"));
}

int TDBXReader::ColumnCount() const { return static_cast<int>(m_packet->columns.size()); }

QString TDBXReader::ColumnName(int ordinal) const {
    if (ordinal < 0 || ordinal >= ColumnCount())
        throw TDBXError(QStringLiteral("Column ordinal %1 out of range").arg(ordinal));
    return fromUtf8(m_packet->columns[static_cast<size_t>(ordinal)].name);
}

bool TDBXReader::Next() {
    const auto rows = static_cast<long long>(m_packet->rows.size());
    // The row stops one past the last, so every later call keeps returning false.
    if (m_row < rows) ++m_row;
    return m_row < rows;
}

QVariant TDBXReader::Value(int ordinal) const {
    if (m_row < 0 || m_row >= static_cast<long long>(m_packet->rows.size()))
        throw TDBXError(QStringLiteral("The reader is not on a row"));
    if (ordinal < 0 || ordinal >= ColumnCount())
        throw TDBXError(QStringLiteral("Column ordinal %1 out of range").arg(ordinal));
    const auto &row = m_packet->rows[static_cast<size_t>(m_row)];
    // A row shorter than the column list reads null in its missing cells.
    if (static_cast<size_t>(ordinal) >= row.size()) return QVariant();
    const Wire &cell = row[static_cast<size_t>(ordinal)];
    // A blob column sent as a string is handed back as raw bytes instead of decoded text.
    if (m_packet->columns[static_cast<size_t>(ordinal)].type == qv::protocol::ColumnType::Blob && cell.isString()) {
        const std::string &bytes = cell.asString();
        return QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size()));
    }
    return fromWire(cell);
}

// --- TDBXCommand ---------------------------------------------------------------

TDBXCommand::TDBXCommand(std::shared_ptr<qv::dbx::Session> session) : m_session(std::move(session)) {}

TDBXCommand::~TDBXCommand() = default;

void TDBXCommand::SetCommandType(const QString &type) {
    // Setting the same value keeps the preparation and parameters. Any change drops both, since
    // they belong to the old method.
    if (type == m_commandType) return;
    m_commandType = type;
    m_prepared = false;
    m_parameters = TDBXParameterList();
}

void TDBXCommand::SetText(const QString &text) {
    if (text == m_text) return;
    m_text = text;
    m_prepared = false;
    m_parameters = TDBXParameterList();
}

namespace {

const QString kClosedMessage =
    QStringLiteral("与服务器的连接已关闭，无法执行这项操作。请重新启动本程序并登录");

// Raises the error of a closed or broken connection; nothing for a usable one.
void requireUsable(const qv::dbx::Session &session) {
    // Closing is checked first, so a closed connection that also broke reports the closed message.
    if (session.closed) throw TDBXError(kClosedMessage);
    if (session.broken) throw TDBXNoAnswer(TDBXNoAnswer::Reason::NotSent, session.replyTimeout);
}

// What happened to a call without an answer, as a plain clause; the server
// link above says what it means for the step the manager took.
QString noAnswerText(TDBXNoAnswer::Reason reason, std::chrono::milliseconds replyTimeout) {
    switch (reason) {
    case TDBXNoAnswer::Reason::NotSent:
        return QStringLiteral("与服务器的连接已断开");
    case TDBXNoAnswer::Reason::Lost:
        return QStringLiteral("与服务器的连接已中断");
    case TDBXNoAnswer::Reason::TimedOut:
        break;
    }
    // The timeout is shown in seconds, so 60000 ms reads as 60 and 1500 ms as 1.5.
    return QStringLiteral("服务器在%1秒内没有应答，已断开与服务器的连接")
        .arg(QString::number(replyTimeout.count() / 1000.0));
}

} // namespace

TDBXNoAnswer::TDBXNoAnswer(Reason reason, std::chrono::milliseconds replyTimeout)
    : TDBXError(noAnswerText(reason, replyTimeout)), m_reason(reason), m_replyTimeout(replyTimeout) {}

void TDBXCommand::Prepare() {
    // Asks nothing of the server: a broken connection is found when the command runs.
    if (m_session->closed) throw TDBXError(kClosedMessage);
    if (m_commandType != kServerMethodType)
        throw TDBXError(QStringLiteral("Unsupported command type \"%1\"").arg(m_commandType));
    const qsizetype dot = m_text.indexOf(QLatin1Char('.'));
    // The text needs a dot with a name on each side: "A.B" passes, while ".B", "A." and "AB" fail.
    if (dot <= 0 || dot == m_text.size() - 1)
        throw TDBXError(QStringLiteral("\"%1\" does not name a server method (Class.Method)").arg(m_text));
    m_prepared = true;
    ++m_session->commandsPrepared;
}

void TDBXCommand::ExecuteUpdate() {
    // Objects kept by FreeOnExecute() since the previous run are released now.
    m_freeOnExecute.clear();
    if (!m_prepared) Prepare();
    requireUsable(*m_session);

    auto &params = m_parameters.m_params;
    // After the first run the last parameter holds the result, so it is not sent.
    const size_t inputs = m_parameters.m_fixed ? params.size() - 1 : params.size();
    qv::protocol::Request request;
    request.method = toUtf8(m_text);
    request.params.reserve(inputs);
    for (size_t i = 0; i < inputs; ++i) request.params.push_back(params[i].m_value.WireValue());

    qv::protocol::Response response;
    const auto started = std::chrono::steady_clock::now();
    try {
        response = qv::protocol::call(m_session->socket, request);
    } catch (const std::exception &) {
        // The stream can no longer be trusted (after a time-out a late answer
        // would pass for the next call's): the connection is done for.
        // The request may have been carried out before the answer was lost.
        const auto waited = std::chrono::steady_clock::now() - started;
        m_session->broken = true;
        m_session->socket.shutdown();
        m_session->socket.close();
        // Time-out and lost connection are told apart by comparing the time spent waiting with the
        // reply timeout.
        throw TDBXNoAnswer(waited >= m_session->replyTimeout ? TDBXNoAnswer::Reason::TimedOut
                                                            : TDBXNoAnswer::Reason::Lost,
                           m_session->replyTimeout);
    }
    if (!response.ok) throw TDBXServerError(fromUtf8(response.error));
    // The server must return one value for each parameter sent, which lets every parameter be
    // in-out.
    if (response.params.size() != inputs)
        throw TDBXError(QStringLiteral("服务器的应答中有%1个参数值，应为%2个")
                            .arg(response.params.size())
                            .arg(inputs));

    if (!m_parameters.m_fixed) {
        // The result parameter is appended once, and from then on the list is fixed.
        params.emplace_back();
        params.back().m_result = true;
        m_parameters.m_fixed = true;
    }
    for (size_t i = 0; i < inputs; ++i) params[i].m_value.SetWireValue(std::move(response.params[i]));
    params.back().m_value.SetWireValue(std::move(response.result));
}

void TDBXCommand::FreeOnExecute(std::unique_ptr<QObject> object) {
    // A null object is ignored. The rest live until the next ExecuteUpdate() or Close().
    if (object) m_freeOnExecute.push_back(std::move(object));
}

void TDBXCommand::Close() { m_freeOnExecute.clear(); }

// --- TDBXConnection ------------------------------------------------------------

TDBXConnection::TDBXConnection(qv::protocol::Socket socket, std::chrono::milliseconds replyTimeout)
    : m_session(std::make_shared<qv::dbx::Session>()) {
    m_session->socket = std::move(socket);
    m_session->replyTimeout = replyTimeout;
    // No single send or receive of a call waits longer than the limit; a wait
    // that runs out fails the call as a lost connection.
    timeval limit{};
    // The timeout is split into seconds and microseconds: 1500 ms gives 1 s and 500000 µs.
    limit.tv_sec = static_cast<time_t>(replyTimeout.count() / 1000);
    limit.tv_usec = static_cast<suseconds_t>(replyTimeout.count() % 1000 * 1000);
    ::setsockopt(m_session->socket.fd(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(m_session->socket.fd(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

std::chrono::milliseconds TDBXConnection::ReplyTimeout() const { return m_session->replyTimeout; }

// Commands that outlive the connection keep the Session, find it closed and raise the closed
// message.
TDBXConnection::~TDBXConnection() { Close(); }

void TDBXConnection::Close() {
    m_session->closed = true;
    m_session->socket.close();
}

std::unique_ptr<TDBXCommand> TDBXConnection::CreateCommand() {
    ++m_session->commandsCreated;
    // Each command shares the connection's Session instead of copying it.
    return std::unique_ptr<TDBXCommand>(new TDBXCommand(m_session));
}

int TDBXConnection::CommandsCreated() const { return m_session->commandsCreated; }
int TDBXConnection::CommandsPrepared() const { return m_session->commandsPrepared; }
bool TDBXConnection::Broken() const { return m_session->broken; }
