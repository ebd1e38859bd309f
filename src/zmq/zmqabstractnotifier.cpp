/*
 * Keeps a notifier in the interface's list when it has no interest in an event: the inherited
 * handler returns true, where false would get it dropped. The destructor asserts that the socket
 * pointer was cleared before.
 */
#include <zmq/zmqabstractnotifier.h>

#include <cassert>

CZMQAbstractNotifier::~CZMQAbstractNotifier() { assert(!psocket); }

bool CZMQAbstractNotifier::OnNewTip(const CBlockIndex*) { return true; }

bool CZMQAbstractNotifier::OnBlockConnected(const CBlockIndex*) { return true; }

bool CZMQAbstractNotifier::OnBlockDisconnected(const CBlockIndex*) { return true; }

bool CZMQAbstractNotifier::OnTxAccepted(const CTransaction&, uint64_t) { return true; }

bool CZMQAbstractNotifier::OnTxRemoved(const CTransaction&, uint64_t) { return true; }

bool CZMQAbstractNotifier::OnTransaction(const CTransaction&) { return true; }
