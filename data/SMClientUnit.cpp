/*
 * Implements the remote-method client. Each method follows the same path: it gets or makes its
 * cached command, sets the inputs by ordinal in the server method's order, and runs the command
 * through execute. It then reads results from the ordinals after the inputs. execute wraps only a
 * missing answer, as an ELinkFailure for the main window carrying the call's kind. The four query
 * methods, and RemLoginCheck, run as reads; every method that changes data or databases runs as a
 * write. Methods that end in a return code send strRetCode in as an in/out text and then read it
 * back, followed by a Boolean result at the next ordinal. Commands live in their fields from their
 * first use until the destructor frees them.
 */
#include "data/SMClientUnit.h"

#include "data/LinkFailure.h"
#include "platform/vcl/SysUtils.h"

namespace {
// Set as the type of every command, so that the command's text names a server method rather than a
// statement.
const QString kServerMethod = QStringLiteral("DataSnap.ServerMethod");

// Runs the command; a call without an answer is told as the main window's,
// a read or a write as the method is. A step of its own retells it
// (AtLinkStep).
void execute(TDBXCommand &cmd, TCallKind kind) {
    try {
        // Only TDBXNoAnswer is turned into ELinkFailure. Errors answered by the server pass
        // through unchanged.
        cmd.ExecuteUpdate();
    } catch (const TDBXNoAnswer &e) {
        throw ELinkFailure(TLinkStep::MainWindow, kind, e);
    }
}

// Reads the in/out text at its ordinal and the Boolean result behind it; the
// caller's text changes only when both were read.
bool takeRetCode(TDBXCommand &cmd, int ordinal, QString &strRetCode) {
    QString text = cmd.Parameters()[ordinal].Value().GetWideString();
    const bool result = cmd.Parameters()[ordinal + 1].Value().GetBoolean();
    strRetCode = std::move(text);
    return result;
}
} // namespace

TServerMethods1Client::TServerMethods1Client(TDBXConnection *ADBXConnection)
    : TServerMethods1Client(ADBXConnection, true) {}

TServerMethods1Client::TServerMethods1Client(TDBXConnection *ADBXConnection, bool AInstanceOwner)
    : FDBXConnection(ADBXConnection), FInstanceOwner(AInstanceOwner) {
    // Checked before any command exists, so a failed construction leaves nothing to free.
    if (ADBXConnection == nullptr)
        throw EInvalidOperation(QStringLiteral("Connection cannot be nil.  Make sure the connection has been opened."));
}

TServerMethods1Client::~TServerMethods1Client() {
    // In field order; each field is emptied before its command is freed.
    for (std::unique_ptr<TDBXCommand> *field :
         {&FRemGetValuesCommand, &FRemGetDataSetCommand, &FRemGetDataCommand, &FRemExeSqlCmdCommand,
          &FRemEditSystemSetCommand, &FRemLoginCheckCommand, &FRemCreateAccDBCommand, &FRemDeleteAccDBCommand,
          &FRemBackupAccDBCommand, &FRemCompacAccDBCommand}) {
        std::unique_ptr<TDBXCommand> command = std::move(*field);
        command.reset();
    }
}

TDBXCommand &TServerMethods1Client::command(std::unique_ptr<TDBXCommand> &field, const char *text) {
    if (!field) {
        // Stored before it is set up: a command whose setup fails stays in
        // its field and is used unprepared by the next call (it prepares
        // itself when it runs).
        field = FDBXConnection->CreateCommand();
        field->SetCommandType(kServerMethod);
        field->SetText(QString::fromLatin1(text));
        field->Prepare();
    }
    // The reference points into the field and stays valid until the destructor empties that field.
    return *field;
}

QString TServerMethods1Client::RemGetValues(QString DataBase, QString strSql, QString strFiled) {
    TDBXCommand &cmd = command(FRemGetValuesCommand, "TServerMethods1.RemGetValues");
    // Three inputs at ordinals 0 to 2, with the text result at 3.
    cmd.Parameters()[0].Value().SetWideString(DataBase);
    cmd.Parameters()[1].Value().SetWideString(strSql);
    cmd.Parameters()[2].Value().SetWideString(strFiled);
    execute(cmd, TCallKind::Read);
    return cmd.Parameters()[3].Value().GetWideString();
}

TCustomSQLDataSet *TServerMethods1Client::RemGetDataSet(QString DataBase, QString strSql) {
    TDBXCommand &cmd = command(FRemGetDataSetCommand, "TServerMethods1.RemGetDataSet");
    cmd.Parameters()[0].Value().SetWideString(DataBase);
    cmd.Parameters()[1].Value().SetWideString(strSql);
    execute(cmd, TCallKind::Read);
    // The dataset is opened here, before ownership is decided, so either owner receives an open
    // dataset.
    auto dataSet = std::make_unique<TCustomSQLDataSet>(cmd.Parameters()[2].Value().GetDBXReader(false), nullptr);
    dataSet->Open();
    TCustomSQLDataSet *result = dataSet.get();
    // With the command as owner, the returned pointer lives only until this method's next call or
    // the client's destruction.
    if (FInstanceOwner)
        cmd.FreeOnExecute(std::move(dataSet));
    else
        dataSet.release(); // the caller owns it
    return result;
}

