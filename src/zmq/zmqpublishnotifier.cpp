/*
 * Publishes each event as one three-part ZeroMQ message: topic, body and a message counter. The
 * handlers build the body and pass it to PublishFrames, which sends through SendFrames and turns
 * the outcome into the true or false that decides whether the notifier is kept. Notifiers with the
 * same address share one socket through mapNotifiersByAddress: the first to initialise creates it
 * and the last to shut down closes it. A message cut off halfway makes that socket useless, so
 * AbandonSocket takes it from all of them at once.
 */
#include <chain.h>
#include <deploymentstatus.h>
#include <logging.h>
#include <protocol.h>
#include <rpc/server.h>
#include <serialize.h>
#include <streams.h>
#include <zmq.h>
#include <zmq/zmqpublishnotifier.h>
#include <zmq/zmqutil.h>

#include <cassert>
#include <cstdarg>
#include <cstring>
#include <map>
#include <span>
#include <string>
#include <vector>

namespace {

constexpr const char* MSG_HASHBLOCK = "hashblock";
constexpr const char* MSG_HASHTX = "hashtx";
constexpr const char* MSG_RAWBLOCK = "rawblock";
constexpr const char* MSG_RAWTX = "rawtx";
constexpr const char* MSG_SEQUENCE = "sequence";

// Every initialised publish notifier by address; all entries of one address
// hold the same socket.
std::multimap<std::string, CZMQAbstractPublishNotifier*> mapNotifiersByAddress;

// Empty until SetZmqBlockReader is called; with no reader the raw block notifier fails at its
// first tip.
ZmqBlockReader g_block_reader;

int SendFrameWithZmq(void* msg, void* socket, int flags) {
    return zmq_msg_send(static_cast<zmq_msg_t*>(msg), socket, flags);
}
// Replaceable through SetZmqFrameSender; a replacement has to keep the contract of zmq_msg_send,
// where -1 means failure and leaves the message with the caller.
ZmqFrameSender g_frame_sender = SendFrameWithZmq;

// Borrows its bytes: they need to live only until SendFrames has copied them into a ZeroMQ
// message.
struct Frame {
    const void* data;
    size_t size;
};

// NOTHING_SENT leaves the socket fit for other messages, while PARTIAL leaves a multipart message
// open on it. PublishFrames treats the two differently for that reason.
enum class SendResult { SENT, NOTHING_SENT, PARTIAL };

// Creates every frame, then sends them in order.
SendResult SendFrames(void* sock, std::span<const Frame> frames) {
    std::vector<zmq_msg_t> msgs(frames.size());
    size_t made = 0;
    // All frames are allocated and filled before the first is sent, so running out of memory can't
    // cut a message short. `made` counts the initialised messages, the only ones that may be
    // closed on failure.
    for (; made < frames.size(); ++made) {
        if (zmq_msg_init_size(&msgs[made], frames[made].size) != 0) {
            LogZmqError("Unable to initialize ZMQ msg");
            for (size_t i = 0; i < made; ++i) zmq_msg_close(&msgs[i]);
            return SendResult::NOTHING_SENT;
        }
        // An empty frame may come with a null pointer, which memcpy must not be given even for
        // zero bytes.
        if (frames[made].size > 0) {
            std::memcpy(zmq_msg_data(&msgs[made]), frames[made].data, frames[made].size);
        }
    }
    for (size_t i = 0; i < msgs.size(); ++i) {
        // Every frame but the last announces another: of three, frames 0 and 1 carry ZMQ_SNDMORE
        // and frame 2 carries 0, which completes the message.
        const int flags = i + 1 < msgs.size() ? ZMQ_SNDMORE : 0;
        if (g_frame_sender(&msgs[i], sock, flags) == -1) {
            LogZmqError("Unable to send ZMQ msg");
            // A failed send leaves the message with the caller; the rest
            // were never handed over.
            for (size_t j = i; j < msgs.size(); ++j) zmq_msg_close(&msgs[j]);
            // Failing at the first frame means that nothing went out; failing at a later one means
            // that the message was begun and not finished.
            return i == 0 ? SendResult::NOTHING_SENT : SendResult::PARTIAL;
        }
        // A sent message is empty now; closing it is still required.
        zmq_msg_close(&msgs[i]);
    }
    return SendResult::SENT;
}

// Reverses the 32 bytes, so out[0] is the hash's byte 31 and out[31] its byte 0.
void WriteDisplayOrder(const uint256& hash, unsigned char* out) {
    for (unsigned int i = 0; i < 32; ++i) out[i] = hash.data()[31 - i];
}

CDataStream RpcStream() {
    return CDataStream(SERIALIZE_TYPE_NETWORK, PROTOCOL_VERSION | SerializationFlagsForRpc());
}

}  // namespace

