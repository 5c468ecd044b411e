#pragma once
// The data module: the connection to the application server and every
// in-memory dataset the server's answers are loaded into.

#include "platform/db/DBClient.h"
#include "platform/dbx/SqlExpr.h"
#include "platform/report/RMReport.h"

#include <functional>
#include <memory>

class TDM : public QObject {
    Q_OBJECT
public:
    TDM();
    ~TDM() override;

    TSQLConnection SQLConnection;
    TClientDataSet *UserInfo;      // working copy: the account row, or a copy of a list
    TClientDataSet *UserInfo1;     // the waiting list
    TClientDataSet *UserInfo2;     // the placed list
    TClientDataSet *ClientDataSet; // scratch: fields come with each answer
    TRMDBDataSet RMDBDataSet;      // the report's data link

    TField *UserInfoUserID, *UserInfoLoginID, *UserInfoUserName, *UserInfoShakNo,
        *UserInfoUserType, *UserInfoCurState;
    TField *UserInfo1UserID, *UserInfo1LoginID, *UserInfo1UserName, *UserInfo1ShakNo,
        *UserInfo1UserType, *UserInfo1CurState;
    TField *UserInfo2UserID, *UserInfo2LoginID, *UserInfo2UserName, *UserInfo2ShakNo,
        *UserInfo2UserType, *UserInfo2CurState;

    void UserInfoCalcFields(TClientDataSet &dataSet);
    void UserInfo1CalcFields(TClientDataSet &dataSet);
    void UserInfo2CalcFields(TClientDataSet &dataSet);
};

extern TDM *DM;

// The lottery number: the user ID as text, padded on the left with "0" to
// five characters when shorter.
QString ShakNoOf(const TField &userId);

// Loads a client dataset: close, clear the index name, assign, open. The
// answer is fetched after the close, so a failed fetch leaves it closed.
void LoadDataSet(TClientDataSet &dataSet, const std::function<std::shared_ptr<const qv::protocol::Packet>()> &fetch);
void LoadDataSet(TClientDataSet &dataSet, std::shared_ptr<const qv::protocol::Packet> packet);
void LoadDataSet(TClientDataSet &dataSet, const TClientDataSet &source);

// Opens the connection and makes the program's one remote-method client.
void ConnectServer();
// Frees the remote-method client, then closes the connection if it is open.
void DisconnectServer();
