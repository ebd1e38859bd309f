/*
 * Constructor and destructor are defined here because unique_ptr needs complete component types to
 * delete them.
 */
#include <banman.h>
#include <interfaces/chain.h>
#include <net.h>
#include <net_processing.h>
#include <node/node_context.h>
#include <scheduler.h>
#include <txmempool.h>

#include <cassert>

NodeContext::NodeContext() = default;

NodeContext::~NodeContext() {
    assert((!scheduler || !scheduler->AreThreadsServicingQueue()) &&
           "the node context is destroyed before its shutdown");
    connman.reset();
    peer_manager.reset();
    mempool.reset();
    // Calling the emptied function would throw std::bad_function_call, unlike the do-nothing
    // default.
    rpc_interruption_point = nullptr;
    scheduler.reset();
    // Resetting one by one fixes the order, which clear() alone leaves unspecified.
    for (auto& client : chain_client_list) client.reset();
    chain_client_list.clear();
    chain_client_list.shrink_to_fit();
    chain_interface.reset();
    banman.reset();
}
