/*
 * Keeps a gateway port mapping alive on a thread of its own: find a gateway, learn the external
 * address if wanted, map and renew until interrupted, then delete the mapping. Start, interrupt
 * and stop share the thread handle and the interrupt flag: the handle tells whether there is a
 * thread to wake or join, the flag ends the renewal wait. The discovery function is loaded once
 * per run, so a replacement takes effect at the next start.
 */
#include <client_version.h>
#include <logging.h>
#include <mapport.h>
#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>
#include <miniupnpc/upnperrors.h>
#include <net.h>
#include <netaddress.h>
#include <netbase.h>
#include <threadinterrupt.h>

#include <atomic>
#include <cassert>
#include <thread>

namespace {

constexpr int DISCOVERY_WAIT_MS = 2000;
constexpr unsigned char DISCOVERY_TTL = 2;
constexpr int64_t RENEWAL_MINUTES = 20;

InterruptFlag g_upnp_interrupt;
std::thread g_upnp_thread;
std::atomic<PortMappingDiscovery> g_discovery{nullptr};

void PortMappingLoop() {
    const std::string port = StringFormat("%u", ListenPort());
    const PortMappingDiscovery discover = g_discovery.load();
    int error = 0;
    UPNPDev* devices =
        discover ? discover(DISCOVERY_WAIT_MS, nullptr, nullptr, 0, 0, DISCOVERY_TTL, &error)
                 : upnpDiscover(DISCOVERY_WAIT_MS, nullptr, nullptr, 0, 0, DISCOVERY_TTL, &error);

    UPNPUrls urls{};
    IGDdatas data{};
    char lan_address[64] = {};
    const int found = UPNP_GetValidIGD(devices, &urls, &data, lan_address, sizeof(lan_address));
    // Just 1, a connected gateway, is accepted. On 0 no device was chosen, so urls holds nothing
    // to free; other results may have filled it.
    if (found != 1) {
        LogPrintf("No valid UPnP IGDs found\n");
        freeUPNPDevlist(devices);
        if (found != 0) FreeUPNPUrls(&urls);
        return;
    }

    if (g_discover) {
        char external[40] = {};
        const int r = UPNP_GetExternalIPAddress(urls.controlURL, data.first.servicetype, external);
        if (r != UPNPCOMMAND_SUCCESS) {
            LogPrintf("UPnP: GetExternalIPAddress() returned %d\n", r);
        } else if (external[0] == '\0') {
            LogPrintf("UPnP: GetExternalIPAddress failed.\n");
        } else {
            CNetAddress address;
            if (ResolveHostAddress(external, address, false)) {
                LogPrintf("UPnP: ExternalIPAddress = %s\n", address.ToText());
                AddLocal(CService::FromAddressAndPort(address, ListenPort()), SCORE_MAPPED);
            }
        }
    }

    const std::string description = PortMappingDescription();
    // The body runs before the first wait, so an interrupt raised during discovery still sees one
    // mapping attempt and its deletion. A refused request is tried again after the next wait.
    do {
        const int r =
            UPNP_AddPortMapping(urls.controlURL, data.first.servicetype, port.c_str(), port.c_str(),
                                lan_address, description.c_str(), "TCP", nullptr, "0");
        if (r != UPNPCOMMAND_SUCCESS) {
            LogPrintf("AddPortMapping(%s, %s, %s) failed with code %d (%s)\n", port, port,
                      lan_address, r, strupnperror(r));
        } else {
            LogPrintf("UPnP Port Mapping successful.\n");
        }
    } while (g_upnp_interrupt.SleepForMinutes(RENEWAL_MINUTES));

    // Names the same port string that was mapped, as it was fixed when the thread began.
    const int r = UPNP_DeletePortMapping(urls.controlURL, data.first.servicetype, port.c_str(),
                                         "TCP", nullptr);
    LogPrintf("UPNP_DeletePortMapping() returned: %d\n", r);
    freeUPNPDevlist(devices);
    FreeUPNPUrls(&urls);
}

}  // namespace

std::string PortMappingDescription() { return "Tarnvale Core " + ClientVersionString(); }

void StartPortMapping() {
    if (g_upnp_thread.joinable()) return;
    assert(!g_upnp_interrupt.IsSet());
    g_upnp_thread = std::thread(&RunNamedThread, "upnp", [] { PortMappingLoop(); });
}

void InterruptPortMapping() {
    if (g_upnp_thread.joinable()) g_upnp_interrupt.Raise();
}

void StopPortMapping() {
    if (!g_upnp_thread.joinable()) return;
    // Joining comes before the reset: a flag cleared too early could be missed by the thread,
    // which would then sleep on.
    g_upnp_thread.join();
    g_upnp_interrupt.Reset();
}

void SetPortMappingDiscovery(PortMappingDiscovery discovery) { g_discovery.store(discovery); }
