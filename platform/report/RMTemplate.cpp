// Reading a report template from its JSON form.

#include "platform/report/RMReport.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <algorithm>

// Resources of a static library are registered by hand.
static void initReportResources()
{
    // LoadFromResource runs this before every load, so the registration is repeated on each call.
    Q_INIT_RESOURCE(report);
}

namespace {

// Reads the typed values of one JSON object, naming the faulty key on error.
class Reader {
public:
    // m_where is the dotted path of this object within the template, such as
    // "report.page.margins", and is put before the key in every error message.
    Reader(QJsonObject object, QString where) : m_object(std::move(object)), m_where(std::move(where)) {}

    // The message names the path, key and fault, e.g. path "report.page", key "paperWidth", fault
    // "must be a number" gives "report.page.paperWidth must be a number". Being noreturn lets
    // callers such as choice end on it without a return.
    [[noreturn]] void fail(const QString &key, const QString &what) const
    {
        throw ERMReportError(QStringLiteral("报表模板有误（%1.%2 %3），不能生成报表。请重新安装本程序").arg(m_where, key, what));
    }

    bool has(const QString &key) const { return m_object.contains(key); }

    // A missing key gives an undefined value, which is not a double, so a required key that is
    // absent fails here as well.
    double number(const QString &key) const
    {
        const QJsonValue v = m_object.value(key);
        if (!v.isDouble())
            fail(key, QStringLiteral("must be a number"));
        return v.toDouble();
    }
    // The fallback is used only when the key is absent: "gap": "3" still throws, while no "gap" at
    // all returns the fallback.
    double number(const QString &key, double fallback) const { return has(key) ? number(key) : fallback; }

    QString text(const QString &key) const
    {
        const QJsonValue v = m_object.value(key);
        if (!v.isString())
            fail(key, QStringLiteral("must be a text"));
        return v.toString();
    }
    QString text(const QString &key, const QString &fallback) const { return has(key) ? text(key) : fallback; }

    bool flag(const QString &key, bool fallback) const
    {
        if (!has(key))
            return fallback;
        const QJsonValue v = m_object.value(key);
        if (!v.isBool())
            fail(key, QStringLiteral("must be true or false"));
        return v.toBool();
    }

    // The child Reader extends the path, so "report" plus "page" gives "report.page" and faults
    // deeper down name the full path.
    Reader object(const QString &key) const
    {
        const QJsonValue v = m_object.value(key);
        if (!v.isObject())
            fail(key, QStringLiteral("must be an object"));
        return Reader(v.toObject(), m_where + QLatin1Char('.') + key);
    }

    QJsonArray array(const QString &key) const
    {
        const QJsonValue v = m_object.value(key);
        if (!v.isArray())
            fail(key, QStringLiteral("must be an array"));
        return v.toArray();
    }

    // Names match exactly and case-sensitively, so "Center" fails where "center" is listed. A
    // present key that is not a string fails inside text.
    template <typename E>
    E choice(const QString &key, std::initializer_list<std::pair<const char *, E>> choices, E fallback) const
    {
        if (!has(key))
            return fallback;
        const QString value = text(key);
        for (const auto &[name, e] : choices)
            if (value == QLatin1String(name))
                return e;
        fail(key, QStringLiteral("has the unknown value \"%1\"").arg(value));
    }

