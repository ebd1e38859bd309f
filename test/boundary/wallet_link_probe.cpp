// A wallet-like program that uses the chain interface's own types and then
// reaches past it into validation. Linked with tarnvale_interfaces alone it
// must fail to link (the boundary holds); linked with the validation layer
// as well it links (the program itself is sound).
#include <interfaces/chain.h>
#include <interfaces/handler.h>
#include <uint256.h>
#include <validation.h>

int main() {
    int height = -1;
    const interfaces::FoundBlock request = interfaces::FoundBlock().height(height);
    const auto handler = interfaces::NewCleanupHandler([] {});
    handler->Disconnect();
    const bool unknown = WITH_LOCK(cs_main, FindBlockIndexByHash(uint256())) == nullptr;
    return unknown && request.m_height == &height ? 0 : 1;
}
