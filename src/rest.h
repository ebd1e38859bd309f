// The REST interface: read-only, unauthenticated queries over the node's
// HTTP server under "/rest/" (transactions, blocks with and without
// transaction details, chain information, the pool's summary and contents,
// headers, unspent outputs, block hashes by height), each answered in
// binary (".bin"), hexadecimal (".hex") or JSON (".json") form. Served only
// with "-rest"; the HTTP server's client allow list is the only gate.
//
// Ownership: the endpoint table is constant; the handlers live in the HTTP
// server's registry from StartREST to StopRestServer and hold a reference
// to the context given to StartREST, which must outlive the registration.
//
// Thread safety: handlers run on several HTTP workers at once. They take
// the main lock only while reading the block index, the active chain or
// the coins (blocks, headers, heights, getutxos) and the pool's lock only
// in getutxos with "checkmempool", after the main lock; JSON and bytes are
// built after the locks are released. StartREST and StopRestServer run
// when the HTTP server's threads are not running.
//
// Errors: every failure is answered as "text/plain" with the message and
// "\r\n" (400 for bad input, 404 for what is missing or a wrong format, 503
// during warm-up, 500 without a node context); nothing is logged and no
// exception leaves a handler.

#ifndef TARNVALE_REST_H
#define TARNVALE_REST_H

#include <string>

namespace util {
class Ref;
}

// The answer format of a request, chosen by the suffix of its last path
// element.
enum class RestFormat { Undefined = 0, Binary = 1, Hex = 2, Json = 3 };

constexpr bool DEFAULT_REST_ENABLE = false;

// At most this many headers per request (counts lie in 1..2000).
constexpr int MAX_REST_HEADERS_RESULTS = 2000;
// At most this many outpoints per getutxos request.
constexpr size_t MAX_GETUTXOS_OUTPOINTS = 15;

// Splits a path at its last dot: `param` receives the text before it and
// the format of the suffix after it. Without a dot, or with a suffix that
// is none of "bin", "hex", "json" (compared exactly), `param` is the whole
// path and the format Undefined; a path ending in a dot gives Undefined
// with the dot cut off.
RestFormat RestParseDataFormat(std::string& param, const std::string& path);
// ".bin, .hex, .json".
std::string RestAvailableFormats();

// Registers the nine endpoints with the HTTP server in table order
// ("/rest/block/notxdetails/" before "/rest/block/"). Call after the
// JSON-RPC handlers are registered and before the HTTP threads start.
void StartREST(const util::Ref& context);
// Nothing to do: the HTTP server's interruption stops new requests.
void InterruptRestServer();
// Removes the nine endpoints, in table order.
void StopRestServer();

#endif  // TARNVALE_REST_H
