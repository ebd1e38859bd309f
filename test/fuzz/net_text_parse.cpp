// Host, service, subnet, network and permission texts from anywhere, with
// look-ups refused: a text that parses prints as one that parses the same.
#include <net_permissions.h>
#include <netaddress.h>
#include <netbase.h>

#include <cassert>
#include <cstdint>
#include <string>

// Offers the whole input as one text to each parser in turn; the parsers do not exclude each
// other, so one text may pass several. Where an accepted value can be printed, its text is parsed
// again and the two values compared.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);

    CNetAddress addr;
    if (ResolveHostAddress(text, addr, false)) {
        assert(!addr.IsInternalNetwork());
        CNetAddress again;
        assert(ResolveHostAddress(addr.ToText(), again, false));
        assert(again == addr);
    }
    CService service;
    if (ResolveService(text, service, 25035, false)) {
        assert(ParseNumericService(text, 25035) == service);
        CService again;
        // Port 0 skips the reprint check, though the numeric parser must still have agreed on it.
        if (service.Port() != 0) {
            // The default port is now 1, so a service on 25035 printed without its port would come
            // back on port 1 and fail the comparison.
            assert(ResolveService(service.ToText(), again, 1, false));
            assert(again == service);
        }
    } else {
        // Refusal must match too: the numeric parser signals it with a default-constructed
        // service.
        assert(ParseNumericService(text, 25035) == CService());
    }
    CNetSubnet subnet;
    if (ParseSubnet(text, subnet)) {
        assert(subnet.IsValidSubnet());
        assert(subnet.IsConsistent());
        CNetSubnet again;
        assert(ParseSubnet(subnet.ToText(), again));
        assert(again == subnet);
    }
    (void)NetworkFromName(text);
    CNetAddress onion;
    if (onion.ParseOnionName(text)) assert(onion.IsOnionNetwork());

    WhitebindEntry bind;
    bilingual_str error;
    if (ParseWhitebind(text, bind, error)) {
        assert(error.empty());
        assert(bind.m_service.Port() != 0);
    } else {
        assert(!error.empty());
    }
    WhitelistEntry list;
    if (ParseWhitelist(text, list, error)) {
        assert(list.m_subnet.IsValidSubnet());
        (void)PermissionFlagNames(list.m_flags);
    } else {
        assert(!error.empty());
    }
    return 0;
}
