#pragma once
// `qorvane-server init`: a new database, optionally with demonstration data.

#include "protocol/des.h"

#include <filesystem>
#include <iterator>
#include <string>

namespace qv::server {

// The built-in sign-in key, as the command line gives keys: 8 ASCII bytes.
inline const std::string kDefaultSignInKey(std::begin(des::kSignInKey), std::end(des::kSignInKey) - 1);

struct InitOptions {
    std::filesystem::path dataDir;
    std::string database;
    bool demo = false;
    int applicants = 200;
    std::string adminPassword = "908172";
    // The key of the stored password form; an installation with its own key
    // sets the same as "登录密钥" in the client's Marlowin.ini.
    std::string signInKey = kDefaultSignInKey;
};

// Whether a key given on the command line can serve as the sign-in key.
bool isValidSignInKey(const std::string &key);

// The form in which UserPwd stores a password: DesCipherHex under the
// sign-in key, as the client's sign-in computes it.
std::string storedPassword(const std::string &utf8Password, const std::string &signInKey = kDefaultSignInKey);

// Creates DIR/NAME.db (refusing an existing file) and, with demo, fills it.
// It is built whole under an unfinished name first (what an interrupted init
// left of one is removed first; one that another process is still building
// is refused), so that NAME.db appears only complete.
// Throws std::runtime_error with the reason.
void initDatabase(const InitOptions &options);

} // namespace qv::server
