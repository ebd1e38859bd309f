// Temporary stand-ins until the owning change lands; removed at merge.

#include <net.h>

// UPnP port mapping: without the mapping thread there is nothing to start
// or stop.
void StartPortMapping() {}
void InterruptPortMapping() {}
void StopPortMapping() {}
