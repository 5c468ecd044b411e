/*
 * Builds a result packet with the five applicant columns and a chosen number of rows, for
 * benchmarks that need a list of a given size.
 */
#pragma once
// A list of applicants as the server sends it, highest user ID first.

#include "protocol/value.h"

#include <memory>

inline std::shared_ptr<const qv::protocol::Packet> applicantList(int rows)
{
    using qv::protocol::ColumnType;
    using qv::protocol::Value;
    auto packet = std::make_shared<qv::protocol::Packet>();
    packet->columns = {{"UserID", ColumnType::Integer}, {"LoginID", ColumnType::Text}, {"UserName", ColumnType::Text},
                       {"UserType", ColumnType::Text}, {"CurState", ColumnType::Text}};
    packet->rows.reserve(rows);
    // UserID counts down from rows to 1 and every text cell is the same; rows of zero gives an
    // empty packet.
    for (int i = rows; i > 0; --i)
        packet->rows.push_back({Value(i), Value("440102200801010000"), Value("张小明"), Value("普通帐户"),
                                Value("审核通过")});
    return packet;
}
