// What every RPC command shares: its self-describing definition
// (RPCHelpMan with RPCArg and RPCResult), from which the argument count is
// checked and the help text rendered, and the parameter functions that read
// amounts, hashes, hex, keys, ranges, targets and scan objects with one set
// of error codes and messages.
//
// Ownership: descriptions are plain values; lists own their elements and
// copies are deep. A factory builds a definition anew on every use.
//
// Errors: faulty definitions (a composite result without members, a
// duplicate argument name, a member text with no placeholder, a line break
// in a left column) throw NonFatalCheckError naming the function and the
// failed condition; they mark bugs, not bad requests. Bad parameters throw
// error objects (rpc/request.h) with the codes -3, -5, -8 and -32603; the
// value library's own std::runtime_error ("JSON value is not a string as
// expected") passes through, and the command table reports it as -1.
//
// Thread safety: no shared mutable state; the shared help texts are
// constants. Every function runs on the request's thread.

#ifndef TARNVALE_RPC_UTIL_H
#define TARNVALE_RPC_UTIL_H

#include <consensus/amount.h>
#include <node/coinstats.h>
#include <outputtype.h>
#include <pubkey.h>
#include <rpc/request.h>
#include <script/address.h>
#include <script/standard.h>
#include <uint256.h>
#include <univalue.h>
#include <util/error.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <variant>
#include <vector>

class FillableSigningProvider;
class FlatSigningProvider;
struct HelpSections;

// --- Shared help texts ---

extern const std::string EPOCH_TIME_PHRASE;          // "UNIX epoch time"
extern const std::string HELP_EXAMPLE_ADDRESSES[2];  // two witness key-hash addresses
extern const std::string UNIT_TICKER;                // "TARNV"
extern const std::string UNIT_ATOM;                  // "dlm"

// --- Argument descriptions ---

struct RPCArg {
    // Integer values are fixed.
    enum class Type {
        OBJ = 0,
        ARR = 1,
        TEXT = 2,
        NUMBER = 3,
        BOOLEAN = 4,
        OBJ_FREE_KEYS = 5,  // an object whose keys are not listed
        COIN_AMOUNT = 6,
        HEX_TEXT = 7,
        INDEX_RANGE = 8,
    };
    enum class Presence {
        REQUIRED = 0,          // shown ", required"
        OPTIONAL_NAMED = 1,    // default null, shown ", optional"
        OPTIONAL_IMPLIED = 2,  // members and elements that may be absent; nothing shown
    };
    // A presence, or a default-value text (which makes the argument optional
    // and is shown verbatim after "default=").
    using Fallback = std::variant<Presence, std::string>;

    std::string m_names;  // "name" or "name|alternative|..." at the top level
    Type m_type;
    bool m_hidden;
    std::vector<RPCArg> m_inner;
    Fallback m_fallback;
    std::string m_description;
    std::string m_oneline_description;  // replaces the synopsis text when set
    // Empty or exactly two entries: [0] replaces the member placeholder,
    // [1] the type word.
    std::vector<std::string> m_type_str;

    // Any type but OBJ and ARR.
    RPCArg(std::string name, Type type, Fallback fallback, std::string description,
           std::string oneline_description = "", std::vector<std::string> type_str = {},
           bool hidden = false);
    // OBJ or ARR, with its members or elements.
    RPCArg(std::string name, Type type, Fallback fallback, std::string description,
           std::vector<RPCArg> inner, std::string oneline_description = "",
           std::vector<std::string> type_str = {});

    // True for a default text or a presence other than REQUIRED.
    bool MayBeOmitted() const;
    // m_names up to its first "|".
    std::string PrimaryName() const;
    // m_names; an internal-check error when it holds a "|".
    std::string GetName() const;
    // The synopsis or element text.
    std::string ToString(bool oneline) const;
    // The text as a member of an object: quoted name, ":" and placeholder.
    std::string ToStringObj(bool oneline) const;
    // "(" type [presence] ")" [" " description].
    std::string TypeAndOptionalityText() const;
};

// --- Result descriptions ---

