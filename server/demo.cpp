/*
 * Builds a new database for the init command and, with --demo, fills it with demonstration rows.
 * initDatabase checks the options, makes the data directory, clears what an interrupted build
 * left, and has Database::createFile run fillDemo on the new file. fillDemo writes an
 * administrator, a guest, the requested number of applicants with made-up names and
 * identity-shaped login ids, one school and three lottery settings, all in one transaction.
 * storedPassword turns a UTF-8 password into the hexadecimal DES form that UserPwd holds; it uses
 * toUtf16 for the password.
 */
#include "server/demo.h"

#include "protocol/des.h"
#include "protocol/json.h"
#include "server/database.h"

#include <iterator>
#include <chrono>
#include <random>
#include <stdexcept>

namespace qv::server {
namespace {

// The input is validated first, so each lead byte can be trusted to have its continuation bytes;
// code points above U+FFFF become surrogate pairs. Example: F0 9F 98 80 decodes to 0x1F600;
// 0x1F600 - 0x10000 = 0xF600, giving 0xD800 + 0x3D and 0xDC00 + 0x200, the pair D83D DE00.
std::u16string toUtf16(const std::string &utf8) {
    if (!protocol::isValidUtf8(utf8)) throw std::runtime_error("the password is not valid UTF-8");
    std::u16string out;
    for (std::size_t i = 0; i < utf8.size();) {
        const auto c = static_cast<unsigned char>(utf8[i]);
        char32_t cp;
        int len;
        // The lead byte gives the sequence length and its payload bits: below 0x80 one byte, up to
        // 0xDF two, up to 0xEF three, above that four. Valid text has no lone continuation byte
        // (0x80 to 0xBF) in this position.
        if (c < 0x80) { cp = c; len = 1; }
        else if (c < 0xE0) { cp = c & 0x1F; len = 2; }
        else if (c < 0xF0) { cp = c & 0x0F; len = 3; }
        else { cp = c & 0x07; len = 4; }
        for (int k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
        i += static_cast<std::size_t>(len);
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
    }
    return out;
}

// Surnames and given-name characters; the names are drawn at random from
// them, so they are plausible but belong to nobody in particular.
constexpr const char *kSurnames[] = {
    "王", "李", "张", "刘", "陈", "杨", "黄", "赵", "吴", "周", "徐", "孙", "马", "朱", "胡",
    "郭", "何", "高", "林", "罗", "郑", "梁", "谢", "宋", "唐", "许", "韩", "冯", "邓", "曹",
    "彭", "曾", "肖", "田", "董", "袁", "潘", "于", "蒋", "蔡", "余", "杜", "叶", "程", "苏",
    "魏", "吕", "丁", "任", "沈", "姚", "卢", "姜", "崔", "钟", "谭", "陆", "汪", "范", "欧阳"};
constexpr const char *kGiven[] = {
    "子", "涵", "浩", "宇", "梓", "轩", "欣", "怡", "雨", "泽", "一", "诺", "思", "睿", "佳", "琪",
    "俊", "杰", "晨", "曦", "若", "溪", "嘉", "豪", "语", "桐", "明", "辉", "诗", "雅", "博", "文",
    "可", "馨", "天", "佑", "安", "然", "书", "瑶", "沐", "阳", "锦", "程", "心", "悦", "奕", "辰",
    "梦", "琳", "宏", "远", "静", "姝", "皓", "乐", "萱", "昊", "霖", "芷", "铭", "航"};

// Plain modulo keeps the sequence the same with every standard library.
std::string fictitiousName(std::mt19937 &rng) {
    // Every name costs two or four draws, so each name depends on all the names drawn before it.
    // The same seed and the same count give the same list.
    std::string name = kSurnames[rng() % std::size(kSurnames)];
    name += kGiven[rng() % std::size(kGiven)];
    // Three draws in four leave a remainder other than 0 and add a second given-name character;
    // otherwise the given name has one character.
    if (rng() % 4 != 0) name += kGiven[rng() % std::size(kGiven)];
    return name;
}

// 18 digits shaped like an identity number: a region code that no region
// has (99xxxx), a birth date, a sequence and a final digit.
std::string fictitiousLoginId(int index) {
    using namespace std::chrono;
    // Each run of 1000 indexes shares one birth date, counted in days from the starting day, and
    // index % 1000 is the sequence. Example: index 1234 is one day after the starting day with
    // sequence 234.
    const sys_days born = sys_days(year{2017} / January / 1) + days(index / 1000);
    const year_month_day ymd(born);
    char text[24];
    std::snprintf(text, sizeof text, "990107%04d%02u%02u%03d", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), index % 1000);
    std::string id(text);
    int sum = 0;
    // The final digit is the sum of each digit times its position plus 3, modulo 10: the first
    // digit weighs 3 and the seventeenth weighs 19. The 17 formatted digits plus this one make the
    // 18.
    for (std::size_t i = 0; i < id.size(); ++i) sum += (id[i] - '0') * static_cast<int>(i + 3);
    id.push_back(static_cast<char>('0' + sum % 10));
    return id;
}

// Runs inside the callback of Database::createFile on the new database. BEGIN IMMEDIATE and COMMIT
// put every row into one transaction, so the applicant inserts are written together.
void fillDemo(Database &db, const InitOptions &options) {
    const std::string now = localDateTime();
    db.exec("BEGIN IMMEDIATE");
    Statement user = db.prepare(
        "INSERT INTO UserInfo(UserID, LoginID, UserName, UserPwd, UserType, CurState, RegSchoolID, UpdateDate)"
        " VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
    // One prepared INSERT serves every account: reset clears the previous run before the new
    // values are bound. A null password is stored as SQL NULL. Every row gets the same state,
    // school 1 and the same timestamp.
    auto addUser = [&](std::int64_t id, const std::string &login, const std::string &name,
                       const std::string *password, const char *type) {
        user.reset();
        user.bind(1, id);
        user.bind(2, login);
        user.bind(3, name);
        if (password) user.bind(4, *password);
        else sqlite3_bind_null(user.get(), 4);
        user.bind(5, type);
        user.bind(6, "审核通过");
        user.bind(7, std::int64_t{1});
        user.bind(8, now);
        user.run();
    };
    // initDatabase has already checked the password and the key. The password is stored in the
    // same form the sign-in computes under the chosen key, so --admin-password is what the
    // administrator types.
    const std::string adminPassword = storedPassword(options.adminPassword, options.signInKey);
    addUser(1, "Admin", "管理员", &adminPassword, "管理帐户");
    // Guest and the applicants cannot sign in: they have no stored password.
    addUser(2, "Guest", "访客", nullptr, "普通帐户");
    // The seed is fixed, so every init with the same count gives the same names; login ids depend
    // only on the index. UserIDs are 1 for Admin, 2 for Guest, then 3 upward.
    std::mt19937 rng(20170901u);
    for (int i = 0; i < options.applicants; ++i)
        addUser(3 + i, fictitiousLoginId(i), fictitiousName(rng), nullptr, "普通帐户");

    // The school and the three settings all name ManUserID 1, the administrator inserted above.
    // The setting names are the three that RemEditSystemSet writes.
    db.exec("INSERT INTO SchoolInfo(SchoolID, SchoolName, ManUserID) VALUES(1, '青禾路实验小学', 1);"
            "INSERT INTO SystemSet(ManUserID, SetName, StartValue) VALUES(1, 'ShakNum', '10');"
            "INSERT INTO SystemSet(ManUserID, SetName, StartValue) VALUES(1, 'ShakSpeed', '中速');"
            "INSERT INTO SystemSet(ManUserID, SetName, StartValue) VALUES(1, 'PrintTitle', '派位名单');");
    db.exec("COMMIT");
}

} // namespace

// The key is widened byte by byte into UTF-16 units and judged by des::IsValidSignInKey.
// storedPassword widens it the same way, so a key that passes here is exactly the one the cipher
// receives.
bool isValidSignInKey(const std::string &key) {
    // Byte by byte: any byte of a non-ASCII character fails the test.
    std::u16string units;
    for (const unsigned char c : key) units.push_back(c);
    return des::IsValidSignInKey(units);
}

std::string storedPassword(const std::string &utf8Password, const std::string &signInKey) {
    // The password is decoded from UTF-8 into proper UTF-16, whereas the key is widened one byte
    // per unit, as in isValidSignInKey.
    const std::u16string hex =
        des::DesCipherHex(toUtf16(utf8Password), std::u16string(signInKey.begin(), signInKey.end()));
    return std::string(hex.begin(), hex.end()); // hexadecimal digits only
}

void initDatabase(const InitOptions &options) {
    // Every option check comes before the directory is made, so a refused command creates nothing.
    // The password and key checks apply only with --demo, since only then is a password stored.
    if (options.applicants < 0) throw std::runtime_error("--applicants must not be negative");
    if (options.demo) {
        const std::string &p = options.adminPassword;
        if (p.empty()) throw std::runtime_error("--admin-password must not be empty");
        // The sign-in trims the typed password, so a stored one with blanks
        // at its ends could never be matched.
        if (static_cast<unsigned char>(p.front()) <= 0x20 || static_cast<unsigned char>(p.back()) <= 0x20)
            throw std::runtime_error("--admin-password must not begin or end with a blank or control character");
        if (!isValidSignInKey(options.signInKey))
            throw std::runtime_error("--sign-in-key must be exactly 8 printable ASCII characters");
    }
    std::error_code ec;
    // With an error code, create_directories returns without error when the directory already
    // exists; any other failure ends init with the reason.
    std::filesystem::create_directories(options.dataDir, ec);
    if (ec) throw std::runtime_error("cannot create " + options.dataDir.string() + ": " + ec.message());
    const auto file = databaseFile(options.dataDir, options.database);
    removeUnfinishedFiles(options.dataDir, file);
    // Without --demo the callback does nothing, and the database stays as createFile made it.
    Database::createFile(file, nullptr, [&](Database &db) {
        if (options.demo) fillDemo(db, options);
    });
}

} // namespace qv::server
