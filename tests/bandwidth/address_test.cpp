// SPDX-License-Identifier: Apache-2.0
#include "bandwidth/address.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstdint>
#include <optional>

#include "bandwidth/net_error.h"

namespace loadgen {
namespace {

TEST(Address, SplitsHostAndPort) {
    struct Case {
        const char* text;
        const char* host;
        const char* port;
    };
    const Case cases[] = {
        {"127.0.0.1:5001", "127.0.0.1", "5001"},
        {"localhost:http", "localhost", "http"},
        {":5001", "", "5001"},
        {"[::1]:5001", "::1", "5001"},
        {"[fe80::1%lo]:80", "fe80::1%lo", "80"},
        {"host:", "host", ""},
        {"[]:1", "", "1"},
    };
    for (const Case& c : cases) {
        Result<HostPort> split = splitHostPort(c.text);
        ASSERT_TRUE(split.ok()) << c.text << ": " << split.error();
        EXPECT_EQ(split->host, c.host) << c.text;
        EXPECT_EQ(split->port, c.port) << c.text;
    }
}

TEST(Address, ExplainsTextThatCannotBeSplit) {
    struct Case {
        const char* text;
        const char* error;
    };
    const Case cases[] = {
        {"127.0.0.1", "address 127.0.0.1: missing port in address"},
        {"", "address : missing port in address"},
        {"::1:5001", "address ::1:5001: too many colons in address"},
        {"[::1]", "address [::1]: missing port in address"},
        {"[::1:5001", "address [::1:5001: missing ']' in address"},
        {"[::1]x:5001", "address [::1]x:5001: missing port in address"},
        {"[::1]:5:1", "address [::1]:5:1: too many colons in address"},
        {"a[b:1", "address a[b:1: unexpected '[' in address"},
        {"ab]:1", "address ab]:1: unexpected ']' in address"},
    };
    for (const Case& c : cases) {
        Result<HostPort> split = splitHostPort(c.text);
        EXPECT_FALSE(split.ok()) << c.text;
        EXPECT_EQ(split.error(), c.error) << c.text;
    }
}

TEST(Address, PortsAreNumbersFromZeroTo65535) {
    const std::pair<const char*, uint16_t> numbers[] = {
        {"5001", 5001}, {"0", 0}, {"", 0}, {"65535", 65535}, {"00080", 80}};
    for (auto [text, number] : numbers) {
        Result<uint16_t> port = resolvePort(text);
        ASSERT_TRUE(port.ok()) << text << ": " << port.error();
        EXPECT_EQ(port.value(), number) << text;
    }
    for (const char* text : {"65536", "99999999999999999999", "-1", "no-such-service-here"}) {
        Result<uint16_t> port = resolvePort(text);
        EXPECT_FALSE(port.ok()) << text;
        EXPECT_EQ(port.error(), "address " + std::string(text) + ": invalid port");
    }
}

TEST(Address, ServiceNamesComeFromTheSystemsList) {
    // Looked up in /etc/services (netbase); without it there is nothing
    // to find, which is no fault of the lookup.
    if (access("/etc/services", R_OK) != 0) GTEST_SKIP() << "no /etc/services here";
    Result<uint16_t> named = resolvePort("ssh");
    ASSERT_TRUE(named.ok()) << named.error();
    EXPECT_EQ(named.value(), 22);
}

TEST(Address, NumericAddressesOfEitherFamily) {
    struct Case {
        const char* ip;
        uint16_t port;
        int family;        // AF_UNSPEC: not a numeric address
        const char* text;  // as failure lines print it
    };
    const Case cases[] = {
        {"127.0.0.1", 5001, AF_INET, "127.0.0.1:5001"},
        {"10.201.0.1", 0, AF_INET, "10.201.0.1:0"},
        {"::1", 65535, AF_INET6, "[::1]:65535"},
        {"fd00:201::1", 80, AF_INET6, "[fd00:201::1]:80"},
        {"::ffff:127.0.0.1", 1, AF_INET6, "127.0.0.1:1"},  // a mapped address prints as the IPv4 one
        {"localhost", 5001, AF_UNSPEC, ""},
        {"[::1]", 5001, AF_UNSPEC, ""},
        {"127.0.0.1:5001", 5001, AF_UNSPEC, ""},
        {"", 5001, AF_UNSPEC, ""},
    };
    for (const Case& c : cases) {
        std::optional<Endpoint> endpoint = numericEndpoint(c.ip, c.port);
        ASSERT_EQ(endpoint.has_value(), c.family != AF_UNSPEC) << c.ip;
        if (!endpoint) continue;
        EXPECT_EQ(endpoint->family(), c.family) << c.ip;
        EXPECT_EQ(endpoint->length, c.family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6)) << c.ip;
        EXPECT_EQ(socketAddressText(endpoint->get(), endpoint->length), c.text) << c.ip;
    }
}

TEST(Address, EveryLocalAddressOfOneFamily) {
    Endpoint v6 = anyEndpoint(true, 5001);
    EXPECT_EQ(v6.family(), AF_INET6);
    EXPECT_EQ(socketAddressText(v6.get(), v6.length), "[::]:5001");
    Endpoint v4 = anyEndpoint(false, 0);
    EXPECT_EQ(v4.family(), AF_INET);
    EXPECT_EQ(socketAddressText(v4.get(), v4.length), "0.0.0.0:0");
}

TEST(Address, LoopbackIsThisMachinesOwnOfEitherFamily) {
    struct Case {
        const char* ip;
        bool loopback;
    };
    const Case cases[] = {
        {"127.0.0.1", true},
        {"127.255.3.9", true},
        {"126.255.255.255", false},
        {"128.0.0.1", false},
        {"10.0.0.1", false},
        {"0.0.0.0", false},
        {"::1", true},
        {"::ffff:127.0.0.1", true},
        {"::ffff:127.9.8.7", true},
        {"::ffff:10.0.0.1", false},
        {"::", false},
        {"fe80::1", false},
        {"fd00:201::1", false},
        {"::127.0.0.1", false},
        {"7f00::1", false},
    };
    for (const Case& c : cases) {
        std::optional<Endpoint> endpoint = numericEndpoint(c.ip, 5001);
        ASSERT_TRUE(endpoint) << c.ip;
        EXPECT_EQ(isLoopback(endpoint->get(), endpoint->length), c.loopback) << c.ip;
        // A length short of the family's address is nobody's.
        EXPECT_FALSE(isLoopback(endpoint->get(), endpoint->length - 1)) << c.ip;
    }
    sockaddr_storage local{};
    local.ss_family = AF_UNIX;
    EXPECT_FALSE(isLoopback(reinterpret_cast<const sockaddr*>(&local), sizeof local));
}

TEST(Address, SocketAddressesPrintNumerically) {
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_port = htons(5001);
    inet_pton(AF_INET, "127.0.0.1", &v4.sin_addr);
    EXPECT_EQ(socketAddressText(reinterpret_cast<sockaddr*>(&v4), sizeof v4), "127.0.0.1:5001");

    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(80);
    inet_pton(AF_INET6, "::1", &v6.sin6_addr);
    EXPECT_EQ(socketAddressText(reinterpret_cast<sockaddr*>(&v6), sizeof v6), "[::1]:80");
    inet_pton(AF_INET6, "::ffff:10.1.2.3", &v6.sin6_addr);
    EXPECT_EQ(socketAddressText(reinterpret_cast<sockaddr*>(&v6), sizeof v6), "10.1.2.3:80");
    v6.sin6_addr = in6addr_any;
    EXPECT_EQ(socketAddressText(reinterpret_cast<sockaddr*>(&v6), sizeof v6), "[::]:80");
    // A scoped address keeps its zone: the interface's name, or the index
    // where no interface has it.
    inet_pton(AF_INET6, "fe80::1", &v6.sin6_addr);
    v6.sin6_scope_id = if_nametoindex("lo");
    ASSERT_NE(v6.sin6_scope_id, 0u);
    EXPECT_EQ(socketAddressText(reinterpret_cast<sockaddr*>(&v6), sizeof v6), "[fe80::1%lo]:80");
    v6.sin6_scope_id = 999999;
    EXPECT_EQ(socketAddressText(reinterpret_cast<sockaddr*>(&v6), sizeof v6), "[fe80::1%999999]:80");
}

}  // namespace
}  // namespace loadgen