struct RPCResult {
    // Integer values are fixed. Composite: OBJECT, ARRAY, OBJECT_DYNAMIC,
    // ARRAY_FIXED.
    enum class Type {
        OBJECT = 0,
        ARRAY = 1,
        TEXT = 2,
        NUMBER = 3,
        BOOLEAN = 4,
        NOTHING = 5,
        AMOUNT_TEXT = 6,
        HEX_TEXT = 7,
        OBJECT_DYNAMIC = 8,  // keys are not literals; one member describes all
        ARRAY_FIXED = 9,     // a fixed number of entries
        EPOCH_TIME = 10,
        ELIDED = 11,  // "more of the same"; only a description
    };

    Type m_type;
    std::string m_key_name;
    std::vector<RPCResult> m_inner;
    bool m_optional;
    std::string m_description;
    std::string m_cond;  // empty, or when this shape applies

    RPCResult(Type type, std::string key_name, std::string description,
              std::vector<RPCResult> inner = {});
    RPCResult(Type type, std::string key_name, bool optional, std::string description,
              std::vector<RPCResult> inner = {});
    RPCResult(std::string cond, Type type, std::string key_name, std::string description,
              std::vector<RPCResult> inner = {});

    // Where a description stands while it is rendered.
    enum class Nesting { IN_ARRAY = 0, IN_OBJECT = 1, TOP = 2 };

    // Pushes this result's help lines.
    void ToSections(HelpSections& sections, Nesting nesting, int indent) const;
};

// A command's alternative answers, each rendered under its own heading.
struct RPCResultList {
    std::vector<RPCResult> m_results;
    RPCResultList(RPCResult result) : m_results{std::move(result)} {}
    RPCResultList(std::initializer_list<RPCResult> results) : m_results{results} {}
};

// "\nResult:\n" (or "\nResult (<cond>):\n") and the lines of each result.
std::string RenderResultsHelp(const RPCResultList& results);

// The command's examples text, usually CliHelpExample and JsonRpcHelpExample
// lines.
struct RPCExampleText {
    std::string m_examples;
    explicit RPCExampleText(std::string examples) : m_examples(std::move(examples)) {}
    // "\nExamples:\n" + the examples, or "" when there are none.
    std::string SectionText() const;
};

// "> tarnvale-cli <method> <args>\n"; text arguments come quoted.
std::string CliHelpExample(const std::string& method, const std::string& args);
// The curl line posting the call to the loopback RPC URL.
std::string JsonRpcHelpExample(const std::string& method, const std::string& args);
// Both example lines of a call without arguments.
std::string NoArgumentExamples(const std::string& method);

// --- The two-column renderer ---

struct HelpSection {
    std::string m_left;   // one line
    std::string m_right;  // may hold line breaks
};

struct HelpSections {
    std::vector<HelpSection> m_sections;
    size_t m_max_pad{0};  // widest left text pushed so far

    void PushSection(HelpSection section);
    // The help lines of an argument's members, `indent` spaces in.
    void AddEntry(const RPCArg& arg, int indent, RPCResult::Nesting nesting);
    // The right column starts four spaces after the widest left text.
    std::string ToString() const;
};

// --- Command definitions ---

class RPCHelpMan {
public:
    using RPCMethodImpl = std::function<UniValue(const RPCHelpMan&, const JSONRPCRequest&)>;

    RPCHelpMan(std::string name, std::string description, std::vector<RPCArg> args,
               RPCResultList results, RPCExampleText examples);
    RPCHelpMan(std::string name, std::string description, std::vector<RPCArg> args,
               RPCResultList results, RPCExampleText examples, RPCMethodImpl fun);

    // Runs the handler when the request does not ask for help and its
    // positional parameters are acceptable.
    // Throws: std::runtime_error with HelpText otherwise;
    // std::bad_function_call for an empty handler.
    UniValue HandleRequest(const JSONRPCRequest& request) const;
    // Every argument's m_names as written, hidden ones included.
    std::vector<std::string> GetArgNames() const;
    // From the position of the last argument that may not be omitted up to
    // the number of arguments.
    bool AcceptsArgumentCount(size_t count) const;
    // Synopsis, description, arguments, results and examples.
    std::string HelpText() const;

    const std::string m_name;

private:
    const RPCMethodImpl m_fun;
    const std::string m_description;
    const std::vector<RPCArg> m_args;
    const RPCResultList m_results;
    const RPCExampleText m_examples;
};

// --- Parameter checks and parsers ---

// A JSON type to expect, or any type.
struct ExpectedJsonType {
    bool any;
    UniValue::VType type;
    ExpectedJsonType() : any(true), type(UniValue::VNULL) {}
    ExpectedJsonType(UniValue::VType t) : any(false), type(t) {}
};

