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
    if (fcntl(fd, F_SETFD, FD_CLOEXEC) == -1) return ERR_FCNTL;
    return 0;
}

int orvex_get_port(bool is_remote, int& port) {
    int sock;
    int retval = orvex_socket(sock, AF_INET);
    if (retval) {
        // A socket that exists but lacks close-on-exec is of no use here either.
        if (retval == ERR_FCNTL) close(sock);
        return retval;
    }
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_port = htons(0);
    addr.sin_addr.s_addr = htonl(is_remote ? INADDR_ANY : INADDR_LOOPBACK);
    if (bind(sock, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) {
        close(sock);
        return ERR_BIND;
    }
    socklen_t len = sizeof addr;
    if (getsockname(sock, reinterpret_cast<struct sockaddr*>(&addr), &len) != 0) {
        int err = errno;
        close(sock);
        return err;
    }
    port = ntohs(addr.sin_port);
    close(sock);
    return 0;
}
