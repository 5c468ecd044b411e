/*
 * Builds what the DBX tests open against a test server: the connection fields and parameter lines
 * as the data module stores them, with host and port then pointed elsewhere, plus server options.
 */
#pragma once
// The connection settings the data module stores, pointed at a test server.

#include "platform/dbx/SqlExpr.h"
#include "tests/support/server_process.h"

#include <QString>

inline void configure(TSQLConnection &connection, const QString &host, int port) {
    connection.ConnectionName = "DataSnapCONNECTION";
    connection.DriverName = "DataSnap";
    connection.LoginPrompt = false;
    connection.Params().Add("DriverName=DataSnap");
    connection.Params().Add("ConnectionString=DriverName=DataSnap");
    connection.Params().Add("HostName=127.0.0.1");
    // SetValues replaces the HostName line added above where it stands, so the line order stays as
    // stored.
    connection.Params().SetValues("HostName", host);
    connection.Params().SetValues("Port", QString::number(port));
}

inline qv::test::ServerOptions withApplicants(int n) {
    qv::test::ServerOptions options;
    options.applicants = n;
    return options;
}
