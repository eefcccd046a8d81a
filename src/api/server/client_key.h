// Who a connection or a request counts for in the server's fairness: the
// connection limit (connection_registry.h) and the memory budget
// (api/budget/memory_budget.h) share their places and their room by client.
//
// A client is the subject of a verified bearer token, once a request names
// one (token mode: principal_subject of its claims); else the peer's
// address (header mode, and a connection before its first complete
// request): an IPv4 address whole; an IPv6 address that carries an IPv4
// host's address in its last 32 bits as that IPv4 address: IPv4-mapped
// (::ffff:a.b.c.d, an IPv4 peer on a dual-stack listener), IPv4-translated
// (::ffff:0:a.b.c.d) and the NAT64 well-known prefix (64:ff9b::a.b.c.d,
// every IPv4 user behind a NAT64 gateway, each by its own address); any
// other IPv6 address by its /64 (a host is given a /64 or more, so one
// client per address would let one host be as many clients as it likes).
// Many users behind one address (a proxy, a NAT) are one client in header
// mode. The two kinds never meet: a subject never names an address's
// client, whatever its text.
//
// Thread-safety: pure functions.
#ifndef MARNIVOLE_API_SERVER_CLIENT_KEY_H_
#define MARNIVOLE_API_SERVER_CLIENT_KEY_H_

#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>

namespace marnivole {

// "addr 127.0.0.2", "addr 2001:db8:0:1::/64".
std::string peer_client_key(const boost::asio::ip::address& address);
// "sub alice".
std::string subject_client_key(std::string_view subject);

}  // namespace marnivole

#endif  // MARNIVOLE_API_SERVER_CLIENT_KEY_H_
