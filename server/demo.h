#pragma once
// `qorvane-server init`: a new database, optionally with demonstration data.

#include <filesystem>
#include <string>

namespace qv::server {

struct InitOptions {
    std::filesystem::path dataDir;
    std::string database;
    bool demo = false;
    int applicants = 200;
    std::string adminPassword = "908172";
};

// The form in which UserPwd stores a password: DesCipherHex under the
// sign-in key, as the client's sign-in computes it.
std::string storedPassword(const std::string &utf8Password);

// Creates DIR/NAME.db (refusing an existing file) and, with demo, fills it.
// Throws std::runtime_error with the reason.
void initDatabase(const InitOptions &options);

} // namespace qv::server