// Takes pairs of pointer and size, ended by a null pointer with no size after it. The variable
// arguments are read as `const void*` and `size_t`, so a size has to be passed as a size_t and not
// as a plain int literal. The result is 0 or -1, which doesn't tell a partial message from an
// unsent one.
int SendMultipart(void* sock, const void* data, size_t size, ...) {
    std::vector<Frame> frames;
    va_list args;
    va_start(args, size);
    while (data != nullptr) {
        frames.push_back({data, size});
        data = va_arg(args, const void*);
        if (data != nullptr) size = va_arg(args, size_t);
    }
    va_end(args);
    return SendFrames(sock, frames) == SendResult::SENT ? 0 : -1;
}

void SetZmqBlockReader(ZmqBlockReader reader) { g_block_reader = std::move(reader); }

void SetZmqFrameSender(ZmqFrameSender sender) {
    // A null sender restores the real one.
    g_frame_sender = sender ? sender : SendFrameWithZmq;
}

bool CZMQAbstractPublishNotifier::Initialize(void* pcontext) {
    assert(!psocket);
    // Addresses are compared as plain strings, so two spellings of one endpoint do not share a
    // socket.
    const auto found = mapNotifiersByAddress.find(address);
    if (found != mapNotifiersByAddress.end()) {
        LogPrint(LogCategory::ZMQ, "zmq: Reusing socket for address %s\n", address);
        LogPrint(LogCategory::ZMQ, "zmq: Outbound message high water mark for %s at %s is %d\n",
                 type, address, hwm);
        // The shared socket keeps the options set by the notifier that created it; this one's
        // high-water mark is not applied to it.
        psocket = found->second->psocket;
        mapNotifiersByAddress.emplace(address, this);
        return true;
    }

    psocket = zmq_socket(pcontext, ZMQ_PUB);
    if (!psocket) {
        LogZmqError("Failed to create socket");
        return false;
    }
    LogPrint(LogCategory::ZMQ, "zmq: Outbound message high water mark for %s at %s is %d\n", type,
             address, hwm);
    // Logs before closing, because zmq_close may overwrite the error number, and clears the
    // pointer so that a failed notifier can be destroyed.
    const auto fail = [this](const char* message) {
        LogZmqError(message);
        zmq_close(psocket);
        psocket = nullptr;
        return false;
    };
    // Set before the bind, since libzmq applies the mark only to later binds and connections. A
    // mark of 0 means no limit.
    if (zmq_setsockopt(psocket, ZMQ_SNDHWM, &hwm, sizeof(hwm)) != 0) {
        return fail("Failed to set outbound message high water mark");
    }
    const int keepalive = 1;
    if (zmq_setsockopt(psocket, ZMQ_TCP_KEEPALIVE, &keepalive, sizeof(keepalive)) != 0) {
        return fail("Failed to set SO_KEEPALIVE");
    }
    if (zmq_bind(psocket, address.c_str()) != 0) return fail("Failed to bind address");
    // Entered only once the bind has succeeded, so a notifier found in the map always has a
    // working socket to share.
    mapNotifiersByAddress.emplace(address, this);
    return true;
}

