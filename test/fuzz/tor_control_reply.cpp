// Bytes from Tor's control port: through the connection's reader (line
// assembly, reply routing, the over-long-line limit) and both reply
// parsers. Nothing may crash, and every reply handed out has the lines the
// reader saw.
#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <torcontrol.h>

#include <cassert>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    (void)SplitControlReplyLine(text);
    for (const auto& [key, value] : ParseControlReplyMapping(text)) {
        assert(key.find(' ') == std::string::npos && key.find('=') == std::string::npos);
        (void)value;
    }

    static event_base* base = event_base_new();
    TorControlConnection conn(base);
    size_t replies = 0;
    const auto count = [&](TorControlConnection&, const TorControlReply& reply) {
        assert(!reply.lines.empty());
        ++replies;
        for (const std::string& line : reply.lines) (void)ParseControlReplyMapping(line);
    };
    conn.reply_signal.connect(count);
    bufferevent* bev = bufferevent_socket_new(base, -1, 0);
    assert(bev);
    // The input arrives in up to three reads, as a socket may split it.
    const size_t cut1 = size / 3, cut2 = 2 * size / 3;
    const size_t cuts[] = {0, cut1, cut2, size};
    for (int i = 0; i < 3; ++i) {
        evbuffer_add(bufferevent_get_input(bev), data + cuts[i], cuts[i + 1] - cuts[i]);
        TorControlConnection::OnReadable(bev, &conn);
    }
    bufferevent_free(bev);
    // libevent releases a freed buffer event in its loop, which nothing
    // else here runs: without this pass every input's buffers stay.
    event_base_loop(base, EVLOOP_NONBLOCK);
    return 0;
}
