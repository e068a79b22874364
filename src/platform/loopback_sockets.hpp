#pragma once
// What the loopback helpers (platform/loopback_tcp.hpp) need of each system's sockets beside the
// connections and listeners themselves: binding a test socket on a wildcard address, and closing.

#include <chrono>
#include <cstdint>

#include "core/result.hpp"

namespace qh::platform::loopback::sockets {

enum class Transport { Tcp, Udp };
enum class Family { IPv4, IPv6 };

// Binds a socket of the transport on the wildcard address of the family (IPv6 only, without IPv4
// mapped into it) and closes it at once; answers the bound port, 0 when the bind failed.
std::uint16_t try_bind(Family family, Transport transport, std::uint16_t port);

// Whether the system can make sockets of the transport for IPv6 at all.
bool ipv6_available(Transport transport);

// Prepares a listening socket, before its bind, to keep its port to itself: on Windows
// SO_EXCLUSIVEADDRUSE (without it another program could bind the same port); on Linux SO_REUSEADDR,
// so that a fixed port is taken again while connections of the last run linger in TIME_WAIT (Linux
// still refuses a port another socket listens on). The error is the system's text.
Status claim_listening_port(std::intptr_t socket);

// Closes a socket of TcpStream or TcpListener (nothing for -1, which no socket is).
void close(std::intptr_t socket);

// Ends both directions of a connected socket, which wakes a receive blocked on it in another
// thread; the socket stays open until it is closed.
void shutdown(std::intptr_t socket);

// How long a blocking receive or send on the socket (a descriptor or a Winsock SOCKET) waits
// before it fails; the error is the system's text.
Status set_read_timeout(std::intptr_t socket, std::chrono::milliseconds timeout);
Status set_write_timeout(std::intptr_t socket, std::chrono::milliseconds timeout);

}  // namespace qh::platform::loopback::sockets