void CZMQAbstractPublishNotifier::Shutdown() {
    // Also the way out for a notifier whose socket was abandoned: AbandonSocket has already closed
    // it and removed the map entries.
    if (!psocket) return;
    const auto [first, last] = mapNotifiersByAddress.equal_range(address);
    size_t count = 0;
    // Counted before this notifier's own entry is erased, so 1 means that it is the last user.
    // With three on one address the counts are 3, 2 and 1, and only the third call closes the
    // socket.
    for (auto it = first; it != last; ++it) ++count;
    for (auto it = first; it != last; ++it) {
        if (it->second == this) {
            mapNotifiersByAddress.erase(it);
            break;
        }
    }
    if (count == 1) {
        LogPrint(LogCategory::ZMQ, "zmq: Close socket at address %s\n", address);
        // No linger: messages still queued are discarded, so ending the context does not wait for
        // slow subscribers.
        const int linger = 0;
        zmq_setsockopt(psocket, ZMQ_LINGER, &linger, sizeof(linger));
        zmq_close(psocket);
    }
    psocket = nullptr;
}

// Closes the socket after a message was cut off, because the frames of the next message would be
// taken as the rest of the unfinished one. The notifiers sharing it are only marked here; the
// interface removes them from its list.
void CZMQAbstractPublishNotifier::AbandonSocket() {
    // Kept aside because the loop clears this notifier's own pointer too, and the close still
    // needs it.
    void* const sock = psocket;
    const auto [first, last] = mapNotifiersByAddress.equal_range(address);
    for (auto it = first; it != last; ++it) {
        it->second->psocket = nullptr;
        it->second->m_socket_lost = true;
    }
    mapNotifiersByAddress.erase(first, last);
    psocket = nullptr;
    m_socket_lost = true;
    LogPrint(LogCategory::ZMQ, "zmq: Close socket at address %s\n", address);
    const int linger = 0;
    zmq_setsockopt(sock, ZMQ_LINGER, &linger, sizeof(linger));
    zmq_close(sock);
}

bool CZMQAbstractPublishNotifier::PublishFrames(const char* command, const void* data,
                                                size_t size) {
    // A notifier whose shared socket was abandoned sends nothing more.
    if (m_socket_lost) return false;
    assert(psocket);
    unsigned char counter[4];
    // Lowest byte first: a counter of 258 is sent as 2, 1, 0, 0.
    for (int i = 0; i < 4; ++i) counter[i] = static_cast<unsigned char>(nMsgCounter >> (8 * i));
    const Frame frames[] = {
        {command, std::strlen(command)}, {data, size}, {counter, sizeof(counter)}};
    switch (SendFrames(psocket, frames)) {
        case SendResult::SENT:
            // Advanced only after a complete send, so a failed message uses up no number.
            ++nMsgCounter;
            return true;
        case SendResult::PARTIAL:
            AbandonSocket();
            return false;
        case SendResult::NOTHING_SENT:
            // The socket stays open here, so others on the same address carry on; only this
            // notifier is dropped.
            return false;
    }
    return false;
}

bool CZMQPublishHashBlockNotifier::OnNewTip(const CBlockIndex* pindex) {
    const uint256 hash = pindex->GetBlockHash();
    LogPrint(LogCategory::ZMQ, "zmq: Publish hashblock %s to %s\n", hash.ToHex(), address);
    unsigned char body[32];
    WriteDisplayOrder(hash, body);
    return PublishFrames(MSG_HASHBLOCK, body, sizeof(body));
}

bool CZMQPublishHashTransactionNotifier::OnTransaction(const CTransaction& tx) {
    const uint256 hash = tx.GetHash();
    LogPrint(LogCategory::ZMQ, "zmq: Publish hashtx %s to %s\n", hash.ToHex(), address);
    unsigned char body[32];
    WriteDisplayOrder(hash, body);
    return PublishFrames(MSG_HASHTX, body, sizeof(body));
}

bool CZMQPublishRawBlockNotifier::OnNewTip(const CBlockIndex* pindex) {
    LogPrint(LogCategory::ZMQ, "zmq: Publish rawblock %s to %s\n", pindex->GetBlockHash().ToHex(),
             address);
    // Read without the main lock held around it: the notification thread
    // holding it through a block read would keep validation waiting for the
    // disk, and every later notification waiting for validation.
    CBlock block;
    // A failed read returns false like a failed send, so it also ends this notifier for the rest
    // of the run.
    if (!g_block_reader || !g_block_reader(block, *pindex)) {
        LogZmqError("Can't read block from disk");
        return false;
    }
    CDataStream ss = RpcStream();
    ss << block;
    return PublishFrames(MSG_RAWBLOCK, ss.data(), ss.size());
}

