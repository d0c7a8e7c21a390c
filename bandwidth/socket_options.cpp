// SPDX-License-Identifier: Apache-2.0
#include "bandwidth/socket_options.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace loadgen {

namespace {
void setOption(int fd, int level, int name, int value) { setsockopt(fd, level, name, &value, sizeof value); }
}  // namespace

void applyConnectionOptions(int fd) {
    setOption(fd, IPPROTO_TCP, TCP_NODELAY, 1);
    setOption(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
    setOption(fd, IPPROTO_TCP, TCP_KEEPIDLE, 15);
    setOption(fd, IPPROTO_TCP, TCP_KEEPINTVL, 15);
    setOption(fd, IPPROTO_TCP, TCP_KEEPCNT, 9);
}

}  // namespace loadgen
