/*
 * Builds the one data module and the server link that runs through it. The constructor sets the
 * DataSnap connection parameters, gives three applicant datasets the same six fields, and hooks
 * each dataset's calculated-field event so that its ShakNo is filled from its own UserID. The
 * LoadDataSet overloads refill a dataset either from a packet or from another dataset.
 * ConnectServer and DisconnectServer open and close DM's connection, and they put or drop the
 * remote-method client that ServerProxy holds. Both read through DM, so DM must point to a module
 * before either one is called.
 */
#include "data/DMUnit.h"

#include "data/SMClientUnit.h"
#include "data/untGlobal.h"

#include <array>

// Stays null until a module is assigned to it. Every routine below that reads DM->SQLConnection
// depends on that assignment.
TDM *DM = nullptr;

namespace {

// Adds the six applicant fields to a dataset, in their order.
std::array<TField *, 6> addApplicantFields(TClientDataSet &dataSet)
{
    // The constructor maps indexes 0 to 5 onto the field members, so reordering these lines
    // changes which member points at which field. ShakNo is calculated: no data loads it, and only
    // the dataset's OnCalcFields handler sets it.
    return {
        dataSet.AddField(QStringLiteral("UserID"), TFieldType::ftInteger),
        dataSet.AddField(QStringLiteral("LoginID"), TFieldType::ftString, 18),
        dataSet.AddField(QStringLiteral("UserName"), TFieldType::ftString, 10),
        dataSet.AddField(QStringLiteral("ShakNo"), TFieldType::ftString, 18, TFieldKind::fkCalculated),
        dataSet.AddField(QStringLiteral("UserType"), TFieldType::ftString, 10),
        dataSet.AddField(QStringLiteral("CurState"), TFieldType::ftString, 30),
    };
}

} // namespace

TDM::TDM()
    : UserInfo(new TClientDataSet(QStringLiteral("UserInfo"), this)),
      UserInfo1(new TClientDataSet(QStringLiteral("UserInfo1"), this)),
      UserInfo2(new TClientDataSet(QStringLiteral("UserInfo2"), this)),
      ClientDataSet(new TClientDataSet(QStringLiteral("ClientDataSet"), this))
{
    SQLConnection.ConnectionName = QStringLiteral("DataSnapCONNECTION");
    SQLConnection.DriverName = QStringLiteral("DataSnap");
    SQLConnection.LoginPrompt = false;
    SQLConnection.Params().Clear();
    SQLConnection.Params().Add(QStringLiteral("DriverName=DataSnap"));
    SQLConnection.Params().Add(QStringLiteral("ConnectionString=DriverName=DataSnap"));
    SQLConnection.Params().Add(QStringLiteral("HostName=127.0.0.1"));

    // One array is reused for all three datasets. Each block copies its six pointers out before
    // the next call overwrites the array.
    auto f = addApplicantFields(*UserInfo);
    UserInfoUserID = f[0], UserInfoLoginID = f[1], UserInfoUserName = f[2];
    UserInfoShakNo = f[3], UserInfoUserType = f[4], UserInfoCurState = f[5];
    f = addApplicantFields(*UserInfo1);
    UserInfo1UserID = f[0], UserInfo1LoginID = f[1], UserInfo1UserName = f[2];
    UserInfo1ShakNo = f[3], UserInfo1UserType = f[4], UserInfo1CurState = f[5];
    f = addApplicantFields(*UserInfo2);
    UserInfo2UserID = f[0], UserInfo2LoginID = f[1], UserInfo2UserName = f[2];
    UserInfo2ShakNo = f[3], UserInfo2UserType = f[4], UserInfo2CurState = f[5];

    // Each handler writes only to the ShakNo of its own dataset, reading that dataset's UserID
    // field pointer taken above.
    UserInfo->OnCalcFields = [this](TClientDataSet &ds) { UserInfoCalcFields(ds); };
    UserInfo1->OnCalcFields = [this](TClientDataSet &ds) { UserInfo1CalcFields(ds); };
    UserInfo2->OnCalcFields = [this](TClientDataSet &ds) { UserInfo2CalcFields(ds); };
}

TDM::~TDM() = default;

QString ShakNoOf(const TField &userId)
{
    const QString t = userId.AsString(); // empty when the field holds no value
    // Worked cases: "42" becomes "00042"; "123456" has a negative pad count, which is clamped to
    // 0, and is kept as it is; an empty ID becomes "00000".
    const QString padded = QString(std::max<qsizetype>(0, 5 - t.size()), QLatin1Char('0')) + t;
    return IfThenText(t.size() < 5, padded, t);
}

void TDM::UserInfoCalcFields(TClientDataSet &) { UserInfoShakNo->SetAsString(ShakNoOf(*UserInfoUserID)); }
void TDM::UserInfo1CalcFields(TClientDataSet &) { UserInfo1ShakNo->SetAsString(ShakNoOf(*UserInfo1UserID)); }
void TDM::UserInfo2CalcFields(TClientDataSet &) { UserInfo2ShakNo->SetAsString(ShakNoOf(*UserInfo2UserID)); }

void LoadDataSet(TClientDataSet &dataSet, const std::function<std::shared_ptr<const qv::protocol::Packet>()> &fetch)
{
    dataSet.Close();
    dataSet.IndexName.clear();
    dataSet.SetData(fetch());
    dataSet.Open();
}

void LoadDataSet(TClientDataSet &dataSet, std::shared_ptr<const qv::protocol::Packet> packet)
{
    // The lambda holds packet by reference. It is safe because fetch runs inside the inner call,
    // before this function returns, and the packet is moved out of it only once.
    LoadDataSet(dataSet, [&packet] { return std::move(packet); });
}

void LoadDataSet(TClientDataSet &dataSet, const TClientDataSet &source)
{
    dataSet.Close();
    dataSet.IndexName.clear();
    dataSet.SetData(source);
    dataSet.Open();
}

void ConnectServer()
{
    // If Open throws, no client is made and ServerProxy keeps whatever it held before.
    DM->SQLConnection.Open();
    // The one-argument form makes the client own the datasets that RemGetDataSet returns. If
    // DBXConnection() yields null, the client's constructor raises EInvalidOperation, and
    // ServerProxy is again left unchanged.
    auto client = std::make_unique<TServerMethods1Client>(DM->SQLConnection.DBXConnection());
    // A client left over from an attempt that failed after connecting is freed.
    ServerProxy.reset(std::move(client));
}

void DisconnectServer()
{
    ServerProxy.release().reset(); // emptied first, then freed with its commands
    if (DM->SQLConnection.Connected())
        DM->SQLConnection.Close();
}
