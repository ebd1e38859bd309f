// A client-like program that uses the command-line client's layer and then
// reaches past it: into validation, the network layer, the RPC server and
// the wallet layer. Linked with tarnvale_cli alone it must fail to link with
// each of those references undefined (the boundary holds); linked with
// those layers as well it links (the program itself is sound, and so are
// the declarations below). It is only ever linked, never run.
//
// The four functions are declared here as their headers declare them:
// those headers need include directories of layers the client's own
// target does not give.
#include <cli/call.h>
#include <uint256.h>

#include <cstdint>
#include <string>

class CBlockIndex;
enum NetworkId : int32_t;

CBlockIndex* FindBlockIndexByHash(const uint256& hash);
NetworkId NetworkFromName(const std::string& name);
bool IsRPCRunning();
std::string BerkeleyDatabaseVersion();

int main(int argc, char**) {
    const std::string path = EndpointPath(std::string("w"));
    if (argc > 1) {
        if (FindBlockIndexByHash(uint256()) == nullptr) return 1;
        if (NetworkFromName("ipv4") == NetworkId{}) return 1;
        if (IsRPCRunning()) return 1;
        if (BerkeleyDatabaseVersion().empty()) return 1;
    }
    return path.empty() ? 1 : 0;
}