std::shared_ptr<const qv::protocol::Packet> TServerMethods1Client::RemGetData(QString DataBase, QString strSql) {
    TDBXCommand &cmd = command(FRemGetDataCommand, "TServerMethods1.RemGetData");
    cmd.Parameters()[0].Value().SetWideString(DataBase);
    cmd.Parameters()[1].Value().SetWideString(strSql);
    execute(cmd, TCallKind::Read);
    // A null packet means the call was answered but carried no data packet. That is reported as a
    // TDBXError, not as a link failure.
    auto packet = VarToDataPacket(cmd.Parameters()[2].Value().AsVariant());
    if (!packet) throw TDBXError(QStringLiteral("服务器的应答中没有所要的数据，这项操作没有完成。请检查服务器是否正常运行，然后重试"));
    return packet;
}

bool TServerMethods1Client::RemExeSqlCmd(QString DataBase, QString strCmdType, const QVariant &sqlLists,
                                         int sqlCount, QString &strRetCode) {
    TDBXCommand &cmd = command(FRemExeSqlCmdCommand, "TServerMethods1.RemExeSqlCmd");
    cmd.Parameters()[0].Value().SetWideString(DataBase);
    cmd.Parameters()[1].Value().SetWideString(strCmdType);
    cmd.Parameters()[2].Value().SetAsVariant(sqlLists);
    cmd.Parameters()[3].Value().SetInt32(sqlCount);
    // The caller's current strRetCode goes in as the initial value of the in/out text. takeRetCode
    // then reads the text at 4 and the Boolean at 5.
    cmd.Parameters()[4].Value().SetWideString(strRetCode);
    // Run as a write, so a missing answer is reported as possibly carried out on the server.
    execute(cmd, TCallKind::Write);
    return takeRetCode(cmd, 4, strRetCode);
}

bool TServerMethods1Client::RemEditSystemSet(QString DataBase, QString UserID, const QVariant &sqlLists,
                                             int sqlCount, QString &strRetCode) {
    TDBXCommand &cmd = command(FRemEditSystemSetCommand, "TServerMethods1.RemEditSystemSet");
    cmd.Parameters()[0].Value().SetWideString(DataBase);
    cmd.Parameters()[1].Value().SetWideString(UserID);
    cmd.Parameters()[2].Value().SetAsVariant(sqlLists);
    cmd.Parameters()[3].Value().SetInt32(sqlCount);
    cmd.Parameters()[4].Value().SetWideString(strRetCode);
    execute(cmd, TCallKind::Write);
    return takeRetCode(cmd, 4, strRetCode);
}

bool TServerMethods1Client::RemLoginCheck(QString &strRetCode) {
    TDBXCommand &cmd = command(FRemLoginCheckCommand, "TServerMethods1.RemLoginCheck");
    cmd.Parameters()[0].Value().SetWideString(strRetCode);
    // Run as a read even though it has an in/out text: the call is told as one that changes
    // nothing.
    execute(cmd, TCallKind::Read);
    // The only method with no inputs before its return code, so its text is at 0 and its Boolean
    // at 1.
    return takeRetCode(cmd, 0, strRetCode);
}

bool TServerMethods1Client::RemCreateAccDB(QString DataBase, QString strDBName, QString &strRetCode) {
    TDBXCommand &cmd = command(FRemCreateAccDBCommand, "TServerMethods1.RemCreateAccDB");
    cmd.Parameters()[0].Value().SetWideString(DataBase);
    cmd.Parameters()[1].Value().SetWideString(strDBName);
    cmd.Parameters()[2].Value().SetWideString(strRetCode);
    execute(cmd, TCallKind::Write);
    return takeRetCode(cmd, 2, strRetCode);
}

bool TServerMethods1Client::RemDeleteAccDB(QString DataBase, QString strDBName, QString &strRetCode) {
    TDBXCommand &cmd = command(FRemDeleteAccDBCommand, "TServerMethods1.RemDeleteAccDB");
    cmd.Parameters()[0].Value().SetWideString(DataBase);
    cmd.Parameters()[1].Value().SetWideString(strDBName);
    cmd.Parameters()[2].Value().SetWideString(strRetCode);
    execute(cmd, TCallKind::Write);
    return takeRetCode(cmd, 2, strRetCode);
}

bool TServerMethods1Client::RemBackupAccDB(QString DataBase, QString strSourDBName, QString strDestDBName,
                                           QString &strRetCode) {
    TDBXCommand &cmd = command(FRemBackupAccDBCommand, "TServerMethods1.RemBackupAccDB");
    cmd.Parameters()[0].Value().SetWideString(DataBase);
    cmd.Parameters()[1].Value().SetWideString(strSourDBName);
    cmd.Parameters()[2].Value().SetWideString(strDestDBName);
    cmd.Parameters()[3].Value().SetWideString(strRetCode);
    execute(cmd, TCallKind::Write);
    // Three inputs here, so the text is at 3 and the Boolean at 4.
    return takeRetCode(cmd, 3, strRetCode);
}

bool TServerMethods1Client::RemCompacAccDB(QString DataBase, QString strDBName, QString &strRetCode) {
    TDBXCommand &cmd = command(FRemCompacAccDBCommand, "TServerMethods1.RemCompacAccDB");
    cmd.Parameters()[0].Value().SetWideString(DataBase);
    cmd.Parameters()[1].Value().SetWideString(strDBName);
    cmd.Parameters()[2].Value().SetWideString(strRetCode);
    execute(cmd, TCallKind::Write);
    return takeRetCode(cmd, 2, strRetCode);
}
