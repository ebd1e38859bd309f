/*
 * Turns typed RPC arguments into the JSON values of a request. A constant list of rows feeds one
 * lookup table, which is built on first use and then shared by both converters. Each converter
 * walks the arguments in order and asks the table whether the text is to be read as JSON. If so,
 * the text goes through the JSON parser, which throws on bad input; if not, it is added as a
 * string. Positional arguments end up in an array and named ones in an object.
 */
#include <rpc/client.h>

#include <stdexcept>

// A row serves both calling styles, so its zero-based position and its name must describe the same
// parameter: a wrong position affects positional calls alone, a wrong name named calls alone. A
// parameter with two names takes two rows with one position, as getblock does with "verbosity" and
// "verbose" at 1. A parameter left out of the rows is still passed on, but as a string, so a typed
// 6 arrives as "6".
const std::vector<RpcConversionParam>& RpcConversionParams() {
    // Function-local so that it exists before any static user.
    static const std::vector<RpcConversionParam> rows = {
        {"setmocktime", 0, "timestamp"},
        {"mockscheduler", 0, "delta_time"},
        {"utxoupdatepsbt", 1, "descriptors"},
        {"generatetoaddress", 0, "nblocks"},
        {"generatetoaddress", 2, "maxtries"},
        {"generatetodescriptor", 0, "num_blocks"},
        {"generatetodescriptor", 2, "maxtries"},
        {"generateblock", 1, "transactions"},
        {"getnetworkhashps", 0, "nblocks"},
        {"getnetworkhashps", 1, "height"},
        {"sendtoaddress", 1, "amount"},
        {"sendtoaddress", 4, "subtractfeefromamount"},
        {"sendtoaddress", 5, "replaceable"},
        {"sendtoaddress", 6, "conf_target"},
        {"sendtoaddress", 8, "avoid_reuse"},
        {"sendtoaddress", 9, "fee_rate"},
        {"sendtoaddress", 10, "verbose"},
        {"settxfee", 0, "amount"},
        {"sethdseed", 0, "newkeypool"},
        {"getreceivedbyaddress", 1, "minconf"},
        {"getreceivedbylabel", 1, "minconf"},
        {"listreceivedbyaddress", 0, "minconf"},
        {"listreceivedbyaddress", 1, "include_empty"},
        {"listreceivedbyaddress", 2, "include_watchonly"},
        {"listreceivedbylabel", 0, "minconf"},
        {"listreceivedbylabel", 1, "include_empty"},
        {"listreceivedbylabel", 2, "include_watchonly"},
        {"getbalance", 1, "minconf"},
        {"getbalance", 2, "include_watchonly"},
        {"getbalance", 3, "avoid_reuse"},
        {"getblockhash", 0, "height"},
        {"waitforblockheight", 0, "height"},
        {"waitforblockheight", 1, "timeout"},
        {"waitforblock", 1, "timeout"},
        {"waitfornewblock", 0, "timeout"},
        {"listtransactions", 1, "count"},
        {"listtransactions", 2, "skip"},
        {"listtransactions", 3, "include_watchonly"},
        {"walletpassphrase", 1, "timeout"},
        {"getblocktemplate", 0, "template_request"},
        {"listsinceblock", 1, "target_confirmations"},
        {"listsinceblock", 2, "include_watchonly"},
        {"listsinceblock", 3, "include_removed"},
        {"sendmany", 1, "amounts"},
        {"sendmany", 2, "minconf"},
        {"sendmany", 4, "subtractfeefrom"},
        {"sendmany", 5, "replaceable"},
        {"sendmany", 6, "conf_target"},
        {"sendmany", 8, "fee_rate"},
        {"sendmany", 9, "verbose"},
        {"deriveaddresses", 1, "range"},
        {"scantxoutset", 1, "scanobjects"},
        {"addmultisigaddress", 0, "nrequired"},
        {"addmultisigaddress", 1, "keys"},
        {"createmultisig", 0, "nrequired"},
        {"createmultisig", 1, "keys"},
        {"listunspent", 0, "minconf"},
        {"listunspent", 1, "maxconf"},
        {"listunspent", 2, "addresses"},
        {"listunspent", 3, "include_unsafe"},
        {"listunspent", 4, "query_options"},
        {"getblock", 1, "verbosity"},
        {"getblock", 1, "verbose"},
        {"getblockheader", 1, "verbose"},
        {"getchaintxstats", 0, "nblocks"},
        {"gettransaction", 1, "include_watchonly"},
        {"gettransaction", 2, "verbose"},
        {"getrawtransaction", 1, "verbose"},
        {"createrawtransaction", 0, "inputs"},
        {"createrawtransaction", 1, "outputs"},
        {"createrawtransaction", 2, "locktime"},
        {"createrawtransaction", 3, "replaceable"},
        {"decoderawtransaction", 1, "iswitness"},
        {"signrawtransactionwithkey", 1, "privkeys"},
        {"signrawtransactionwithkey", 2, "prevtxs"},
        {"signrawtransactionwithwallet", 1, "prevtxs"},
        {"sendrawtransaction", 1, "maxfeerate"},
        {"testmempoolaccept", 0, "rawtxs"},
        {"testmempoolaccept", 1, "maxfeerate"},
        {"combinerawtransaction", 0, "txs"},
        {"fundrawtransaction", 1, "options"},
        {"fundrawtransaction", 2, "iswitness"},
        {"walletcreatefundedpsbt", 0, "inputs"},
        {"walletcreatefundedpsbt", 1, "outputs"},
        {"walletcreatefundedpsbt", 2, "locktime"},
        {"walletcreatefundedpsbt", 3, "options"},
        {"walletcreatefundedpsbt", 4, "bip32derivs"},
        {"walletprocesspsbt", 1, "sign"},
        {"walletprocesspsbt", 3, "bip32derivs"},
        {"createpsbt", 0, "inputs"},
        {"createpsbt", 1, "outputs"},
        {"createpsbt", 2, "locktime"},
        {"createpsbt", 3, "replaceable"},
        {"combinepsbt", 0, "txs"},
        {"joinpsbts", 0, "txs"},
        {"finalizepsbt", 1, "extract"},
        {"converttopsbt", 1, "permitsigdata"},
        {"converttopsbt", 2, "iswitness"},
        {"gettxout", 1, "n"},
        {"gettxout", 2, "include_mempool"},
        {"gettxoutproof", 0, "txids"},
        {"lockunspent", 0, "unlock"},
        {"lockunspent", 1, "transactions"},
        {"send", 0, "outputs"},
        {"send", 1, "conf_target"},
        {"send", 3, "fee_rate"},
        {"send", 4, "options"},
        {"importprivkey", 2, "rescan"},
        {"importaddress", 2, "rescan"},
        {"importaddress", 3, "p2sh"},
        {"importpubkey", 2, "rescan"},
        {"importmulti", 0, "requests"},
        {"importmulti", 1, "options"},
        {"importdescriptors", 0, "requests"},
        {"verifychain", 0, "checklevel"},
        {"verifychain", 1, "nblocks"},
        {"getblockstats", 0, "hash_or_height"},
        {"getblockstats", 1, "stats"},
        {"pruneblockchain", 0, "height"},
        {"keypoolrefill", 0, "newsize"},
        {"getrawmempool", 0, "verbose"},
        {"getrawmempool", 1, "mempool_sequence"},
        {"estimatesmartfee", 0, "conf_target"},
        {"estimaterawfee", 0, "conf_target"},
        {"estimaterawfee", 1, "threshold"},
        {"prioritisetransaction", 1, "dummy"},
        {"prioritisetransaction", 2, "fee_delta"},
        {"setban", 2, "bantime"},
        {"setban", 3, "absolute"},
        {"setnetworkactive", 0, "state"},
        {"setwalletflag", 1, "value"},
        {"getmempoolancestors", 1, "verbose"},
        {"getmempooldescendants", 1, "verbose"},
        {"bumpfee", 1, "options"},
        {"psbtbumpfee", 1, "options"},
        {"logging", 0, "include"},
        {"logging", 1, "exclude"},
        {"disconnectnode", 1, "nodeid"},
        {"upgradewallet", 0, "version"},
        {"echojson", 0, "arg0"},
        {"echojson", 1, "arg1"},
        {"echojson", 2, "arg2"},
        {"echojson", 3, "arg3"},
        {"echojson", 4, "arg4"},
        {"echojson", 5, "arg5"},
        {"echojson", 6, "arg6"},
        {"echojson", 7, "arg7"},
        {"echojson", 8, "arg8"},
        {"echojson", 9, "arg9"},
        {"rescanblockchain", 0, "start_height"},
        {"rescanblockchain", 1, "stop_height"},
        {"createwallet", 1, "disable_private_keys"},
        {"createwallet", 2, "blank"},
        {"createwallet", 4, "avoid_reuse"},
        {"createwallet", 5, "descriptors"},
        {"createwallet", 6, "load_on_startup"},
        {"loadwallet", 1, "load_on_startup"},
        {"unloadwallet", 1, "load_on_startup"},
        {"getnodeaddresses", 0, "count"},
        {"addpeeraddress", 1, "port"},
        {"stop", 0, "wait"},
    };
    return rows;
}

