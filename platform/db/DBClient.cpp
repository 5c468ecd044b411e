/*
 * Holds an in-memory dataset whose rows come whole from a shared packet, with fields read and
 * computed against one active record. TField reads its value through its dataset: data fields read
 * the cell that cell() finds, and calculated fields go through calcValue(), which runs
 * OnCalcFields once per packet position and caches the results. Deleting a record adds its packet
 * position to a sorted list, shared copy-on-write between datasets. baseIndex() turns a visible
 * record number into a packet position by skipping over that list. A dataset must be given data
 * and opened before it is read, and each open binds the fields to the packet's columns.
 */
#include "platform/db/DBClient.h"

#include <algorithm>

using qv::protocol::ColumnType;
using qv::protocol::Packet;
using qv::protocol::Value;

namespace {

// Gives the type names used in the type-mismatch message of bindFields().
const char *fieldTypeName(TFieldType type)
{
    switch (type) {
    case TFieldType::ftInteger: return "Integer";
    case TFieldType::ftString: return "WideString";
    case TFieldType::ftFloat: return "Float";
    case TFieldType::ftDateTime: return "DateTime";
    case TFieldType::ftBlob: return "Blob";
    }
    return "Unknown";
}

// A column type outside the listed cases is treated as text.
TFieldType fieldTypeOf(ColumnType type)
{
    switch (type) {
    case ColumnType::Integer: return TFieldType::ftInteger;
    case ColumnType::Float: return TFieldType::ftFloat;
    case ColumnType::Text: return TFieldType::ftString;
    case ColumnType::DateTime: return TFieldType::ftDateTime;
    case ColumnType::Blob: return TFieldType::ftBlob;
    }
    return TFieldType::ftString;
}

// Only the bool, 64-bit integer, double and string alternatives (variant indexes 1 to 4) become
// values, and every other alternative reads as null. Integers that fit are narrowed to int, so
// AsInteger() can take its fast path: 5 becomes int 5, while 3000000000 stays a qlonglong.
QVariant toVariant(const Value &v)
{
    switch (v.data.index()) {
    case 1: return std::get<bool>(v.data);
    case 2: {
        const auto i = std::get<std::int64_t>(v.data);
        if (i >= std::numeric_limits<int>::min() && i <= std::numeric_limits<int>::max())
            return int(i);
        return qlonglong(i);
    }
    case 3: return std::get<double>(v.data);
    case 4: return QString::fromUtf8(std::get<std::string>(v.data));
    default: return {};
    }
}

// The column a field binds to: names compare without regard to letter case,
// as the database's own column names do.
int columnOf(const Packet &packet, const QString &name)
{
    for (size_t i = 0; i < packet.columns.size(); ++i)
        if (QString::fromStdString(packet.columns[i].name).compare(name, Qt::CaseInsensitive) == 0)
            return int(i);
    // -1 means the packet has no such column, and bindFields() turns that into an error.
    return -1;
}

// One shared empty list, built on first use, lets loops over the deleted positions run without a
// null check.
const std::vector<int> &emptyDeleted()
{
    static const std::vector<int> none;
    return none;
}

} // namespace

// ---- TField ----------------------------------------------------------------

TField::TField(TClientDataSet *dataSet, QString name, TFieldType type, int size, TFieldKind kind)
    : m_dataSet(dataSet), m_name(std::move(name)), m_type(type), m_size(size), m_kind(kind)
{
}

QVariant TField::Value() const
{
    // A calculated field has no column, so its value comes from the cached results of
    // OnCalcFields.
    if (m_kind == TFieldKind::fkCalculated)
        return m_dataSet->calcValue(*this);
    const auto *c = m_dataSet->cell(*this);
    // cell() gives null when the dataset is closed or empty, or when the field is unbound.
    if (!c)
        return {};
    return toVariant(*c);
}

bool TField::IsNull() const { return Value().isNull(); }

QString TField::AsString() const
{
    const QVariant v = Value();
    if (v.isNull())
        return {};
    // Doubles are written with 15 significant digits, so 1.0/3 reads as "0.333333333333333".
    if (v.typeId() == QMetaType::Double)
        return QString::number(v.toDouble(), 'g', 15);
    return v.toString();
}

int TField::AsInteger() const
{
    const QVariant v = Value();
    if (v.isNull())
        return 0;
    if (v.typeId() == QMetaType::Int)
        return v.toInt();
    // Wide integers, floats and text go through the text form and StrToInt, whose rules decide the
    // result or the error.
    return StrToInt(AsString());
}

double TField::AsFloat() const
{
    const QVariant v = Value();
    if (v.isNull())
        return 0;
    bool ok = false;
    const double d = v.toDouble(&ok);
    // A text that does not parse as a number raises EConvertError rather than reading as 0.
    if (!ok)
        throw EConvertError(QStringLiteral("'%1' is not a valid floating point value").arg(v.toString()));
    return d;
}

