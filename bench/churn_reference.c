// SPDX-License-Identifier: Apache-2.0
/* Connection churn on loopback: a client of a few threads, each of which
 * connects, sends 4 KiB and closes, over and over; and two C servers to
 * measure a server against, both of which read and drop every stream.
 *   churn_reference client PORT SECONDS THREADS   prints connections a second
 *   churn_reference epoll PORT SECONDS            one thread: one epoll set for
 *                                                 the listener and every stream,
 *                                                 accepting until EAGAIN
 *   churn_reference reuseport PORT SECONDS THREADS  a SO_REUSEPORT listener and an
 *                                                 epoll set a thread, accepting
 *                                                 up to 4 a wake-up
 * The client's closes leave their ports in TIME-WAIT, and Linux reuses such
 * a port for the same peer only a second later (net.ipv4.tcp_tw_reuse): one
 * destination would cap the churn near 28,000 a second, the size of the
 * ephemeral range. So the client takes turns over 32 destinations,
 * 127.0.0.1 to 127.0.0.32, all of which the servers' wildcard listeners
 * take. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

enum { payload = 4096, eventsPerWait = 256, destinations = 32 };

static int port;
static double seconds;
static atomic_long connections;

static double now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

static struct sockaddr_in loopback(uint32_t host, int portNumber) {
    struct sockaddr_in address = {.sin_family = AF_INET, .sin_port = htons(portNumber)};
    address.sin_addr.s_addr = htonl(host);
    return address;
}

static void* clientThread(void* unused) {
    (void)unused;
    static const char block[payload];
    long made = 0;
    double end = now() + seconds;
    while (now() < end) {
        struct sockaddr_in server = loopback(INADDR_LOOPBACK + made % destinations, port);
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0 || connect(fd, (struct sockaddr*)&server, sizeof server) != 0 ||
            send(fd, block, payload, MSG_NOSIGNAL) != payload) {
            perror("churn client");
            exit(1);
        }
        close(fd);
        ++made;
    }
    atomic_fetch_add(&connections, made);
    return NULL;
}

static int listenOn(int reusePort) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (reusePort) setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    struct sockaddr_in address = loopback(INADDR_ANY, port);
    if (bind(fd, (struct sockaddr*)&address, sizeof address) != 0 || listen(fd, 4096) != 0) {
        perror("churn server");
        exit(1);
    }
    return fd;
}

static void watch(int events, int fd) {
    struct epoll_event event = {.events = EPOLLIN, .data.fd = fd};
    epoll_ctl(events, EPOLL_CTL_ADD, fd, &event);
}

/* Serves `listener` and its streams on this thread until the time is up;
 * `batch` is the most accepts a wake-up, 0 for as many as are waiting. */
static void serve(int listener, int batch) {
    static __thread char sink[65536];
    int events = epoll_create1(0);
    watch(events, listener);
    struct epoll_event ready[eventsPerWait];
    double end = now() + seconds;
    while (now() < end) {
        int count = epoll_wait(events, ready, eventsPerWait, 100);
        for (int i = 0; i < count; ++i) {
            int fd = ready[i].data.fd;
            if (fd == listener) {
                for (int taken = 0; batch == 0 || taken < batch; ++taken) {
                    int connection = accept4(listener, NULL, NULL, SOCK_NONBLOCK);
                    if (connection < 0) break;
                    watch(events, connection);
                }
                continue;
            }
            ssize_t got = recv(fd, sink, sizeof sink, MSG_TRUNC);
            if (got == 0 || (got < 0 && errno != EAGAIN)) close(fd);
        }
    }
}

static void* reusePortThread(void* unused) {
    (void)unused;
    serve(listenOn(1), 4);
    return NULL;
}

static int runThreads(void* (*body)(void*), long threads) {
    pthread_t started[threads];
    for (long i = 0; i < threads; ++i) pthread_create(&started[i], NULL, body, (void*)i);
    for (long i = 0; i < threads; ++i) pthread_join(started[i], NULL);
    return 0;
}

int main(int argc, char** argv) {
    if (argc < 4) return 2;
    port = atoi(argv[2]);
    seconds = atof(argv[3]);
    long threads = argc > 4 ? atol(argv[4]) : 1;
    if (strcmp(argv[1], "client") == 0) {
        double start = now();
        runThreads(clientThread, threads);
        printf("%.0f\n", atomic_load(&connections) / (now() - start));
        return 0;
    }
    if (strcmp(argv[1], "epoll") == 0) {
        serve(listenOn(0), 0);
        return 0;
    }
    if (strcmp(argv[1], "reuseport") == 0) return runThreads(reusePortThread, threads);
    return 2;
}
