// The connection manager's option defaults.
//
// Thread safety: constants only.

#ifndef TARNVALE_NET_H
#define TARNVALE_NET_H

#include <cstdint>

// "-maxconnections": the most peer connections, inbound and outbound.
static constexpr int DEFAULT_MAX_PEER_CONNECTIONS = 125;
// "-maxreceivebuffer" and "-maxsendbuffer", in units of 1000 bytes per peer.
static constexpr unsigned int DEFAULT_MAX_RECEIVE_BUFFER = 5000;
static constexpr unsigned int DEFAULT_MAX_SEND_BUFFER = 1000;
// "-maxuploadtarget" in MiB per 24 hours; 0 is no limit.
static constexpr uint64_t DEFAULT_MAX_UPLOAD_TARGET = 0;
static constexpr bool DEFAULT_BLOCKSONLY = false;
// "-peertimeout": seconds a new connection may stay silent.
static constexpr int64_t DEFAULT_PEER_CONNECT_TIMEOUT = 60;
static constexpr bool DEFAULT_LISTEN = true;
static constexpr bool DEFAULT_DNSSEED = true;
static constexpr bool DEFAULT_FORCEDNSSEED = false;
static constexpr bool DEFAULT_UPNP = false;
// "-whitelistrelay" and "-whitelistforcerelay": the permissions that
// -whitebind and -whitelist entries without permission names get.
static constexpr bool DEFAULT_WHITELISTRELAY = true;
static constexpr bool DEFAULT_WHITELISTFORCERELAY = false;

#endif  // TARNVALE_NET_H