void TField::SetAsString(const QString &value)
{
    // Writing is allowed only from inside OnCalcFields, into the slot calcValue() is filling at
    // that moment.
    if (m_kind != TFieldKind::fkCalculated || !m_dataSet->m_calculating)
        throw EDatabaseError(QStringLiteral("Field '%1' cannot be modified").arg(m_name));
    m_dataSet->m_calcValues[m_calcSlot] = value;
}

// ---- TClientDataSet --------------------------------------------------------

TClientDataSet::TClientDataSet(QString name, QObject *parent)
    : QObject(parent), m_name(std::move(name))
{
}

TClientDataSet::~TClientDataSet() = default;

TField *TClientDataSet::AddField(const QString &name, TFieldType type, int size, TFieldKind kind)
{
    // Adding one field makes the whole field list persistent, so bindFields() stops building
    // fields from each packet.
    m_persistent = true;
    auto field = std::make_unique<TField>(this, name, type, size, kind);
    // Calculated fields are numbered 0, 1, 2… in the order they are added, and each number indexes
    // m_calcValues.
    if (kind == TFieldKind::fkCalculated)
        field->m_calcSlot = m_calcCount++;
    m_fields.push_back(std::move(field));
    return m_fields.back().get();
}

void TClientDataSet::Close()
{
    if (!m_active)
        return;
    m_active = false;
    // The packet and deletion list are kept. Only the cursor resets, and the calculation cache is
    // marked stale.
    m_record = 0;
    m_eof = m_bof = true;
    m_calcBase = -1;
    emit dataChanged();
}

void TClientDataSet::SetData(std::shared_ptr<const Packet> packet)
{
    Close();
    m_packet = std::move(packet);
    // Deleted positions refer to the old packet, so they are dropped together with it. The dataset
    // is left closed until Open().
    m_deleted.reset();
}

void TClientDataSet::SetData(const TClientDataSet &source)
{
    source.requireActive();
    Close();
    // Only the pointers are copied. Delete() replaces the list instead of changing it, so later
    // deletions on either dataset leave the other's rows alone.
    m_packet = source.m_packet;
    m_deleted = source.m_deleted;
}

void TClientDataSet::bindFields()
{
    static const Packet emptyPacket;
    const Packet &packet = m_packet ? *m_packet : emptyPacket;
    if (!m_persistent) {
        // Rebuilding destroys the earlier TField objects, so pointers taken from FindField before
        // this open no longer hold.
        m_fields.clear();
        for (const auto &column : packet.columns) {
            auto field = std::make_unique<TField>(this, QString::fromStdString(column.name),
                                                  fieldTypeOf(column.type), 0, TFieldKind::fkData);
            // Built fields map one-to-one onto the columns: field i reads column i.
            field->m_column = int(m_fields.size());
            m_fields.push_back(std::move(field));
        }
        return;
    }
    for (auto &field : m_fields) {
        if (field->m_kind != TFieldKind::fkData)
            continue;
        const int column = columnOf(packet, field->m_name);
        if (column < 0)
            throw EDatabaseError(QStringLiteral("%1: Field '%2' not found").arg(m_name, field->m_name));
        const TFieldType actual = fieldTypeOf(packet.columns[column].type);
        // A text field also accepts a date-time column. An integer field on a float column, for
        // example, fails.
        const bool fits = actual == field->m_type
                          || (field->m_type == TFieldType::ftString && actual == TFieldType::ftDateTime);
        if (!fits)
            throw EDatabaseError(QStringLiteral("Type mismatch for field '%1', expecting: %2 actual: %3")
                                     .arg(field->m_name, fieldTypeName(field->m_type), fieldTypeName(actual)));
        field->m_column = column;
    }
}

void TClientDataSet::Open()
{
    if (m_active)
        return;
    // bindFields() may throw before m_active is set, which leaves the dataset closed.
    bindFields();
    m_calcValues.assign(m_calcCount, QVariant());
    m_calcBase = -1;
    m_active = true;
    m_record = 0;
    m_bof = true;
    // An empty dataset opens with both Bof and Eof true.
    m_eof = RecordCount() == 0;
    emit dataChanged();
    emit currentChanged(RecNo());
}

QString ClosedDataSetMessage()
{
    // A list whose last load failed stays closed: only a new sign-in loads it.
    return QStringLiteral("数据没有载入，无法进行这项操作。请重新启动本程序并登录");
}

void TClientDataSet::requireActive() const
{
    if (!m_active)
        throw EDatabaseError(ClosedDataSetMessage());
}

int TClientDataSet::RecordCount() const
{
    if (!m_active || !m_packet)
        return 0;
    const int deleted = m_deleted ? int(m_deleted->size()) : 0;
    // The visible count is the packet rows minus the deleted positions: for example 10 rows with 2
    // deleted gives 8.
    return int(m_packet->rows.size()) - deleted;
}

int TClientDataSet::RecNo() const
{
    return RecordCount() == 0 ? 0 : m_record + 1;
}

