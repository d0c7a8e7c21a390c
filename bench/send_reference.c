// SPDX-License-Identifier: Apache-2.0
/* The limit for the bandwidth test: a plain C sender of 65,536-byte blocks
 * into a receiver that discards them in the kernel (recv with MSG_TRUNC),
 * on loopback. The receiver is woken once 256 KiB wait (SO_RCVLOWAT) and
 * takes up to 1 MiB a call, as ours does on loopback: a wake-up for each
 * segment costs the sender's processor more than the segment, and a limit
 * that paid it would be no limit.
 *   send_reference server PORT SECONDS [STREAMS]   accepts STREAMS (1) streams,
 *                                                  drains each in a process of its own
 *   send_reference client PORT SECONDS             sends, prints MiB/s */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

enum { block = 65536, wakeBytes = 262144, readBytes = 1048576 };

static double now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

int main(int argc, char** argv) {
    if (argc != 4 && argc != 5) return 2;
    int port = atoi(argv[2]);
    double seconds = atof(argv[3]);
    static char buffer[readBytes];
    struct sockaddr_in address = {.sin_family = AF_INET, .sin_port = htons(port)};
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    if (strcmp(argv[1], "server") == 0) {
        int listener = socket(AF_INET, SOCK_STREAM, 0);
        setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        int streams = argc == 5 ? atoi(argv[4]) : 1;
        if (bind(listener, (struct sockaddr*)&address, sizeof address) || listen(listener, streams)) return 1;
        for (int i = 0; i < streams; ++i) {
            int connection = accept(listener, NULL, NULL);
            int wake = wakeBytes;
            setsockopt(connection, SOL_SOCKET, SO_RCVLOWAT, &wake, sizeof wake);
            if (fork() == 0) {
                while (recv(connection, buffer, readBytes, MSG_TRUNC) > 0) {
                }
                return 0;
            }
            close(connection);
        }
        while (wait(NULL) > 0) {
        }
        return 0;
    }
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (connect(fd, (struct sockaddr*)&address, sizeof address)) return 1;
    long long sent = 0;
    double start = now(), end = start;
    while ((end = now()) - start < seconds) {
        if (send(fd, buffer, block, MSG_NOSIGNAL) != block) return 1;
        sent += block;
    }
    printf("%.1f\n", sent / 1048576.0 / (end - start));
    close(fd);
    return 0;
}
