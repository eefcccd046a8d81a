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
