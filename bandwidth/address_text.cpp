// SPDX-License-Identifier: Apache-2.0
#include "bandwidth/address_text.h"

#include <algorithm>

#include <netdb.h>
#include <netinet/in.h>

#include "bandwidth/net_error.h"

namespace loadgen {

namespace {

// Splits "host:port" text and turns the port half into a number, in two steps that the caller
// joins: splitHostPort leaves the port as written, and resolvePort reads it as digits or else asks
// the system's service list. Neither step checks that the host exists or is well formed beyond its
// colons and brackets. Failures carry the refused text, the whole address in the first step and
// the port alone in the second.
constexpr std::string_view noServicesKnown = "no service names known here (/etc/services is missing or empty)";

// Whether the system's list of services holds any entry at all. Only the
// client looks names up, once, so the list's shared cursor is its own.
bool anyServiceListed() {
    setservent(0);
    servent entry{};
    servent* found = nullptr;
    char buffer[1024];
    // One entry is enough; a return of 0 counts only together with a non-null found.
    bool any = getservent_r(&entry, buffer, sizeof buffer, &found) == 0 && found;
    endservent();
    return any;
}

Failure splitFailure(std::string_view text, std::string_view why) { return {addressFailure(text, why)}; }

bool allDigits(std::string_view text) {
    return std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

Result<HostPort> splitHostPort(std::string_view text) {
    constexpr std::string_view missingPort = "missing port in address";
    constexpr std::string_view tooManyColons = "too many colons in address";
    size_t lastColon = text.rfind(':');
    if (lastColon == std::string_view::npos) return splitFailure(text, missingPort);

    std::string_view host;
    size_t noOpenBracketFrom = 0, noCloseBracketFrom = 0;
    // Brackets hide the host's own colons: "[fe80::1]:443" has close at 8 and lastColon at 9, so
    // the host is "fe80::1" and the port "443".
    if (text[0] == '[') {
        size_t close = text.find(']');
        if (close == std::string_view::npos) return splitFailure(text, "missing ']' in address");
        if (close + 1 == text.size()) return splitFailure(text, missingPort);
        if (close + 1 != lastColon) {
            return splitFailure(text, text[close + 1] == ':' ? tooManyColons : missingPort);
        }
        host = text.substr(1, close - 1);
        noOpenBracketFrom = 1;
        noCloseBracketFrom = close + 1;
    } else {
        host = text.substr(0, lastColon);
        if (host.find(':') != std::string_view::npos) return splitFailure(text, tooManyColons);
    }
    // For a bracketed host the search starts past its own '[', so "[a[b]:80" fails here; without
    // brackets it starts at 0.
    if (text.find('[', noOpenBracketFrom) != std::string_view::npos) {
        return splitFailure(text, "unexpected '[' in address");
    }
    if (text.find(']', noCloseBracketFrom) != std::string_view::npos) {
        return splitFailure(text, "unexpected ']' in address");
    }
    return HostPort{std::string(host), std::string(text.substr(lastColon + 1))};
}

Result<uint16_t> resolvePort(std::string_view port) {
    // An empty port passes this test, skips the loop and returns 0.
    if (allDigits(port)) {
        uint32_t value = 0;
        for (char c : port) {
            value = value * 10 + static_cast<uint32_t>(c - '0');
            // Stops at the first digit that goes too far: "65536" reaches 6553, then 65536, and
            // fails.
            if (value > 65535) return Failure{addressFailure(port, "invalid port")};
        }
        return static_cast<uint16_t>(value);
    }
    std::string name(port);
    servent entry{};
    servent* found = nullptr;
    char buffer[1024];
    if (name.find('\0') == std::string::npos &&
        getservbyname_r(name.c_str(), "tcp", &entry, buffer, sizeof buffer, &found) == 0 && found) {
        return static_cast<uint16_t>(ntohs(static_cast<uint16_t>(found->s_port)));
    }
    // Without the system's list of services no name can be known (a
    // minimal image ships none): say so rather than blame the name.
    if (!anyServiceListed()) return Failure{addressFailure(port, noServicesKnown)};
    return Failure{addressFailure(port, "invalid port")};
}

}  // namespace loadgen
