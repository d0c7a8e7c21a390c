// SPDX-License-Identifier: Apache-2.0
#include "bandwidth/port_steering.h"

#include <linux/filter.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>

#include "bandwidth/net_error.h"

namespace loadgen {

namespace {

static_assert((steeredSampleEvery & (steeredSampleEvery - 1)) == 0, "the sample is a mask of random bits");

template <size_t length>
Result<void> attach(int listener, sock_filter (&program)[length]) {
    sock_fprog attached{static_cast<unsigned short>(length), program};
    if (setsockopt(listener, SOL_SOCKET, SO_ATTACH_REUSEPORT_CBPF, &attached, sizeof attached) != 0) {
        return failedCall("setsockopt SO_ATTACH_REUSEPORT_CBPF", errno);
    }
    return {};
}

}  // namespace

Result<void> steerToFirst(int listener) {
    sock_filter program[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, static_cast<uint32_t>(SKF_AD_OFF + SKF_AD_RANDOM)),
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, steeredSampleEvery - 1, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, 1),  // the sample: the second listener
        BPF_STMT(BPF_RET | BPF_K, 0),  // the rest: the first
    };
    return attach(listener, program);
}

Result<void> spreadEvenly(int listener) {
    // An index past the group's listeners, which every kernel since
    // programs could steer a group (4.6) takes as no choice at all, where
    // detaching the program needs 5.3.
    sock_filter program[] = {BPF_STMT(BPF_RET | BPF_K, UINT32_MAX)};
    return attach(listener, program);
}

}  // namespace loadgen
