// SPDX-License-Identifier: Apache-2.0
#include "bandwidth/address_text.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace loadgen {
namespace {

TEST(AddressText, SplitsHostAndPort) {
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

TEST(AddressText, ExplainsTextThatCannotBeSplit) {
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

TEST(AddressText, PortsAreNumbersFromZeroTo65535) {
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

TEST(AddressText, ServiceNamesComeFromTheSystemsList) {
    // Looked up in /etc/services (netbase); without it there is nothing
    // to find, which is no fault of the lookup.
    if (access("/etc/services", R_OK) != 0) GTEST_SKIP() << "no /etc/services here";
    Result<uint16_t> named = resolvePort("ssh");
    ASSERT_TRUE(named.ok()) << named.error();
    EXPECT_EQ(named.value(), 22);
}

}  // namespace
}  // namespace loadgen
