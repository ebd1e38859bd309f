// The console's conversion of typed argument texts into JSON parameters: a
// constant table names, per method, the parameters (by position and by
// name) whose text is read as JSON; every other argument stays a string.
//
// Thread safety: the table is built during static initialisation and never
// changes, so the conversions may run on any thread at once.
// Errors: std::runtime_error, see each function; nothing else fails.

#ifndef TARNVALE_RPC_CLIENT_H
#define TARNVALE_RPC_CLIENT_H

#include <univalue.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

// One argument per element, in order: parsed as JSON where the table lists
// (method, position), else the text as a JSON string.
// Throws: what ParseLooseJson throws, for the first listed argument that is
// not one JSON value.
UniValue ConvertRpcParameters(const std::string& method, const std::vector<std::string>& args);

// "name=value" arguments into an object, values parsed as JSON where the
// table lists (method, name); a repeated name keeps its place and takes the
// later value.
// Throws: std::runtime_error "No '=' in named argument '<arg>', this needs to
// be present for every argument (even if it is empty)", and what
// ParseLooseJson throws.
UniValue ConvertNamedRpcParameters(const std::string& method, const std::vector<std::string>& args);

// Exactly one JSON value, a bare scalar included ("2", "true", "\"s\"").
// Throws: std::runtime_error "Error parsing JSON: <text>" otherwise.
UniValue ParseLooseJson(const std::string& text);

// One row of the conversion table.
struct RpcConversionParam {
    std::string method;
    int position;
    std::string name;
};

// The table's rows in order.
const std::vector<RpcConversionParam>& RpcConversionParams();

// Lookups over the rows.
class RpcConversionTable {
public:
    explicit RpcConversionTable(const std::vector<RpcConversionParam>& rows);
    bool ConvertsPosition(const std::string& method, int position) const;
    bool ConvertsName(const std::string& method, const std::string& name) const;

private:
    std::set<std::pair<std::string, int>> m_positions;
    std::set<std::pair<std::string, std::string>> m_names;
};

#endif  // TARNVALE_RPC_CLIENT_H