    // Gives the object unchecked; objectDefaults is read this way and checked only once it is
    // merged into each object.
    const QJsonObject &raw() const { return m_object; }

private:
    QJsonObject m_object;
    QString m_where;
};

// An object's own keys over the template's defaults for text objects.
QJsonObject merged(QJsonObject defaults, const QJsonObject &own)
{
    // An own key replaces the default value whole, nested objects included: an own "font" holding
    // only "size" drops the default font's "name", which readMemo then reports as missing.
    for (auto it = own.begin(); it != own.end(); ++it)
        defaults.insert(it.key(), it.value());
    return defaults;
}

// name, left, top, width, height, font.name and font.size are required; every other key falls
// back.
TRMMemoView readMemo(const Reader &r)
{
    TRMMemoView m;
    m.Name = r.text(QStringLiteral("name"));
    m.Left = r.number(QStringLiteral("left"));
    m.Top = r.number(QStringLiteral("top"));
    m.Width = r.number(QStringLiteral("width"));
    m.Height = r.number(QStringLiteral("height"));
    m.Memo = r.text(QStringLiteral("text"), QString());
    const Reader font = r.object(QStringLiteral("font"));
    m.Font.Name = font.text(QStringLiteral("name"));
    m.Font.Size = font.number(QStringLiteral("size"));
    m.Font.Bold = font.flag(QStringLiteral("bold"), false);
    if (m.Font.Size <= 0)
        font.fail(QStringLiteral("size"), QStringLiteral("must be positive"));
    m.HAlign = r.choice(QStringLiteral("hAlign"),
                        {{"left", TRMHAlign::Left}, {"center", TRMHAlign::Center}, {"right", TRMHAlign::Right}},
                        TRMHAlign::Left);
    m.VAlign = r.choice(QStringLiteral("vAlign"),
                        {{"top", TRMVAlign::Top}, {"center", TRMVAlign::Center}, {"bottom", TRMVAlign::Bottom}},
                        TRMVAlign::Top);
    // Each listed side is set true and no side is ever cleared; a non-string entry becomes an
    // empty string and fails as an unknown side.
    if (r.has(QStringLiteral("frame"))) {
        for (const QJsonValue side : r.array(QStringLiteral("frame"))) {
            const QString s = side.toString();
            if (s == QLatin1String("left")) m.Frame.Left = true;
            else if (s == QLatin1String("top")) m.Frame.Top = true;
            else if (s == QLatin1String("right")) m.Frame.Right = true;
            else if (s == QLatin1String("bottom")) m.Frame.Bottom = true;
            else r.fail(QStringLiteral("frame"), QStringLiteral("has the unknown side \"%1\"").arg(s));
        }
    }
    // The fallback is the memo's current value, so an absent key keeps whatever a
    // default-constructed TRMMemoView holds.
    m.Frame.Width = r.number(QStringLiteral("frameWidth"), m.Frame.Width);
    m.AutoWidth = r.flag(QStringLiteral("autoWidth"), false);
    m.CenterInBand = r.flag(QStringLiteral("centerInBand"), false);
    m.Gap = r.number(QStringLiteral("gap"), m.Gap);
    // Checked after every key is read, so a type fault in a later key is reported first; the
    // message names "width" even when only the height is at fault.
    if (m.Width <= 0 || m.Height <= 0)
        r.fail(QStringLiteral("width"), QStringLiteral("and height must be positive"));
    return m;
}

// names is shared across every band, so an object name may appear once in the whole template, not
// just once per band.
TRMBand readBand(const Reader &r, const QJsonObject &objectDefaults, QSet<QString> &names)
{
    TRMBand b;
    b.Name = r.text(QStringLiteral("name"));
    b.Type = r.choice(QStringLiteral("type"),
                      {{"reportTitle", TRMBandType::ReportTitle},
                       {"pageHeader", TRMBandType::PageHeader},
                       {"masterData", TRMBandType::MasterData},
                       {"footer", TRMBandType::Footer},
                       {"pageFooter", TRMBandType::PageFooter}},
                      TRMBandType::MasterData);
    // The MasterData fallback never survives: an absent type fails here, and an unknown type has
    // already failed inside choice.
    if (!r.has(QStringLiteral("type")))
        r.fail(QStringLiteral("type"), QStringLiteral("is missing"));
    b.Left = r.number(QStringLiteral("left"), 0);
    b.Top = r.number(QStringLiteral("top"));
    b.Width = r.number(QStringLiteral("width"));
    b.Height = r.number(QStringLiteral("height"));
    if (b.Width <= 0 || b.Height <= 0)
        r.fail(QStringLiteral("width"), QStringLiteral("and height must be positive"));
    // objects is optional, so a band with no objects is allowed.
    const QJsonArray objects = r.has(QStringLiteral("objects")) ? r.array(QStringLiteral("objects")) : QJsonArray();
    for (qsizetype i = 0; i < objects.size(); ++i) {
        if (!objects[i].isObject())
            r.fail(QStringLiteral("objects[%1]").arg(i), QStringLiteral("must be an object"));
        // The path starts from the band's name rather than its index, so the third object of band
        // "Detail" reports as "Detail.objects[2]".
        const Reader o(merged(objectDefaults, objects[i].toObject()),
                       QStringLiteral("%1.objects[%2]").arg(b.Name).arg(i));
        TRMMemoView memo = readMemo(o);
        // The duplicate check comes after readMemo, so the name has already been validated; the
        // first object keeps the name and the second throws.
        if (names.contains(memo.Name))
            o.fail(QStringLiteral("name"), QStringLiteral("\"%1\" is used twice").arg(memo.Name));
        names.insert(memo.Name);
        b.Objects.push_back(std::move(memo));
    }
    return b;
}

} // namespace

QPageSize TRMPage::PageSize() const
{
    // A PaperSize of 9 selects Qt's A4 size and ignores PaperWidth and PaperHeight; any other
    // value builds a millimetre size from them, kept exact rather than snapped to a nearby
    // standard size.
    if (PaperSize == 9)
        return QPageSize(QPageSize::A4);
    return QPageSize(QSizeF(PaperWidth, PaperHeight), QPageSize::Millimeter, QString(), QPageSize::ExactMatch);
}

