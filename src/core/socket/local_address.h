// Detection of the local IPv4 address that faces a server: the interface list, the
// host name's addresses and a test connection whose local end the routing picks.
// All functions block the calling thread (a test connection up to 10000 ms per
// server address) and keep no shared state: any thread may call them. Diagnostics
// go to the standard output.
#pragma once

#include <netinet/in.h>

#include <list>
#include <string>

// Time-out of one test-connection attempt of the text form.
constexpr unsigned long kTestConnectTimeoutMs = 10000;

// Finds the local address used to reach server:port and stores it in `ip`. Candidates
// come from the interface list, else from the host name (loopback skipped); without any
// candidate the answer is false. The test connection's local address is taken, except
// that "127.0.0.1" is replaced by the first candidate; when the test fails the first
// candidate is taken. True whenever a candidate exists.
bool DetectLocalIP(std::string& ip, const std::string& server, unsigned short port);

// `address` is host ":" port (cut at 127 characters; the port is atoi() of the rest).
// False without ':', `ip` unchanged. Otherwise like DetectLocalIP, except that the
// local address is the local end of a UDP socket connected toward the server (its
// first address when it is a name): no traffic and no waiting for the server.
bool DetectLocalIP2(std::string& ip, const std::string& address);

// DetectLocalIP2(ip, address). The command is not run: no caller passes one, and a
// command from the configuration would run anything as the service.
bool DetectLocalIP2(std::string& ip, const std::string& address, const std::string& command);

// The local address the routing picks toward `server`: the local end of a UDP
// socket connected there (connecting a datagram socket sends nothing). False when
// there is no route.
bool local_address_toward(const sockaddr_in& server, in_addr& local);

// True when `peer` lies in the subnet of the up interface that holds the address
// `local`: a host on the same link.
bool on_link_of(in_addr local, in_addr peer);

// Connects from local_ip (null: all interfaces), port 0, to server:port without sending
// anything and stores the local address the system chose. A dotted server gets one
// attempt; a name is looked up and each address tried in order until one succeeds.
bool test_connection(const char* local_ip, const char* server, int port, std::string& ip);

// One attempt from `local` to `server`, waiting at most `ms` for the connection (all
// bits set: no limit). True when the connection was established; `ip` then holds the
// dotted local address ("<NULL>" when it cannot be printed). Refused, unreachable and
// timed-out connections answer false with `ip` unchanged.
bool test_connection(const sockaddr_in& local, const sockaddr_in& server, unsigned long ms, std::string& ip);

// Appends the IPv4 addresses of the interface list (interface_list.h), skipping "127.0.0.1"
// when `skip_loopback`. True when the list could be read.
bool DetectLocalIPByIOCtrl(std::list<std::string>& list, bool skip_loopback);

// Appends the addresses the host's own name resolves to, skipping "127.0.0.1" when
// `skip_loopback`. False when the name cannot be read or resolved.
bool DetectLocalIPByGetHostName(std::list<std::string>& list, bool skip_loopback);
