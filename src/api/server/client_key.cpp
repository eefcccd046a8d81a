// <utility> first: Asio's headers use std::exchange without including it.
#include <utility>

#include "api/server/client_key.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>

namespace marnivole {

namespace {

using boost::asio::ip::address_v4;
using boost::asio::ip::address_v6;

// The /96 prefixes whose last 32 bits are the address of an IPv4 host:
// IPv4-mapped (::ffff:0:0/96), IPv4-translated (::ffff:0:0:0/96) and the
// NAT64 well-known prefix (64:ff9b::/96).
constexpr std::size_t kPrefixBytes = 12;
constexpr std::array<std::array<unsigned char, kPrefixBytes>, 3> kCarryIpv4 = {{
    {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff},
    {0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0},
    {0, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0},
}};

std::optional<address_v4> carried_ipv4(const address_v6::bytes_type& bytes) {
  for (const auto& prefix : kCarryIpv4) {
    if (std::equal(prefix.begin(), prefix.end(), bytes.begin())) {
      return address_v4(address_v4::bytes_type{bytes[12], bytes[13], bytes[14], bytes[15]});
    }
  }
  return std::nullopt;
}

}  // namespace

std::string peer_client_key(const boost::asio::ip::address& address) {
  if (address.is_v4()) return "addr " + address.to_v4().to_string();
  address_v6::bytes_type bytes = address.to_v6().to_bytes();
  if (const std::optional<address_v4> v4 = carried_ipv4(bytes)) return "addr " + v4->to_string();
  for (std::size_t i = 8; i < bytes.size(); ++i) bytes[i] = 0;
  return "addr " + address_v6(bytes).to_string() + "/64";
}

std::string subject_client_key(std::string_view subject) {
  std::string key = "sub ";
  key += subject;
  return key;
}

}  // namespace marnivole
