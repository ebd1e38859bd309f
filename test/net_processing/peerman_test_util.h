// The peer manager's unit-test fixture: the in-process harness as a
// GoogleTest fixture, with the network tests' address helpers.
#ifndef TARNVALE_TEST_NET_PROCESSING_PEERMAN_TEST_UTIL_H
#define TARNVALE_TEST_NET_PROCESSING_PEERMAN_TEST_UTIL_H

#include <gtest/gtest.h>
#include <lib/peer_harness.h>
#include <net/net_test_util.h>

namespace testlib {

class PeerManagerFixture : public ::testing::Test, public PeerHarness {};

}  // namespace testlib

#endif  // TARNVALE_TEST_NET_PROCESSING_PEERMAN_TEST_UTIL_H
