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
 *   churn_reference burst PORT PROCESSES PEERS   prints seconds, peers retried, peers failed
 * The burst: PROCESSES processes, released at the same instant, each open
 * PEERS connections at once, send 16 KiB on each, shut their side and
 * wait for the server's end of stream. The time is from the release to
 * the last peer's end; a peer retried is one whose connection sent
 * anything twice (tcpi_total_retrans: a SYN that found the queue full, or
 * an ACK the server dropped), a peer failed one refused, reset or ended
 * early.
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
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

enum { payload = 4096, eventsPerWait = 256, destinations = 32, burstPayload = 16384 };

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

/* One peer of a burst: its socket and how much of its payload is sent. */
struct burstPeer {
    int fd;
    int sent;
};

/* A burst process's outcome, written to the parent's pipe. */
struct burstOutcome {
    double lastEnd;
    long retried, failed;
};

static void raiseOpenFiles(void) {
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

/* Ends `peer`: counts it retried or failed, closes it. */
static void endPeer(struct burstPeer* peer, int clean, struct burstOutcome* outcome) {
    struct tcp_info info;
    socklen_t length = sizeof info;
    if (!clean) {
        ++outcome->failed;
    } else if (getsockopt(peer->fd, IPPROTO_TCP, TCP_INFO, &info, &length) == 0 && info.tcpi_total_retrans > 0) {
        ++outcome->retried;
    }
    close(peer->fd);
    peer->fd = -1;
    outcome->lastEnd = now();
}

/* Sends what is left of the payload; shuts the sending side once all is
 * out, and from then on waits only for the server's end: a socket that
 * stays writable would wake the process on every wait, and it would spin
 * on the processors the server needs. 1 while the peer goes on, 0 once it
 * failed. */
static int sendPayload(int events, struct burstPeer* peer, uint64_t index) {
    static const char block[burstPayload];
    while (peer->sent < burstPayload) {
        ssize_t n = send(peer->fd, block + peer->sent, burstPayload - peer->sent, MSG_NOSIGNAL);
        if (n < 0) return errno == EAGAIN;
        peer->sent += n;
    }
    struct epoll_event event = {.events = EPOLLIN, .data.u64 = index};
    return shutdown(peer->fd, SHUT_WR) == 0 && epoll_ctl(events, EPOLL_CTL_MOD, peer->fd, &event) == 0;
}

/* 1 while the peer waits for the server's end, 0 once it came (*clean
 * says whether as it should: an end of stream, not a reset). */
static int awaitEnd(struct burstPeer* peer, int* clean) {
    char sink[256];
    ssize_t n = recv(peer->fd, sink, sizeof sink, 0);
    if (n < 0 && errno == EAGAIN) return 1;
    *clean = n == 0;
    return 0;
}

static void burstProcess(int index, int release, long peers, int out) {
    struct burstOutcome outcome = {0, 0, 0};
    struct burstPeer* all = calloc(peers, sizeof *all);
    int events = epoll_create1(0);
    char go;
    if (read(release, &go, 1) < 0) exit(1);
    struct sockaddr_in server = loopback(INADDR_LOOPBACK + index % destinations, port);
    for (long i = 0; i < peers; ++i) {
        all[i].fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        if (all[i].fd < 0 ||
            (connect(all[i].fd, (struct sockaddr*)&server, sizeof server) != 0 && errno != EINPROGRESS)) {
            perror("burst client");
            exit(1);
        }
        struct epoll_event event = {.events = EPOLLOUT | EPOLLIN, .data.u64 = i};
        epoll_ctl(events, EPOLL_CTL_ADD, all[i].fd, &event);
    }
    long left = peers;
    double giveUp = now() + 30;
    struct epoll_event ready[eventsPerWait];
    while (left > 0 && now() < giveUp) {
        int count = epoll_wait(events, ready, eventsPerWait, 1000);
        for (int r = 0; r < count; ++r) {
            struct burstPeer* peer = &all[ready[r].data.u64];
            if (peer->fd < 0) continue;
            int error = 0, clean = 0;
            socklen_t length = sizeof error;
            getsockopt(peer->fd, SOL_SOCKET, SO_ERROR, &error, &length);
            int goesOn = error == 0 && (peer->sent == burstPayload || sendPayload(events, peer, ready[r].data.u64));
            if (goesOn && peer->sent == burstPayload) goesOn = awaitEnd(peer, &clean);
            if (!goesOn) {
                endPeer(peer, clean, &outcome);
                --left;
            }
        }
    }
    outcome.failed += left;
    if (write(out, &outcome, sizeof outcome) != sizeof outcome) exit(1);
    exit(0);
}

static int burst(long processes, long peers) {
    int release[2], results[2];
    if (pipe(release) != 0 || pipe(results) != 0) return 1;
    raiseOpenFiles();
    for (long p = 0; p < processes; ++p) {
        if (fork() == 0) {
            close(release[1]);
            burstProcess((int)p, release[0], peers, results[1]);
        }
    }
    close(release[0]);
    close(results[1]);
    /* Every process waits on the read end; closing the write end wakes
     * them all at once. A moment first, for each to reach its read. */
    usleep(100000);
    double start = now();
    close(release[1]);
    struct burstOutcome all = {0, 0, 0}, one;
    for (long p = 0; p < processes; ++p) {
        if (read(results[0], &one, sizeof one) != sizeof one) return 1;
        if (one.lastEnd > all.lastEnd) all.lastEnd = one.lastEnd;
        all.retried += one.retried;
        all.failed += one.failed;
    }
    while (wait(NULL) > 0) {
    }
    printf("%.4f %ld %ld\n", all.lastEnd - start, all.retried, all.failed);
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
    if (strcmp(argv[1], "burst") == 0 && argc == 5) return burst(atol(argv[3]), atol(argv[4]));
    if (strcmp(argv[1], "epoll") == 0) {
        raiseOpenFiles();
        serve(listenOn(0), 0);
        return 0;
    }
    if (strcmp(argv[1], "reuseport") == 0) {
        raiseOpenFiles();
        return runThreads(reusePortThread, threads);
    }
    return 2;
}
