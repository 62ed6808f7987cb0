// SPDX-License-Identifier: Apache-2.0
#include "network.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "error_numbers.h"
#include "filesys.h"
#include "str_util.h"
#include "util.h"

int orvex_socket(int& fd, int protocol_family) {
    fd = socket(protocol_family, SOCK_STREAM, 0);
    if (fd < 0) {
        char buf[256];
        snprintf(buf, sizeof buf, "%s socket()", time_to_string(dtime()));
        perror(buf);
        return ERR_SOCKET;
    }
    // Without this flag the descriptor would stay open in programs started through exec.
    if (fcntl(fd, F_SETFD, FD_CLOEXEC) == -1) return ERR_FCNTL;
    return 0;
}

int orvex_get_port(bool is_remote, int& port) {
    int fd = -1;
    int retval = orvex_socket(fd, AF_INET);
    // Closed on every way out: a socket without close-on-exec is of no use either.
    UNIQUE_FD sock(fd);
    if (retval) return retval;
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    // Port 0 asks the kernel to choose an unused port, which getsockname then reports.
    addr.sin_port = htons(0);
    addr.sin_addr.s_addr = htonl(is_remote ? INADDR_ANY : INADDR_LOOPBACK);
    if (bind(sock.get(), reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) {
        return ERR_BIND;
    }
    socklen_t len = sizeof addr;
    if (getsockname(sock.get(), reinterpret_cast<struct sockaddr*>(&addr), &len) != 0) {
        return errno;
    }
    // The address holds the port in network byte order. The caller's port is set only on success.
    port = ntohs(addr.sin_port);
    return 0;
}
