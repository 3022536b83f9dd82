/* The synchronized release without tsptp or the adaptor: a plain C program that opens a command
 * connection to every camera first (the Init exchange alone), then on each trigger lets one thread per
 * camera sleep to one instant and send the release on its socket. The cameras record the arrivals as
 * they do for tsptp, so the two can be compared on the same bed under the same load: what is left of
 * the skew here is the machine's wake-up of that many threads, not ours.
 *
 *   bench_release_plain CAMERA_LIST TRIGGERS
 *   bench_release_plain CAMERA_LIST rtt SAMPLES
 *
 * CAMERA_LIST holds one IPv4 address a line (port 15740). Prints "connected N" and, per trigger,
 * "instant NS woke LATEST_US": the instant on the steady clock and the latest thread's wake-up after
 * it. With rtt, every camera's thread instead times SAMPLES small transactions (GetDeviceInfo), all
 * cameras at once as tsptp's --compensate does, and prints "rtt K MIN_US MEDIAN_US" for camera K (from
 * 1, in the list's order). Exit 1 when a camera cannot be reached or a transaction is not answered. */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

enum { kMaxCameras = 1024, kPort = 15740 };

struct camera {
    pthread_t thread;
    int fd;
    uint32_t transaction;
    int64_t wokeNs; /* after the instant, this trigger */
    int64_t rttMinNs, rttMedianNs;
    int failed;
};

static struct camera cameras[kMaxCameras];
static int count;
static int triggers;
static int rttSamples; /* 0: releases */
static pthread_barrier_t start, finish;
static int64_t instantNs;

static int64_t nowNs(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (int64_t)t.tv_sec * 1000000000 + t.tv_nsec;
}

static void put32(uint8_t* p, uint32_t v) {
    p[0] = (uint8_t)v, p[1] = (uint8_t)(v >> 8), p[2] = (uint8_t)(v >> 16), p[3] = (uint8_t)(v >> 24);
}

static uint32_t get32(const uint8_t* p) {
    return p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

static int sendAll(int fd, const uint8_t* p, size_t n) {
    while (n > 0) {
        ssize_t k = send(fd, p, n, MSG_NOSIGNAL);
        if (k <= 0) return -1;
        p += k;
        n -= (size_t)k;
    }
    return 0;
}

static int recvAll(int fd, uint8_t* p, size_t n) {
    while (n > 0) {
        ssize_t k = recv(fd, p, n, 0);
        if (k <= 0) return -1;
        p += k;
        n -= (size_t)k;
    }
    return 0;
}

/* One packet: its type, the rest dropped. */
static int readPacket(int fd, uint32_t* type) {
    uint8_t head[8], rest[256];
    if (recvAll(fd, head, 8) != 0) return -1;
    uint32_t left = get32(head) < 8 ? 0 : get32(head) - 8;
    *type = get32(head + 4);
    while (left > 0) {
        uint32_t take = left < sizeof rest ? left : (uint32_t)sizeof rest;
        if (recvAll(fd, rest, take) != 0) return -1;
        left -= take;
    }
    return 0;
}

static int connectCamera(const char* address) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    struct timeval bound = {10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons(kPort);
    /* Init Command Request: GUID, the name "plain" and the protocol version. */
    uint8_t init[28 + 12];
    memset(init, 0, sizeof init);
    put32(init, sizeof init);
    put32(init + 4, 1);
    const char* name = "plain";
    for (int i = 0; name[i]; ++i) init[24 + 2 * i] = (uint8_t)name[i];
    put32(init + 24 + 12, 0x00010000);
    uint32_t type = 0;
    if (inet_pton(AF_INET, address, &a.sin_addr) != 1 || connect(fd, (struct sockaddr*)&a, sizeof a) != 0 ||
        sendAll(fd, init, sizeof init) != 0 || readPacket(fd, &type) != 0 || type != 2) {
        close(fd);
        return -1;
    }
    return fd;
}

/* The release control as four packets in one send: the request (the packet the camera stamps), then the
 * data-out phase of the value 1 (StartData, Data, EndData). */
static size_t buildRelease(uint8_t* out, uint32_t transaction) {
    uint8_t* p = out;
    put32(p, 22), put32(p + 4, 6), put32(p + 8, 2);
    p[12] = 0x07, p[13] = 0x92;
    put32(p + 14, transaction), put32(p + 18, 0xD2C1);
    p += 22;
    put32(p, 20), put32(p + 4, 9), put32(p + 8, transaction), put32(p + 12, 2), put32(p + 16, 0);
    p += 20;
    put32(p, 14), put32(p + 4, 10), put32(p + 8, transaction);
    p[12] = 1, p[13] = 0;
    p += 14;
    put32(p, 12), put32(p + 4, 12), put32(p + 8, transaction);
    p += 12;
    return (size_t)(p - out);
}

static int compareNs(const void* a, const void* b) {
    const int64_t x = *(const int64_t*)a, y = *(const int64_t*)b;
    return x < y ? -1 : x > y;
}

static void measureRoundTrip(struct camera* c) {
    int64_t took[64];
    int n = rttSamples < 64 ? rttSamples : 64;
    for (int i = 0; i < n && !c->failed; ++i) {
        uint8_t request[18];
        put32(request, 18), put32(request + 4, 6), put32(request + 8, 1);
        request[12] = 0x01, request[13] = 0x10;
        put32(request + 14, ++c->transaction);
        const int64_t t0 = nowNs();
        uint32_t type = 0;
        if (sendAll(c->fd, request, sizeof request) != 0) c->failed = 1;
        while (!c->failed && type != 7)
            if (readPacket(c->fd, &type) != 0) c->failed = 1;
        took[i] = nowNs() - t0;
    }
    if (c->failed) return;
    qsort(took, (size_t)n, sizeof took[0], compareNs);
    c->rttMinNs = took[0];
    c->rttMedianNs = took[n / 2];
}

static void* releaseThread(void* arg) {
    struct camera* c = arg;
    if (rttSamples > 0) {
        pthread_barrier_wait(&start);
        measureRoundTrip(c);
        pthread_barrier_wait(&finish);
        return NULL;
    }
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    uint8_t packets[128];
    for (int t = 0; t < triggers; ++t) {
        const size_t n = buildRelease(packets, ++c->transaction);
        pthread_barrier_wait(&start);
        struct timespec at = {(time_t)(instantNs / 1000000000), (long)(instantNs % 1000000000)};
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, NULL) != 0) {
        }
        c->wokeNs = nowNs() - instantNs;
        uint32_t type = 0;
        if (c->failed || sendAll(c->fd, packets, n) != 0 || readPacket(c->fd, &type) != 0 || type != 7)
            c->failed = 1;
        pthread_barrier_wait(&finish);
    }
    return NULL;
}

