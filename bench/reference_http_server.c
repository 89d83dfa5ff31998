/* The reference of the kit's HTTP benchmark: a minimal one-thread epoll
 * server with keep-alive that answers every request with the same bytes as
 * the kit's static handler (1 KiB body). It reads heads only (no bodies).
 * usage: reference_http_server <port> */
#define _GNU_SOURCE
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

/* Connections index the two arrays below by descriptor number, so this bounds the descriptor's
   value and not just the number of clients. */
#define MAXC 4096
static char in[MAXC][8192];
static int fill[MAXC];

int main(int argc, char** argv)
{
    char response[2048];
    char body[1024];
    memset(body, 'x', sizeof body);
    int head = snprintf(response, sizeof response,
                        "HTTP/1.1 200 OK\r\nServer: Bench/1.0\r\nContent-Type: text/plain\r\nContent-Length: 1024\r\n\r\n");
    memcpy(response + head, body, sizeof body);
    /* The head is 86 bytes, so the whole answer is 1110 bytes and fits the 2048-byte buffer. */
    int length = head + (int)sizeof body;

    int ls = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    int one = 1;
    setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in a = {0};
    a.sin_family = AF_INET;
    a.sin_port = htons((unsigned short)atoi(argc > 1 ? argv[1] : "8080"));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(ls, (struct sockaddr*)&a, sizeof a) || listen(ls, 512)) {
        perror("bind");
        return 1;
    }
    int ep = epoll_create1(0);
    struct epoll_event e = {.events = EPOLLIN, .data.fd = ls};
    epoll_ctl(ep, EPOLL_CTL_ADD, ls, &e);
    struct epoll_event events[256];
    for (;;) {
        int n = epoll_wait(ep, events, 256, -1);
        for (int i = 0; i < n; ++i) {
            int fd = events[i].data.fd;
            if (fd == ls) {
                int c;
                /* Takes all pending connections; the non-blocking listener ends the loop by
                   failing once none is left. */
                while ((c = accept4(ls, NULL, NULL, SOCK_NONBLOCK)) >= 0) {
                    if (c >= MAXC) {
                        close(c);
                        continue;
                    }
                    setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                    /* The kernel reuses descriptor numbers, so a count left by an earlier
                       connection must be cleared. */
                    fill[c] = 0;
                    struct epoll_event ce = {.events = EPOLLIN, .data.fd = c};
                    epoll_ctl(ep, EPOLL_CTL_ADD, c, &ce);
                }
                continue;
            }
            /* One recv per event is enough: epoll is level-triggered here and reports the socket
               again while data remains. A head that fills all 8192 bytes without ending leaves
               room for 0 bytes, so the next recv returns 0 and the connection is closed. */
            ssize_t r = recv(fd, in[fd] + fill[fd], sizeof in[fd] - (size_t)fill[fd], 0);
            if (r <= 0) {
                close(fd);
                continue;
            }
            fill[fd] += (int)r;
            char* end;
            /* Answers each complete head in the buffer, so pipelined requests work. With 100 bytes
               held and a first head of 60, the other 40 move to the front and are searched again. */
            while ((end = memmem(in[fd], (size_t)fill[fd], "\r\n\r\n", 4)) != NULL) {
                int used = (int)(end - in[fd]) + 4;
                /* Unsent bytes are not kept anywhere, so a short or failed send ends the
                   connection. */
                if (send(fd, response, (size_t)length, MSG_NOSIGNAL) != length) {
                    close(fd);
                    break;
                }
                memmove(in[fd], in[fd] + used, (size_t)(fill[fd] - used));
                fill[fd] -= used;
            }
        }
    }
}
