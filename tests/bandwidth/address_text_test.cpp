#include "bandwidth/address_text.h"

#include <gtest/gtest.h>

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
        HostPort split = splitHostPort(c.text);
        EXPECT_EQ(split.error, "") << c.text;
        EXPECT_EQ(split.host, c.host) << c.text;
        EXPECT_EQ(split.port, c.port) << c.text;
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
    for (const Case& c : cases) EXPECT_EQ(splitHostPort(c.text).error, c.error) << c.text;
}

TEST(AddressText, PortsAreNumbersOrServiceNames) {
    EXPECT_EQ(resolvePort("5001").number, 5001);
    EXPECT_EQ(resolvePort("0").number, 0);
    EXPECT_EQ(resolvePort("").number, 0);
    EXPECT_EQ(resolvePort("65535").number, 65535);
    EXPECT_EQ(resolvePort("00080").number, 80);
    EXPECT_EQ(resolvePort("65536").error, "address 65536: invalid port");
    EXPECT_EQ(resolvePort("99999999999999999999").error, "address 99999999999999999999: invalid port");
    EXPECT_EQ(resolvePort("-1").error, "address -1: invalid port");
    EXPECT_EQ(resolvePort("no-such-service-here").error, "address no-such-service-here: invalid port");
    PortNumber named = resolvePort("ssh");  // from /etc/services
    if (named.error.empty()) {
        EXPECT_EQ(named.number, 22);
    }
}

}  // namespace
}  // namespace loadgen
