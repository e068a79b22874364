#pragma once
// What the loopback helpers (platform/loopback_tcp.hpp) need of each system's sockets beside the
// connections and listeners themselves: binding a test socket on a wildcard address, and closing.

#include <cstdint>

namespace qh::platform::loopback::sockets {

enum class Transport { Tcp, Udp };
enum class Family { IPv4, IPv6 };

// Binds a socket of the transport on the wildcard address of the family (IPv6 only, without IPv4
// mapped into it) and closes it at once; answers the bound port, 0 when the bind failed.
std::uint16_t try_bind(Family family, Transport transport, std::uint16_t port);

// Whether the system can make sockets of the transport for IPv6 at all.
bool ipv6_available(Transport transport);

// Closes a socket of TcpStream or TcpListener (nothing for -1, which no socket is).
void close(std::intptr_t socket);

}  // namespace qh::platform::loopback::sockets
