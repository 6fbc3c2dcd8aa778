#pragma once
// Who holds the far end of a loopback connection: the RPC client sends the
// credentials only to a program of our own user (or root), since any local
// user can listen on the node's port before the node does.
#include <sys/types.h>

#include <string>

// The uid of the process side that will read what we send on the TCP
// connection from local_ip:local_port to server_ip:server_port (addresses as
// text, IPv4 or IPv6). Throws std::runtime_error, with the cause in Spanish,
// when the owner cannot be learned.
uid_t server_side_owner(const std::string& server_ip, int server_port, const std::string& local_ip,
                        int local_port);
