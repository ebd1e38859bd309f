// The loader's record reader on arbitrary pairs, several per input against
// one fresh wallet (so that one record can meet what an earlier one left:
// a master key before encrypted keys, a descriptor before its cache). Each
// pair is: one byte choosing a record type (or none: the key is raw), a
// key length byte and a value length byte, then the key's remaining bytes
// and the value. ReadKeyValue must answer (true or false), never throw or
// crash, and a failure of a key record must be a failure.
#include <chainparams.h>
#include <key.h>
#include <lib/fuzz_bytes.h>
#include <pubkey.h>
#include <wallet/wallet.h>
#include <wallet/walletdb.h>

#include <cassert>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace {

const std::string* const RECORD_TYPES[] = {
    &DBKeys::ACENTRY,
    &DBKeys::ACTIVEEXTERNALSPK,
    &DBKeys::ACTIVEINTERNALSPK,
    &DBKeys::BESTBLOCK_NOMERKLE,
    &DBKeys::BESTBLOCK,
    &DBKeys::MWEB_COIN,
    &DBKeys::CRYPTED_KEY,
    &DBKeys::CSCRIPT,
    &DBKeys::DEFAULTKEY,
    &DBKeys::DESTDATA,
    &DBKeys::FLAGS,
    &DBKeys::HDCHAIN,
    &DBKeys::KEYMETA,
    &DBKeys::KEY,
    &DBKeys::MASTER_KEY,
    &DBKeys::MINVERSION,
    &DBKeys::NAME,
    &DBKeys::OLD_KEY,
    &DBKeys::ORDERPOSNEXT,
    &DBKeys::POOL,
    &DBKeys::PURPOSE,
    &DBKeys::SETTINGS,
    &DBKeys::TX,
    &DBKeys::VERSION,
    &DBKeys::WALLETDESCRIPTOR,
    &DBKeys::WALLETDESCRIPTORCACHE,
    &DBKeys::WALLETDESCRIPTORCKEY,
    &DBKeys::WALLETDESCRIPTORKEY,
    &DBKeys::WATCHMETA,
    &DBKeys::WATCHS,
    &DBKeys::WALLETDESCRIPTORCACHEDIGEST,
};
constexpr size_t TYPE_COUNT = sizeof(RECORD_TYPES) / sizeof(RECORD_TYPES[0]);

}  // namespace

extern "C" void TarnvaleFuzzSetUp() {
    SelectNetwork("regtest");
    StartEccSigning();
    VerifyContextRef::Acquire();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    testlib::FuzzBytes input(data, size);
    // No chain: the reader must not need one.
    CWallet wallet(nullptr, "", CreateDummyDatabase());
    CWalletScanState state;
    LOCK(wallet.cs_wallet);
    while (!input.Exhausted()) {
        const uint8_t choice = input.Take(1);
        const size_t key_size = input.Take(1);
        const size_t value_size = input.Take(1);
        CDataStream key = MakeRecordStream();
        if (choice < TYPE_COUNT) key << *RECORD_TYPES[choice];
        const std::vector<unsigned char> key_rest = input.Bytes(key_size);
        key.write(key_rest.data(), key_rest.size());
        const std::vector<unsigned char> value_bytes = input.Bytes(value_size);
        CDataStream value(value_bytes, SERIALIZE_TYPE_DISK, WALLET_DB_VERSION);
        std::string type, error;
        const bool applied = ReadKeyValue(wallet, key, value, state, type, error);
        if (applied && IsKeyRecordType(type)) {
            // A key record that was applied is one the wallet now counts.
            assert(state.m_key_count + state.m_crypted_key_count > 0 || type == DBKeys::MASTER_KEY);
        }
    }
    return 0;
}
