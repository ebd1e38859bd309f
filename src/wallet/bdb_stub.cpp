// TEMPORARY: stands in for the Berkeley DB back end (wallet/bdb.cpp) until it
// lands; delete this file then. Every entry fails cleanly.
#include <wallet/database_interface.h>

#include <stdexcept>

bool IsBDBFile(const fs::path&) { return false; }

bool IsBerkeleyWalletPath(const fs::path&) { return false; }

std::unique_ptr<WalletDatabase> OpenBerkeleyDatabase(const fs::path& path,
                                                     const DatabaseOpenOptions&,
                                                     DatabaseOpenStatus& status,
                                                     bilingual_str& error) {
    const std::string message = "Berkeley DB wallets are not available in this build";
    status = DatabaseOpenStatus::DB_OPEN_LOAD_FAILED;
    error = bilingual_str{message, message};
    return nullptr;
}

std::unique_ptr<WalletDatabase> MakeMockBerkeleyDatabase() {
    throw std::runtime_error("Berkeley DB wallets are not available in this build");
}

std::string BerkeleyDatabaseVersion() { return ""; }

bool BerkeleyDatabaseSanityCheck() { return false; }