// -3 "Expected type %s, got %s" unless the type fits.
void CheckRpcValueType(const UniValue& value, const ExpectedJsonType& expected);
// The parameters present, in order; nulls pass with allow_null.
void CheckRpcParamTypes(const UniValue& params, const std::vector<ExpectedJsonType>& expected,
                        bool allow_null = false);
// Each expected key ("Missing %s", "Expected type %s for %s, got %s"), then
// with strict the first unexpected key ("Unexpected key %s"); all -3.
void CheckRpcObjectKeys(const UniValue& object,
                        const std::map<std::string, ExpectedJsonType>& expected,
                        bool allow_null = false, bool strict = false);

// A number or numeric text with at most 8 decimals, 0 to 84000000 coins.
// Throws -3: "Amount is not a number or string", "Invalid amount", "Amount
// out of range".
CAmount ParseRpcAmount(const UniValue& value);

// 64 hex digits in display order. Throws -8 "%s must be of length %d (not
// %d, for '%s')" or "<name> must be hexadecimal string (not '<text>')".
uint256 ParseHashParam(const UniValue& value, const std::string& name);
uint256 ParseHashObjectField(const UniValue& object, const std::string& key);
// An even-length, non-empty hex string. Throws -8 "<name> must be
// hexadecimal string (not '<text>')" (a non-string reads as "").
std::vector<unsigned char> ParseHexParam(const UniValue& value, const std::string& name);
std::vector<unsigned char> ParseHexObjectField(const UniValue& object, const std::string& key);

// n or [begin, end]: end below 2^31, fewer than 1000000 positions. Throws -8.
std::pair<int64_t, int64_t> ParseRpcRange(const UniValue& value);
// 1 to `max_target`. Throws -8 "Invalid conf_target, must be between %u and
// %u".
unsigned int ParseConfTarget(const UniValue& value, unsigned int max_target);
// null: the default; "hash_serialized_2" or "none". Throws -8 "%s is not a
// valid hash_type".
CoinStatsHashKind ParseCoinStatsHashType(const UniValue& value, CoinStatsHashKind default_kind);

// A compressed or uncompressed key on the curve. Throws -5 "Invalid public
// key: <hex>".
CPubKey PubKeyFromHex(const std::string& hex);
// The full public key behind an address of the key store. Throws -5
// "Invalid address: ", "%s does not refer to a key", "no full public key
// for address %s"; -32603 "Wallet contains an invalid public key".
CPubKey PubKeyFromAddress(const FillableSigningProvider& keystore, const std::string& address);
// The m-of-n redeem script in `script_out` (set before its size check) and
// its destination as `type` (legacy when a key is uncompressed), with the
// script added to `keystore`. Throws -5 for the extension-block type, -8 for
// m < 1, too few keys, more than 16 keys, or a script over 520 bytes.
CTxDestination BuildMultisigRedeemScript(int required, const std::vector<CPubKey>& pubkeys,
                                         OutputType type, FillableSigningProvider& keystore,
                                         CScript& script_out);
// The output targets of a descriptor text or {"desc", "range"} object over
// its range (0 to 1000 by default; position 0 alone for a descriptor that is
// not ranged), with its keys added to `provider`. Throws -8 for a bad shape,
// -5 for a bad descriptor or a key that cannot be derived.
std::vector<ScriptOrStealth> EvaluateScanObject(const UniValue& scan_object,
                                                FlatSigningProvider& provider);

// "isscript", "iswitness", "witness_version", "witness_program", "ismweb" as
// the destination has them.
UniValue DescribeDestination(const CTxDestination& dest);

// The names of the set service bits, lowest first ("NETWORK", ...,
// "UNKNOWN[2^<bit>]").
UniValue ServiceNamesJson(uint64_t services);

// The RPC code of a transaction outcome: 2 → -27, 3 → -31, 4 → -26, 6 and
// 7 → -8, 8 → -22, everything else -25.
int RpcCodeForTransactionError(TxErrorCode error);
// The error object with that code and `message`, or the outcome's English
// text when `message` is empty.
UniValue RpcErrorFromTransactionError(TxErrorCode error, const std::string& message = "");

#endif  // TARNVALE_RPC_UTIL_H