int main(int argc, char** argv) {
    if (argc != 3 && !(argc == 4 && strcmp(argv[2], "rtt") == 0)) {
        fprintf(stderr, "usage: bench_release_plain CAMERA_LIST TRIGGERS|rtt SAMPLES\n");
        return 2;
    }
    if (argc == 4) {
        rttSamples = atoi(argv[3]);
        triggers = rttSamples;
    } else {
        triggers = atoi(argv[2]);
    }
    FILE* list = fopen(argv[1], "r");
    if (!list || triggers <= 0) return 2;
    char line[64];
    while (count < kMaxCameras && fgets(line, sizeof line, list)) {
        line[strcspn(line, " \r\n")] = 0;
        if (!line[0]) continue;
        cameras[count].fd = connectCamera(line);
        if (cameras[count].fd < 0) {
            fprintf(stderr, "bench_release_plain: cannot reach %s\n", line);
            return 1;
        }
        ++count;
    }
    fclose(list);
    printf("connected %d\n", count);
    fflush(stdout);
    pthread_barrier_init(&start, NULL, (unsigned)count + 1);
    pthread_barrier_init(&finish, NULL, (unsigned)count + 1);
    for (int i = 0; i < count; ++i) pthread_create(&cameras[i].thread, NULL, releaseThread, &cameras[i]);
    int failed = 0;
    if (rttSamples > 0) {
        pthread_barrier_wait(&start);
        pthread_barrier_wait(&finish);
        for (int i = 0; i < count; ++i) {
            pthread_join(cameras[i].thread, NULL);
            failed |= cameras[i].failed;
            close(cameras[i].fd);
            if (!cameras[i].failed)
                printf("rtt %d %lld %lld\n", i + 1, (long long)(cameras[i].rttMinNs / 1000),
                       (long long)(cameras[i].rttMedianNs / 1000));
        }
        return failed;
    }
    /* The instant leaves the same time as tsptp's: 20 ms and 100 us per camera. */
    const int64_t margin = 20000000 + 100000 * (int64_t)count;
    for (int t = 0; t < triggers; ++t) {
        instantNs = nowNs() + margin;
        pthread_barrier_wait(&start);
        pthread_barrier_wait(&finish);
        int64_t latest = 0;
        for (int i = 0; i < count; ++i) latest = cameras[i].wokeNs > latest ? cameras[i].wokeNs : latest;
        printf("instant %lld woke %lld\n", (long long)instantNs, (long long)(latest / 1000));
        fflush(stdout);
        /* The cameras' pictures are made before the next trigger. */
        usleep(200000);
    }
    for (int i = 0; i < count; ++i) {
        pthread_join(cameras[i].thread, NULL);
        failed |= cameras[i].failed;
        close(cameras[i].fd);
    }
    return failed;
}