// Splits each row into two independent sets, so a lookup needs just the key that its calling style
// has at hand. The strings are copied, and the table does not refer to the rows afterwards.
RpcConversionTable::RpcConversionTable(const std::vector<RpcConversionParam>& rows) {
    for (const RpcConversionParam& row : rows) {
        // A set ignores a repeated key, so the two getblock rows leave one entry here, (getblock,
        // 1), but two in the name set.
        m_positions.emplace(row.method, row.position);
        m_names.emplace(row.method, row.name);
    }
}

// The method must match exactly, case included. An unknown method or a position without a row
// gives false, not an error, and the argument then stays a string.
bool RpcConversionTable::ConvertsPosition(const std::string& method, int position) const {
    return m_positions.count({method, position}) != 0;
}

bool RpcConversionTable::ConvertsName(const std::string& method, const std::string& name) const {
    return m_names.count({method, name}) != 0;
}

namespace {

const RpcConversionTable& ConversionTable() {
    // Built on the first call; the language makes concurrent first callers wait until construction
    // is done. Later calls only read it, so they need no lock.
    static const RpcConversionTable table(RpcConversionParams());
    return table;
}

}  // namespace

UniValue ParseLooseJson(const std::string& text) {
    // Wrapping the text in an array lets the reader take a bare scalar.
    UniValue wrapped;
    // The size test is what enforces a single value: "1,2" becomes [1,2] with two elements, and an
    // empty text becomes [] with none, so both are refused. A text that closes the bracket itself,
    // such as "1],[2", fails in read, because something follows the first complete array.
    if (!wrapped.read("[" + text + "]") || !wrapped.isArray() || wrapped.size() != 1) {
        throw std::runtime_error("Error parsing JSON: " + text);
    }
    // Returned by value, so the result outlives the local array it is taken from.
    return wrapped[0];
}