QPageLayout TRMPage::Layout() const
{
    return QPageLayout(PageSize(), Orientation, QMarginsF(MarginLeft, MarginTop, MarginRight, MarginBottom),
                       QPageLayout::Millimeter);
}

TRMReport::TRMReport() = default;

void TRMReport::LoadFromResource(const QString &path)
{
    initReportResources();
    LoadFromFile(path);
}

// fileName becomes the origin that parse errors name.
void TRMReport::LoadFromFile(const QString &fileName)
{
    QFile file(fileName);
    if (!file.open(QIODevice::ReadOnly))
        throw ERMReportError(QStringLiteral("无法打开报表模板“%1”（%2），不能生成报表。请重新安装本程序").arg(fileName, file.errorString()));
    LoadFromJson(file.readAll(), fileName);
}

// Page and bands are built in locals first, so a fault found in them leaves the template loaded
// before in place.
void TRMReport::LoadFromJson(const QByteArray &json, const QString &origin)
{
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(json, &error);
    // A document that parses but is not an object, such as a top-level array, is reported as "not
    // a JSON object".
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        throw ERMReportError(QStringLiteral("报表模板“%1”格式有误（%2），不能生成报表。请重新安装本程序")
                                 .arg(origin, error.error != QJsonParseError::NoError ? error.errorString()
                                                                                      : QStringLiteral("not a JSON object")));
    const Reader root(doc.object(), QStringLiteral("report"));

    TRMPage page;
    const Reader p = root.object(QStringLiteral("page"));
    page.Name = p.text(QStringLiteral("name"), QStringLiteral("Page1"));
    // The fallback 256 is not 9, so without "paperSize" the page takes its size from paperWidth
    // and paperHeight.
    page.PaperSize = int(p.number(QStringLiteral("paperSize"), 256));
    // Required even when paperSize is 9, where PageSize does not use them.
    page.PaperWidth = p.number(QStringLiteral("paperWidth"));
    page.PaperHeight = p.number(QStringLiteral("paperHeight"));
    page.Orientation = p.choice(QStringLiteral("orientation"),
                                {{"portrait", QPageLayout::Portrait}, {"landscape", QPageLayout::Landscape}},
                                QPageLayout::Portrait);
    const Reader margins = p.object(QStringLiteral("margins"));
    page.MarginLeft = margins.number(QStringLiteral("left"));
    page.MarginTop = margins.number(QStringLiteral("top"));
    page.MarginRight = margins.number(QStringLiteral("right"));
    page.MarginBottom = margins.number(QStringLiteral("bottom"));
    page.AutoHCenter = p.flag(QStringLiteral("autoHCenter"), false);
    if (page.PaperWidth <= 0 || page.PaperHeight <= 0)
        p.fail(QStringLiteral("paperWidth"), QStringLiteral("and paperHeight must be positive"));

    // objectDefaults is optional but must be an object when present.
    const QJsonObject defaults = root.has(QStringLiteral("objectDefaults"))
                                     ? root.object(QStringLiteral("objectDefaults")).raw()
                                     : QJsonObject();
    const QJsonArray bands = root.array(QStringLiteral("bands"));
    QSet<QString> names;
    for (qsizetype i = 0; i < bands.size(); ++i) {
        if (!bands[i].isObject())
            root.fail(QStringLiteral("bands[%1]").arg(i), QStringLiteral("must be an object"));
        TRMBand band = readBand(Reader(bands[i].toObject(), QStringLiteral("bands[%1]").arg(i)), defaults, names);
        // Each band type may occur only once, so with five types a template holds at most five
        // bands; the error names both bands.
        for (const TRMBand &other : page.Bands)
            if (other.Type == band.Type)
                throw ERMReportError(QStringLiteral("报表模板有误（%1和%2是同一种栏），不能生成报表。请重新安装本程序")
                                         .arg(other.Name, band.Name));
        page.Bands.push_back(std::move(band));
    }
    // The stable sort keeps file order among equal Tops: bands A, B, C with Tops 100, 20, 20 end
    // up as B, C, A.
    std::stable_sort(page.Bands.begin(), page.Bands.end(),
                     [](const TRMBand &a, const TRMBand &b) { return a.Top < b.Top; });

    m_name = root.text(QStringLiteral("name"), QStringLiteral("RMReport1"));
    m_dataSetAlias = root.text(QStringLiteral("dataSet"), QString());
    m_page = std::move(page);
    // m_pages is emptied so nothing made from an earlier template remains.
    m_pages.clear();
}

// Matches case-insensitively, searching bands in sorted Top order and then each band's objects in
// file order. The pointer points into m_page's bands; null means no match.
TRMMemoView *TRMReport::FindObject(const QString &name)
{
    for (TRMBand &band : m_page.Bands)
        for (TRMMemoView &memo : band.Objects)
            if (memo.Name.compare(name, Qt::CaseInsensitive) == 0)
                return &memo;
    return nullptr;
}
