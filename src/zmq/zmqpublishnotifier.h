// The five ZeroMQ publishers ("hashblock", "hashtx", "rawblock", "rawtx",
// "sequence"), their factories and the message format.
//
// Message format, fixed for subscribers: three frames, the topic's
// characters, the body, and the notifier's message counter as 4 bytes,
// least significant first. The counter starts at 0 with every notifier,
// counts only that notifier's messages that were sent whole, and wraps
// after 2^32. Hashes in bodies are in display order (byte 31 first), so a
// body's hex equals the hash's hex text. Bodies:
//   hashblock  block hash (32 bytes)
//   hashtx     transaction id (32 bytes)
//   rawblock   the block as read back from the block files (any size)
//   rawtx      the transaction (any size)
//   sequence   block hash + 'C' / 'D' (33 bytes) on connect / disconnect;
//              txid + 'A' / 'R' + the pool sequence as 8 bytes, least
//              significant first (41 bytes), on pool acceptance / removal.
// The raw bodies follow "-rpcserialversion" (SerializationFlagsForRpc).
//
// Socket sharing: notifiers that name the same address share one publish
// socket. The first to initialise creates, configures (its high-water mark,
// TCP keep-alive) and binds it; the last to shut down closes it.
//
// Multipart integrity: every frame of a message is created before the first
// is sent, so a failure to create one sends nothing. Should a frame after
// the first fail to send, the socket would carry a partial message onto
// which the next one is glued for every subscriber; so the socket is
// closed at once and every notifier of that address loses it (IsUsable
// false), for the interface to drop them all.
//
// Thread safety: as CZMQAbstractNotifier. The address registry has no lock:
// Initialize and Shutdown of all notifiers must not run at the same time.
// The block reader and the frame sender are set only while no notifier
// publishes.
//
// Errors: every ZeroMQ failure is logged through LogZmqError and makes the
// operation return false; nothing is retried.

#ifndef TARNVALE_ZMQ_ZMQPUBLISHNOTIFIER_H
#define TARNVALE_ZMQ_ZMQPUBLISHNOTIFIER_H

#include <primitives/block.h>
#include <zmq/zmqabstractnotifier.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

class CBlockIndex;

class CZMQAbstractPublishNotifier : public CZMQAbstractNotifier {
public:
    bool Initialize(void* pcontext) override;
    void Shutdown() override;
    bool IsUsable() const override { return !m_socket_lost; }

    // Sends one three-frame message: topic, `size` bytes of `data`, counter.
    // Returns: false (counter unchanged) when it could not be sent whole.
    bool PublishFrames(const char* command, const void* data, size_t size);

    uint32_t MessageCounter() const { return nMsgCounter; }

private:
    // Closes the socket after a partial message and takes it from every
    // notifier of this address.
    void AbandonSocket();

    uint32_t nMsgCounter{0};
    bool m_socket_lost{false};
};

class CZMQPublishHashBlockNotifier : public CZMQAbstractPublishNotifier {
public:
    bool OnNewTip(const CBlockIndex* pindex) override;
};

class CZMQPublishHashTransactionNotifier : public CZMQAbstractPublishNotifier {
public:
    bool OnTransaction(const CTransaction& tx) override;
};

class CZMQPublishRawBlockNotifier : public CZMQAbstractPublishNotifier {
public:
    // Reads the tip's block (the reader takes the main lock only for its
    // position); false when it cannot.
    bool OnNewTip(const CBlockIndex* pindex) override;
};

class CZMQPublishRawTransactionNotifier : public CZMQAbstractPublishNotifier {
public:
    bool OnTransaction(const CTransaction& tx) override;
};

class CZMQPublishSequenceNotifier : public CZMQAbstractPublishNotifier {
public:
    bool OnBlockConnected(const CBlockIndex* pindex) override;
    bool OnBlockDisconnected(const CBlockIndex* pindex) override;
    bool OnTxAccepted(const CTransaction& tx, uint64_t mempool_sequence) override;
    bool OnTxRemoved(const CTransaction& tx, uint64_t mempool_sequence) override;
};

std::unique_ptr<CZMQAbstractNotifier> MakeHashBlockNotifier();
std::unique_ptr<CZMQAbstractNotifier> MakeHashTransactionNotifier();
std::unique_ptr<CZMQAbstractNotifier> MakeRawBlockNotifier();
std::unique_ptr<CZMQAbstractNotifier> MakeRawTransactionNotifier();
std::unique_ptr<CZMQAbstractNotifier> MakeSequenceNotifier();

// Sends frames as one message: pairs of data pointer and size, ended by a
// null data pointer. Returns: 0, or -1 after logging.
int SendMultipart(void* sock, const void* data, size_t size, ...);

// Reads the block of an entry back from the block files; called without the
// main lock (the node's reader takes it only to read the entry's position).
// Returns: false when it cannot.
using ZmqBlockReader = std::function<bool(CBlock& block, const CBlockIndex& index)>;
// Start-up sets the node's block reader; until then "rawblock" cannot read
// a block and its notifier is dropped at the first new tip.
void SetZmqBlockReader(ZmqBlockReader reader);

// The call that sends one frame, with zmq_msg_send's contract; tests
// replace it to make a chosen frame fail. Null restores zmq_msg_send.
using ZmqFrameSender = int (*)(void* msg, void* socket, int flags);
void SetZmqFrameSender(ZmqFrameSender sender);

#endif  // TARNVALE_ZMQ_ZMQPUBLISHNOTIFIER_H
