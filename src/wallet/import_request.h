// The reading of one importmulti request into what it imports: the outputs
// to watch, public and private keys, scripts for the key store, key origins
// and whether the request solves its outputs, with the request's warnings.
// The readers never touch a wallet.
//
// Errors: RPC error objects (rpc/request.h), -5 and -8; a request key of the
// wrong JSON type throws the JSON library's std::runtime_error.
#ifndef TARNVALE_WALLET_IMPORT_REQUEST_H
#define TARNVALE_WALLET_IMPORT_REQUEST_H

#include <key.h>
#include <pubkey.h>
#include <script/address.h>
#include <script/script.h>
#include <script/signingprovider.h>
#include <script/standard.h>
#include <univalue.h>
#include <wallet/legacy_spkm.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>


struct RequestImportData {
    std::unique_ptr<CScript> redeem_script;
    std::unique_ptr<CScript> witness_script;
    std::set<CScript> scripts_to_add;
    // Key id to whether the key is needed to solve the output.
    std::map<KeyId, bool> involved_keys;
    std::map<KeyId, std::pair<CPubKey, KeyOrigin>> origin_info;
};

struct ImportRequestData {
    RequestImportData record;
    std::map<KeyId, CPubKey> public_keys;
    std::map<KeyId, CKey> private_keys;
    std::set<ScriptOrStealth> outputs;
    std::vector<KeyId> public_key_order;
    bool has_solving_data{false};
};

// A request given by "scriptPubKey"; its warnings.
UniValue GatherScriptRequest(const UniValue& request, ImportRequestData& data);
// A request given by "desc"; its warnings.
UniValue GatherDescriptorRequest(const UniValue& request, ImportRequestData& data);
// Empty when `script` and the record's data fit together, else the reason.
std::string RecurseImportData(const CScript& script, RequestImportData& record,
                              ScriptContext context);

#endif  // TARNVALE_WALLET_IMPORT_REQUEST_H
