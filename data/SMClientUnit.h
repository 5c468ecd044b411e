#pragma once
// The remote-method client: one method per method of the application server's
// TServerMethods1, each running the server method of the same name on a
// command that it makes and prepares at its first call and reuses afterwards.

#include "platform/dbx/DBXCommon.h"
#include "platform/dbx/SqlExpr.h"
#include "protocol/value.h"

#include <QString>
#include <QVariant>
#include <memory>

class TServerMethods1Client {
public:
    // EInvalidOperation when ADBXConnection is nil. The one-argument form
    // makes the client the owner of the datasets that RemGetDataSet returns.
    explicit TServerMethods1Client(TDBXConnection *ADBXConnection);
    TServerMethods1Client(TDBXConnection *ADBXConnection, bool AInstanceOwner);
    // Frees the commands in field order; never touches the connection.
    virtual ~TServerMethods1Client();

    TServerMethods1Client(const TServerMethods1Client &) = delete;
    TServerMethods1Client &operator=(const TServerMethods1Client &) = delete;

    QString RemGetValues(QString DataBase, QString strSql, QString strFiled);
    // Owned by the method's command when the client is the instance owner
    // (freed at the command's next run or with the client), else by the caller.
    TCustomSQLDataSet *RemGetDataSet(QString DataBase, QString strSql);
    // The data packet of the variant result, as a client dataset loads it.
    std::shared_ptr<const qv::protocol::Packet> RemGetData(QString DataBase, QString strSql);
    // sqlLists: a variant array of texts (VarArrayOf); sqlCount is sent as given.
    bool RemExeSqlCmd(QString DataBase, QString strCmdType, const QVariant &sqlLists, int sqlCount,
                      QString &strRetCode);
    bool RemEditSystemSet(QString DataBase, QString UserID, const QVariant &sqlLists, int sqlCount,
                          QString &strRetCode);
    bool RemLoginCheck(QString &strRetCode);
    bool RemCreateAccDB(QString DataBase, QString strDBName, QString &strRetCode);
    bool RemDeleteAccDB(QString DataBase, QString strDBName, QString &strRetCode);
    bool RemBackupAccDB(QString DataBase, QString strSourDBName, QString strDestDBName,
                        QString &strRetCode);
    bool RemCompacAccDB(QString DataBase, QString strDBName, QString &strRetCode);

private:
    // Makes, stores and prepares the command of a method when the field is empty.
    TDBXCommand &command(std::unique_ptr<TDBXCommand> &field, const char *text);

    TDBXConnection *FDBXConnection;
    bool FInstanceOwner;
    std::unique_ptr<TDBXCommand> FRemGetValuesCommand;
    std::unique_ptr<TDBXCommand> FRemGetDataSetCommand;
    std::unique_ptr<TDBXCommand> FRemGetDataCommand;
    std::unique_ptr<TDBXCommand> FRemExeSqlCmdCommand;
    std::unique_ptr<TDBXCommand> FRemEditSystemSetCommand;
    std::unique_ptr<TDBXCommand> FRemLoginCheckCommand;
    std::unique_ptr<TDBXCommand> FRemCreateAccDBCommand;
    std::unique_ptr<TDBXCommand> FRemDeleteAccDBCommand;
    std::unique_ptr<TDBXCommand> FRemBackupAccDBCommand;
    std::unique_ptr<TDBXCommand> FRemCompacAccDBCommand;
};
