// SPDX-License-Identifier: Apache-2.0
#include "bandwidth/endpoint.h"

#include <gtest/gtest.h>
#include <netinet/in.h>

#include "bandwidth/net_error.h"

namespace loadgen {
namespace {

// Turns addresses into endpoints and prints them back, so that parsing and printing are checked
// against each other. A table runs numeric texts through numericEndpoint and then
// socketAddressText; the second test does the same for the wildcard addresses of anyEndpoint.
TEST(Endpoint, NumericAddressesOfEitherFamily) {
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
        // Stops the table at the first row whose acceptance is wrong; past this line the optional
        // is filled exactly when the row names a family.
        ASSERT_EQ(endpoint.has_value(), c.family != AF_UNSPEC) << c.ip;
        if (!endpoint) continue;
        EXPECT_EQ(endpoint->family(), c.family) << c.ip;
        // The length must be that of the family's own structure, not of the larger storage that
        // can hold either.
        EXPECT_EQ(endpoint->length, c.family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6)) << c.ip;
        EXPECT_EQ(socketAddressText(endpoint->get(), endpoint->length), c.text) << c.ip;
    }
}

// The flag picks the family: true gives IPv6, false IPv4. Port 0 is kept and printed as 0.
TEST(Endpoint, EveryLocalAddressOfOneFamily) {
    Endpoint v6 = anyEndpoint(true, 5001);
    EXPECT_EQ(v6.family(), AF_INET6);
    EXPECT_EQ(socketAddressText(v6.get(), v6.length), "[::]:5001");
    Endpoint v4 = anyEndpoint(false, 0);
    EXPECT_EQ(v4.family(), AF_INET);
    EXPECT_EQ(socketAddressText(v4.get(), v4.length), "0.0.0.0:0");
}

}  // namespace
}  // namespace loadgen
