// SPDX-License-Identifier: Apache-2.0
#include "bandwidth/net_error.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cerrno>

namespace loadgen {
namespace {

TEST(NetError, FailureTextsHaveOneShape) {
    struct Case {
        std::string text;
        const char* expected;
    };
    const Case cases[] = {
        {netErrorText("listen", ":5001", callFailure("bind", EADDRINUSE)),
         "listen tcp :5001: bind: address already in use"},
        {netErrorText("listen", ":80", callFailure("bind", EACCES)), "listen tcp :80: bind: permission denied"},
        {netErrorText("dial", "127.0.0.1:5001", callFailure("connect", ECONNREFUSED)),
         "dial tcp 127.0.0.1:5001: connect: connection refused"},
        {netErrorText("dial", "", addressFailure("127.0.0.1", "missing port in address")),
         "dial tcp: address 127.0.0.1: missing port in address"},
        {netErrorText("write", "127.0.0.1:40000->127.0.0.1:5001", callFailure("write", EPIPE)),
         "write tcp 127.0.0.1:40000->127.0.0.1:5001: write: broken pipe"},
        {netErrorText("write", "[::1]:1->[::1]:2", callFailure("write", ECONNRESET)),
         "write tcp [::1]:1->[::1]:2: write: connection reset by peer"},
        {netErrorText("accept", "[::]:5001", callFailure("accept", EMFILE)),
         "accept tcp [::]:5001: accept: too many open files"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.text, c.expected);
}

TEST(NetError, AddressesPrintNumerically) {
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
