/*
 * Shows a TClientDataSet in a Qt table. TDataSetModel fetches each cell on demand through
 * FieldValueAt(). It resets itself when the dataset emits dataChanged, and it refreshes only the
 * indicator headers of the old and new rows when the cursor moves. TDBGridEh presents that model
 * read-only with one selectable row and writes the selected row back as the dataset's record
 * number. The same view spreads the viewport width over the columns in proportion to stored
 * shares. It recomputes the widths on resize, on model reset and after the manager drags a column,
 * and m_fitting keeps it from reacting to its own resizing.
 */
#include "platform/db/DBGrids.h"

#include <QHeaderView>
#include <QResizeEvent>
#include <numeric>

TDataSetModel::TDataSetModel(TClientDataSet *dataSet, std::vector<TColumnEh> columns, QObject *parent)
    : QAbstractTableModel(parent), m_dataSet(dataSet), m_columns(std::move(columns))
{
    connect(dataSet, &TClientDataSet::dataChanged, this, &TDataSetModel::reset);
    connect(dataSet, &TClientDataSet::currentChanged, this, [this](int recNo) {
        const int old = m_current;
        m_current = recNo;
        // Record numbers are 1-based and 0 means none, so only numbers within the current row
        // count name a header section.
        if (old > 0 && old <= m_rows)
            emit headerDataChanged(Qt::Vertical, old - 1, old - 1);
        if (recNo > 0 && recNo <= m_rows)
            emit headerDataChanged(Qt::Vertical, recNo - 1, recNo - 1);
    });
    reset();
}

void TDataSetModel::reset()
{
    beginResetModel();
    m_fields.clear();
    // Field pointers are looked up only while the dataset is open. A column whose field is missing
    // holds null and shows empty cells.
    if (m_dataSet->Active()) {
        for (const auto &column : m_columns)
            m_fields.push_back(m_dataSet->FindField(column.FieldName));
    }
    // The row count is fixed until the next reset, so rows deleted through the dataset show only
    // after its dataChanged.
    m_rows = m_dataSet->RecordCount();
    m_current = m_dataSet->RecNo();
    endResetModel();
}

int TDataSetModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : m_rows;
}

int TDataSetModel::columnCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(m_columns.size());
}

QVariant TDataSetModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid())
        return {};
    switch (role) {
    case Qt::DisplayRole: {
        const TField *field = index.column() < int(m_fields.size()) ? m_fields[index.column()] : nullptr;
        if (!field)
            return {};
        try {
            // Errors raised by a calculation handler or a conversion blank the cell instead of
            // escaping into Qt's painting.
            return m_dataSet->FieldValueAt(index.row(), *field).toString();
        } catch (const std::exception &) {
            return {};
        }
    }
    case Qt::TextAlignmentRole:
        return int(Qt::AlignCenter);
    case Qt::BackgroundRole:
        // Record numbers start at 1: every second record is tinted.
        if ((index.row() + 1) % 2 == 0)
            return EvenRowColor;
        return {};
    default:
        return {};
    }
}

QVariant TDataSetModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation == Qt::Horizontal) {
        if (role == Qt::DisplayRole && section < int(m_columns.size()))
            return m_columns[section].Title;
        if (role == Qt::TextAlignmentRole)
            return int(Qt::AlignCenter);
        return {};
    }
    if (role == Qt::DisplayRole) {
        const QString number = QString::number(section + 1);
        // The current record's number gets an arrow in front, as set by the dataset's
        // currentChanged.
        return section + 1 == m_current ? QStringLiteral("▶") + number : number;
    }
    if (role == Qt::TextAlignmentRole)
        return int(Qt::AlignRight | Qt::AlignVCenter);
    return {};
}

// ---- TDBGridEh ---------------------------------------------------------------

TDBGridEh::TDBGridEh(TClientDataSet *dataSet, std::vector<TColumnEh> columns, QWidget *parent)
    : QTableView(parent), m_model(new TDataSetModel(dataSet, columns, this))
{
    // Rows cannot be edited, and selecting one selects it whole.
    setModel(m_model);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setFrameShape(QFrame::StyledPanel);
    setShowGrid(true);
    setWordWrap(false);

    QHeaderView *rows = verticalHeader();
    // A fixed section size keeps the view from measuring every row.
    rows->setSectionResizeMode(QHeaderView::Interactive);
    rows->setMinimumSectionSize(10);
    rows->setDefaultSectionSize(20);
    rows->setFixedWidth(56);

    QHeaderView *titles = horizontalHeader();
    titles->setSectionsMovable(true);
    titles->setSectionResizeMode(QHeaderView::Interactive);
    titles->setStretchLastSection(false);
    titles->setHighlightSections(false);
    titles->setMinimumSectionSize(1);
    for (const auto &column : columns)
        m_shares.push_back(column.WidthShare);

    // Selecting a row makes it the dataset's current record.
    connect(selectionModel(), &QItemSelectionModel::currentRowChanged, this,
            [dataSet](const QModelIndex &current) {
                // SetRecNo() emits currentChanged and the grid may reselect, so the check for an
                // unchanged number keeps the two from calling each other again and again.
                if (current.isValid() && dataSet->Active() && current.row() + 1 != dataSet->RecNo())
                    dataSet->SetRecNo(current.row() + 1);
            });
    // A column the manager drags sets the new proportion; the others follow.
    connect(horizontalHeader(), &QHeaderView::sectionResized, this, [this](int section, int, int newSize) {
        if (m_fitting || section >= int(m_shares.size()))
            return;
        for (int i = 0; i < int(m_shares.size()); ++i)
            m_shares[i] = std::max(1, i == section ? newSize : horizontalHeader()->sectionSize(i));
        fillWidth();
    });
    // A reset may bring a new column layout or scrollbar, so the widths are spread again.
    connect(m_model, &QAbstractItemModel::modelReset, this, [this] { fillWidth(); });
}

std::vector<int> TDBGridEh::ShareWidths(const std::vector<int> &shares, int width)
{
    std::vector<int> widths(shares.size(), 0);
    const long long total = std::accumulate(shares.begin(), shares.end(), 0LL);
    // With no positive total or width every column gets 0.
    if (total <= 0 || width <= 0)
        return widths;
    int used = 0;
    for (size_t i = 0; i < shares.size(); ++i) {
        widths[i] = int(shares[i] * width / total);
        used += widths[i];
    }
    if (!widths.empty())
        widths.back() += width - used; // the last column takes the rounding rest
    return widths;
}

void TDBGridEh::fillWidth()
{
    // The viewport width leaves out the always-shown vertical scrollbar.
    const int width = viewport()->width();
    if (m_fitting || width <= 0)
        return;
    // resizeSection() emits sectionResized, and the flag keeps the drag handler from treating
    // these calls as a drag by the manager.
    m_fitting = true;
    const auto widths = ShareWidths(m_shares, width);
    for (int i = 0; i < int(widths.size()); ++i)
        horizontalHeader()->resizeSection(i, widths[i]);
    m_fitting = false;
}

void TDBGridEh::resizeEvent(QResizeEvent *event)
{
    // The base handler runs first so the viewport already has its new size.
    QTableView::resizeEvent(event);
    fillWidth();
}
