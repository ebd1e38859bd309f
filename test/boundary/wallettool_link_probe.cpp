// A wallet-tool-like program that uses the offline wallet tool's layer and
// then reaches past it: into validation, the network layer, the RPC server
// and the node's start-up. Linked with tarnvale_wallettool alone it must
// fail to link with each of those references undefined (the boundary
// holds); linked with those layers as well it links (the program itself is
// sound, and so are the declarations below). It is only ever linked, never
// run.
//
// The four functions are declared here as their headers declare them:
// those headers need include directories of layers the tool's own target
// does not give.
#include <uint256.h>
#include <util/system.h>
#include <wallettool/record_dump.h>

#include <cstdint>
#include <string>

class CBlockIndex;
enum NetworkId : int32_t;

CBlockIndex* FindBlockIndexByHash(const uint256& hash);
NetworkId NetworkFromName(const std::string& name);
bool IsRPCRunning();
void InitLogging(const ArgsManager& args);

int main(int argc, char**) {
    const std::string_view name = FormatNameOf(DatabaseFormatKind::FORMAT_SQLITE);
    if (argc > 1) {
        if (FindBlockIndexByHash(uint256()) == nullptr) return 1;
        if (NetworkFromName("ipv4") == NetworkId{}) return 1;
        if (IsRPCRunning()) return 1;
        InitLogging(gArgs);
    }
    return name.empty() ? 1 : 0;
}
