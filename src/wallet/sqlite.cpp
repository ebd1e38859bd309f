#include <sqlite3.h>
#include <wallet/database_interface.h>

bool IsSQLiteFile(const fs::path&) { return false; }

bool IsSQLiteWalletPath(const fs::path&) { return false; }

std::unique_ptr<WalletDatabase> OpenSQLiteDatabase(const fs::path&, const DatabaseOpenOptions&,
                                                   DatabaseOpenStatus& status,
                                                   bilingual_str& error) {
    status = DatabaseOpenStatus::DB_OPEN_LOAD_FAILED;
    error = bilingual_str{"SQLite wallets are not built yet", "SQLite wallets are not built yet"};
    return nullptr;
}

std::string SQLiteLibraryVersion() { return sqlite3_libversion(); }
