// UPnP port mapping: asks the local internet gateway to forward the P2P
// listen port to this host, renews the mapping every 20 minutes and deletes
// it when stopped; with discovery on, the gateway's external address
// becomes a local address (SCORE_MAPPED). All of it runs on one "upnp"
// thread, independent of the connection manager; miniupnpc does the
// protocol work.
//
// Lifecycle: stopped -> StartPortMapping (thread runs) -> InterruptPortMapping
// (the thread deletes the mapping and ends) -> StopPortMapping (joined, flag
// cleared) -> stopped. A thread that finds no gateway ends by itself and
// stays joinable until StopPortMapping.
//
// Thread safety: the three calls are made from the start-up and shutdown
// thread or the node interface's executor, never concurrently with each
// other. Starting while an interrupt is still pending (Interrupt without
// Stop) is an assertion.
//
// Errors: none reach the caller; a missing gateway and refused mappings are
// logged and the node runs on.
#ifndef TARNVALE_MAPPORT_H
#define TARNVALE_MAPPORT_H

#include <string>

struct UPNPDev;

// "Tarnvale Core " and the full client version: the mapping's description.
std::string PortMappingDescription();

// Starts "upnp" unless it runs.
void StartPortMapping();
// Ends the renewal wait of a running thread at once.
void InterruptPortMapping();
// Joins a started thread and clears the interrupt.
void StopPortMapping();

// The device discovery miniupnpc's upnpDiscover stands for; tests replace it
// so that no discovery packet leaves the machine. Null restores the library.
using PortMappingDiscovery = UPNPDev* (*)(int delay_ms, const char* multicast_if,
                                          const char* minissdpd_socket, int local_port, int ipv6,
                                          unsigned char ttl, int* error);
void SetPortMappingDiscovery(PortMappingDiscovery discovery);

#endif  // TARNVALE_MAPPORT_H
