// A GUI-like program that uses the GUI layer and then reaches past the node
// and wallet interfaces: into validation, into the node's start-up and into
// the wallet layer. Linked with tarnvale_qt alone it must fail to link with
// each of those references undefined (the boundary holds); linked with those
// layers as well it links (the program itself is sound). It is only ever
// linked, never run.
#include <init.h>
#include <interfaces/node.h>
#include <node/node_context.h>
#include <qt/pelmintunits.h>
#include <uint256.h>
#include <util/ref.h>
#include <validation.h>
#include <wallet/database_interface.h>

int main(int argc, char**) {
    const QString text = PelmintUnits::amountText(0, 150000000);
    if (argc > 1) {
        NodeContext node;
        if (!AppInitMain(util::Ref(node), node)) return 1;
        if (WITH_LOCK(cs_main, FindBlockIndexByHash(uint256())) == nullptr) return 1;
        if (BerkeleyDatabaseVersion().empty()) return 1;
    }
    return text.isEmpty() ? 1 : 0;
}