int TClientDataSet::baseIndex(int record) const
{
    // Each deleted position at or before the candidate shifts it one further.
    int position = record;
    // The list must stay sorted for the early break to hold. With deleted {1,3}, record 2 starts
    // at 2, moves past 1 to 3, then past 3 to 4, so it lands on packet row 4, the third of the
    // remaining rows 0, 2 and 4.
    for (int gone : m_deleted ? *m_deleted : emptyDeleted()) {
        if (gone <= position)
            ++position;
        else
            break;
    }
    return position;
}

void TClientDataSet::moveTo(int record)
{
    const int count = RecordCount();
    // Bof and Eof record an attempt to move past either end. The cursor itself is clamped, so with
    // 3 records a move to 3 sets Eof and leaves the cursor at 2.
    m_bof = record < 0 || count == 0;
    m_eof = record >= count || count == 0;
    m_record = std::clamp(record, 0, std::max(count - 1, 0));
    emit currentChanged(RecNo());
}

// moveTo(0) clears Bof on a non-empty dataset, and First() sets it again, as Last() does for Eof.
void TClientDataSet::First() { requireActive(); moveTo(0); m_bof = true; }
void TClientDataSet::Last() { requireActive(); moveTo(RecordCount() - 1); m_eof = true; }
void TClientDataSet::Next() { requireActive(); moveTo(m_record + 1); }
void TClientDataSet::Prior() { requireActive(); moveTo(m_record - 1); }
void TClientDataSet::MoveBy(int distance) { requireActive(); moveTo(m_record + distance); }
void TClientDataSet::SetRecNo(int recNo) { requireActive(); moveTo(recNo - 1); }

void TClientDataSet::Delete()
{
    requireActive();
    if (RecordCount() == 0)
        throw EDatabaseError(QStringLiteral("没有数据，无法进行这项操作"));
    const int gone = baseIndex(m_record);
    // A fresh copy is built rather than the shared list being changed, so datasets given this data
    // by SetData(source) keep the row.
    auto deleted = std::make_shared<std::vector<int>>(m_deleted ? *m_deleted : emptyDeleted());
    deleted->insert(std::lower_bound(deleted->begin(), deleted->end(), gone), gone);
    m_deleted = std::move(deleted);
    m_calcBase = -1;
    emit dataChanged();
    // The cursor keeps its index, which now shows the following record. Deleting the last record
    // moves it back one. Deleting the only record gives moveTo(-1), which sets Bof and Eof.
    moveTo(std::min(m_record, RecordCount() - 1));
}

TField *TClientDataSet::FindField(const QString &name) const
{
    // The first field whose name matches without regard to case is returned.
    for (const auto &field : m_fields)
        if (field->m_name.compare(name, Qt::CaseInsensitive) == 0)
            return field.get();
    return nullptr;
}

TField *TClientDataSet::FieldByName(const QString &name) const
{
    if (auto *field = FindField(name))
        return field;
    throw EDatabaseError(QStringLiteral("%1: Field '%2' not found").arg(m_name, name));
}

const Value *TClientDataSet::cell(const TField &field) const
{
    if (!m_active || field.m_column < 0 || RecordCount() == 0)
        return nullptr;
    // m_activeBase overrides the cursor while calculated fields are computed or FieldValueAt()
    // reads a given record.
    const int base = m_activeBase >= 0 ? m_activeBase : baseIndex(m_record);
    return &m_packet->rows[base][field.m_column];
}

QVariant TClientDataSet::calcValue(const TField &field) const
{
    if (!m_active || RecordCount() == 0)
        return {};
    // Inside OnCalcFields a calculated field reads its slot as filled so far, so one handler can
    // use values it set earlier.
    if (m_calculating)
        return m_calcValues[field.m_calcSlot];
    const int base = m_activeBase >= 0 ? m_activeBase : baseIndex(m_record);
    // The cache is keyed by packet position, not record number, and Delete() and Close() reset the
    // key to -1 so positions that shift force a recount.
    if (base != m_calcBase) {
        // Computes the record's calculated fields with the record as the active one.
        const int saved = m_activeBase;
        m_activeBase = base;
        m_calcValues.assign(m_calcCount, QVariant());
        m_calculating = true;
        try {
            if (OnCalcFields)
                OnCalcFields(const_cast<TClientDataSet &>(*this));
        } catch (...) {
            // After a throw the cache key is left unchanged, so the next read runs the handler
            // again.
            m_calculating = false;
            m_activeBase = saved;
            throw;
        }
        m_calculating = false;
        m_activeBase = saved;
        m_calcBase = base;
    }
    return m_calcValues[field.m_calcSlot];
}

QVariant TClientDataSet::FieldValueAt(int record, const TField &field) const
{
    if (!m_active || record < 0 || record >= RecordCount())
        return {};
    const int saved = m_activeBase;
    // Pointing the active record at the given position makes data and calculated fields alike read
    // that record while the cursor stays put.
    m_activeBase = baseIndex(record);
    QVariant v;
    try {
        v = field.Value();
    } catch (...) {
        m_activeBase = saved;
        throw;
    }
    m_activeBase = saved;
    return v;
}
