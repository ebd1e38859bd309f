// Loading a wallet file: the record reader and the whole-file walks.
#include <wallet/wallet.h>
#include <wallet/walletdb.h>

#include <string>

bool ReadKeyValue(CWallet&, CDataStream&, CDataStream&, CWalletScanState&, std::string&,
                  std::string& error, const RecordTypeFilter&) {
    error = "ReadKeyValue: not built yet";
    return false;
}

bool FillLoadedTx(CWalletTx&, bool, CDataStream&, const uint256&, CWalletScanState&,
                  std::string& error) {
    error = "FillLoadedTx: not built yet";
    return false;
}

bool IsKeyRecordType(const std::string& type) {
    return type == DBKeys::KEY || type == DBKeys::MASTER_KEY || type == DBKeys::CRYPTED_KEY;
}

bool ReadKeyValueStandalone(CWallet*, CDataStream&, CDataStream&, std::string&, std::string& error,
                            const RecordTypeFilter&) {
    error = "ReadKeyValueStandalone: not built yet";
    return false;
}

WalletLoadResult WalletRecordBatch::LoadAllRecords(CWallet&) { return WalletLoadResult::Failed; }
WalletLoadResult WalletRecordBatch::CollectTxRecords(std::vector<uint256>&, std::list<CWalletTx>&) {
    return WalletLoadResult::Failed;
}
WalletLoadResult WalletRecordBatch::EraseSelectedTxs(std::vector<uint256>&, std::vector<uint256>&) {
    return WalletLoadResult::Failed;
}
