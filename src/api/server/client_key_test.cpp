#include "api/server/client_key.h"

#include <gtest/gtest.h>

namespace marnivole {
namespace client_key_test {

TEST(ClientKey, AnAddressIsOneClientAndAnIpv6HostItsSlash64) {
  const struct {
    const char* peer;
    const char* client;
  } cases[] = {
      {"127.0.0.2", "addr 127.0.0.2"},
      {"10.1.2.3", "addr 10.1.2.3"},
      {"::ffff:10.1.2.3", "addr 10.1.2.3"},  // an IPv4 peer on a dual-stack listener
      {"::ffff:0:10.1.2.3", "addr 10.1.2.3"},  // IPv4-translated
      {"64:ff9b::10.1.2.3", "addr 10.1.2.3"},  // behind a NAT64 gateway: each IPv4 user its own
      {"64:ff9b::10.1.2.4", "addr 10.1.2.4"},
      // Past those /96 prefixes, a /64 as any IPv6 host.
      {"64:ff9b::1:10.1.2.3", "addr 64:ff9b::/64"},
      {"64:ff9b:1::10.1.2.3", "addr 64:ff9b:1::/64"},  // a local NAT64 prefix: one host for all we know
      {"::ffff:1:10.1.2.3", "addr ::/64"},
      {"::10.1.2.3", "addr ::/64"},  // IPv4-compatible, long retired
      {"2001:db8:1:2:3:4:5:6", "addr 2001:db8:1:2::/64"},
      {"2001:db8:1:2:ffff:ffff:ffff:ffff", "addr 2001:db8:1:2::/64"},
      {"2001:db8:1:3::1", "addr 2001:db8:1:3::/64"},
      {"::1", "addr ::/64"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(peer_client_key(boost::asio::ip::make_address(c.peer)), c.client) << c.peer;
  }
}

TEST(ClientKey, ASubjectNeverNamesAnAddressesClient) {
  EXPECT_EQ(subject_client_key("alice"), "sub alice");
  EXPECT_NE(subject_client_key("127.0.0.2"), peer_client_key(boost::asio::ip::make_address("127.0.0.2")));
  EXPECT_NE(subject_client_key("addr 127.0.0.2"), peer_client_key(boost::asio::ip::make_address("127.0.0.2")));
}

}  // namespace client_key_test
}  // namespace marnivole