bool CZMQPublishRawTransactionNotifier::OnTransaction(const CTransaction& tx) {
    LogPrint(LogCategory::ZMQ, "zmq: Publish rawtx %s to %s\n", tx.GetHash().ToHex(), address);
    CDataStream ss = RpcStream();
    WriteTransactionWire(ss, tx);
    return PublishFrames(MSG_RAWTX, ss.data(), ss.size());
}

namespace {

bool PublishBlockSequence(CZMQAbstractPublishNotifier& notifier, const uint256& hash,
                          unsigned char label) {
    // 32 bytes of hash and one label byte; 'C' marks a connected block and 'D' a disconnected one.
    unsigned char body[33];
    WriteDisplayOrder(hash, body);
    body[32] = label;
    return notifier.PublishFrames(MSG_SEQUENCE, body, sizeof(body));
}

bool PublishPoolSequence(CZMQAbstractPublishNotifier& notifier, const uint256& txid,
                         unsigned char label, uint64_t mempool_sequence) {
    // 32 bytes of hash, one label byte ('A' accepted, 'R' removed) and eight bytes of pool
    // sequence, 41 in all.
    unsigned char body[41];
    WriteDisplayOrder(txid, body);
    body[32] = label;
    for (int i = 0; i < 8; ++i) {
        // Lowest byte first: a sequence of 258 puts 2 in body[33], 1 in body[34] and zeros in the
        // rest.
        body[33 + i] = static_cast<unsigned char>(mempool_sequence >> (8 * i));
    }
    return notifier.PublishFrames(MSG_SEQUENCE, body, sizeof(body));
}

}  // namespace

bool CZMQPublishSequenceNotifier::OnBlockConnected(const CBlockIndex* pindex) {
    const uint256 hash = pindex->GetBlockHash();
    LogPrint(LogCategory::ZMQ, "zmq: Publish sequence block connect %s to %s\n", hash.ToHex(),
             address);
    return PublishBlockSequence(*this, hash, 'C');
}

bool CZMQPublishSequenceNotifier::OnBlockDisconnected(const CBlockIndex* pindex) {
    const uint256 hash = pindex->GetBlockHash();
    LogPrint(LogCategory::ZMQ, "zmq: Publish sequence block disconnect %s to %s\n", hash.ToHex(),
             address);
    return PublishBlockSequence(*this, hash, 'D');
}

bool CZMQPublishSequenceNotifier::OnTxAccepted(const CTransaction& tx, uint64_t mempool_sequence) {
    const uint256 hash = tx.GetHash();
    LogPrint(LogCategory::ZMQ, "zmq: Publish hashtx mempool acceptance %s to %s\n", hash.ToHex(),
             address);
    return PublishPoolSequence(*this, hash, 'A', mempool_sequence);
}

bool CZMQPublishSequenceNotifier::OnTxRemoved(const CTransaction& tx, uint64_t mempool_sequence) {
    const uint256 hash = tx.GetHash();
    LogPrint(LogCategory::ZMQ, "zmq: Publish hashtx mempool removal %s to %s\n", hash.ToHex(),
             address);
    return PublishPoolSequence(*this, hash, 'R', mempool_sequence);
}

// The factories return a notifier without type, address or socket. The caller has to set the
// address before Initialize, which binds to it and uses it as the key for sharing.
std::unique_ptr<CZMQAbstractNotifier> MakeHashBlockNotifier() {
    return std::make_unique<CZMQPublishHashBlockNotifier>();
}
std::unique_ptr<CZMQAbstractNotifier> MakeHashTransactionNotifier() {
    return std::make_unique<CZMQPublishHashTransactionNotifier>();
}
std::unique_ptr<CZMQAbstractNotifier> MakeRawBlockNotifier() {
    return std::make_unique<CZMQPublishRawBlockNotifier>();
}
std::unique_ptr<CZMQAbstractNotifier> MakeRawTransactionNotifier() {
    return std::make_unique<CZMQPublishRawTransactionNotifier>();
}
std::unique_ptr<CZMQAbstractNotifier> MakeSequenceNotifier() {
    return std::make_unique<CZMQPublishSequenceNotifier>();
}
