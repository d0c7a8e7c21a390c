// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/descriptor.h"
#include "base/result.h"

namespace loadgen {

// The server's port, held by a socket that is bound to it but never
// listens, while the receive loops' listeners join it (SO_REUSEPORT).
// Listeners of one port let a second server of the same user join them
// and take a share of the peers; the claim has no SO_REUSEPORT, so a
// second server's claim fails against a listening port, as a taken port
// must. It is given up once the listeners listen. (Two servers started
// in the same instant could both claim before either listens.)
struct PortClaim {
    Descriptor socket;
    bool ipv6 = true;     // one dual-stack IPv6 socket, else an IPv4 one
    int64_t port = 0;     // the bound port: the system's choice for port 0
    std::string address;  // the bound address, which accept failures name
};

// ":port", the address that listen failures and the started line name.
std::string listenAddressText(int64_t port);

// The text of a Listen error line for `port` and its cause.
std::string listenFailureText(int64_t port, std::string_view cause);

// Claims `port` of every local address: one dual-stack IPv6 socket where
// the system has IPv6, else an IPv4 one. A failure is the text of the
// Listen error line.
Result<PortClaim> claimPort(int64_t port);

// A non-blocking socket bound to the claimed port beside the others
// (SO_REUSEPORT), with the connection options that every connection it
// accepts inherits; it joins the port's group once it listens
// (startListening). A failure is its cause, the failed call and the
// system's text.
Result<Descriptor> bindToClaim(const PortClaim& claim);

// Makes a socket of bindToClaim listen. A failure is the failed call and
// the system's text, with its number.
Result<void> startListening(int bound);

}  // namespace loadgen
