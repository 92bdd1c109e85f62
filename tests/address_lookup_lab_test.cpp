// SPDX-License-Identifier: MIT
// DNS-SD names resolved through the lab's own avahi-daemon, which publishes
// _ipp._tcp services on the lab's veth address.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "XPCService/address_lookup.h"
#include "test_support.h"

namespace helper {
namespace {

std::string LabAddress() {
  const char* value = std::getenv("HELPER_LAB_ADDR");
  return value ? value : "";
}

TEST(AddressLookupLabTest, PublishedNamesResolveToTheLabAddress) {
  HELPER_REQUIRE_LAB();
  const std::string address = LabAddress();
  ASSERT_FALSE(address.empty());
  for (const char* name : {"LabPrinter._ipp._tcp.local", "Lab.Printer._ipp._tcp.local",
                           "My%20Printer._ipp._tcp.local", "My Printer._ipp._tcp.local",
                           "LabPrinter._ipp._tcp.local."}) {
    EXPECT_EQ(pdeGetIpAddress_XPC(name), address) << name;
  }
}

// Names the daemon has no service for, or that could not even be sent to it
// (the bus library aborts the process on a string that is not UTF-8).
TEST(AddressLookupLabTest, UnknownAndUnsendableNamesAreNotFound) {
  HELPER_REQUIRE_LAB();
  for (const char* name : {"NoSuchPrinter._ipp._tcp.local", "\xFF\xFE._ipp._tcp.local",
                           "%FF%FE._ipp._tcp.local", "LabPrinter._ipp._tcp.\xFF"}) {
    EXPECT_EQ(pdeGetIpAddress_XPC(name), std::nullopt) << name;
  }
}

TEST(AddressLookupLabTest, ThroughTheClient) {
  HELPER_REQUIRE_LAB();
  const std::string address = LabAddress();
  ASSERT_FALSE(address.empty());
  const testing::RunResult run =
      testing::Run(testing::ClientPath(), {"PdeGetIpAddress_XPC", "LabPrinter._ipp._tcp.local"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "pdeGetIpAddress_XPC=TRUE:uResult.string=" + address + "\n") << run.err;
}

}  // namespace
}  // namespace helper