// The number of arguments is not checked against the method; those past its last row are passed on
// as strings. With sendtoaddress and the arguments "addr" and "0.5", index 0 has no row and stays
// a string, while index 1 is listed and becomes the number 0.5.
UniValue ConvertRpcParameters(const std::string& method, const std::vector<std::string>& args) {
    UniValue params(UniValue::VARR);
    for (size_t i = 0; i < args.size(); ++i) {
        // The index counts from zero, as the rows do, and is cast because they hold their
        // positions as int.
        if (ConversionTable().ConvertsPosition(method, static_cast<int>(i))) {
            params.push_back(ParseLooseJson(args[i]));
        } else {
            params.push_back(args[i]);
        }
    }
    return params;
}

// Names are not checked against the method: one without a row is kept, with its value as a string.
// An exception drops the object built so far, so the caller gets either all the arguments or none.
UniValue ConvertNamedRpcParameters(const std::string& method,
                                   const std::vector<std::string>& args) {
    UniValue params(UniValue::VOBJ);
    for (const std::string& arg : args) {
        // The first '=' splits the argument, so a value may contain more of them: "label=a=b"
        // gives the name "label" and the value "a=b".
        const size_t pos = arg.find('=');
        if (pos == std::string::npos) {
            throw std::runtime_error("No '=' in named argument '" + arg +
                                     "', this needs to be present for every argument (even if it "
                                     "is empty)");
        }
        const std::string name = arg.substr(0, pos);
        // When '=' is the last character, pos + 1 equals the length, which substr accepts and
        // answers with an empty string. An empty value is therefore fine for a plain string
        // parameter, but for a listed one such as "minconf=" the JSON parser throws.
        const std::string value = arg.substr(pos + 1);
        if (ConversionTable().ConvertsName(method, name)) {
            params.pushKV(name, ParseLooseJson(value));
        } else {
            params.pushKV(name, value);
        }
    }
    return params;
}
