// <utility> first: Asio's headers use std::exchange without including it.
#include <utility>

#include "api/server/client_key.h"

#include <boost/asio/ip/address_v6.hpp>

namespace marnivole {

std::string peer_client_key(const boost::asio::ip::address& address) {
  if (address.is_v4()) return "addr " + address.to_v4().to_string();
  const boost::asio::ip::address_v6 v6 = address.to_v6();
  if (v6.is_v4_mapped()) {
    return "addr " + boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_string();
  }
  boost::asio::ip::address_v6::bytes_type bytes = v6.to_bytes();
  for (std::size_t i = 8; i < bytes.size(); ++i) bytes[i] = 0;
  return "addr " + boost::asio::ip::address_v6(bytes).to_string() + "/64";
}

std::string subject_client_key(std::string_view subject) {
  std::string key = "sub ";
  key += subject;
  return key;
}

}  // namespace marnivole
