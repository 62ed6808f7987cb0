// SPDX-License-Identifier: Apache-2.0
#include "network.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "error_numbers.h"

namespace {

// True when a listening socket can take `port` on `address` right now.
bool can_listen(const char* address, int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address, &a.sin_addr);
    // listen is skipped after a failed bind, and the result is kept in ok so that the descriptor
    // is closed on both outcomes.
    bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd, 1) == 0;
    close(fd);
    return ok;
}

TEST(GetPort, FreePortsCanBeBound) {
    for (bool remote : {false, true}) {
        int first = 0, second = 0;
        ASSERT_EQ(orvex_get_port(remote, first), 0);
        ASSERT_EQ(orvex_get_port(remote, second), 0);
        for (int port : {first, second}) {
            EXPECT_GT(port, 0);
            EXPECT_LT(port, 65536);
            // The probe address follows remote. can_listen closes its socket before returning, so
            // the first probe doesn't hold a port during the second.
            EXPECT_TRUE(can_listen(remote ? "0.0.0.0" : "127.0.0.1", port)) << port;
        }
    }
}

TEST(Socket, CloseOnExec) {
    int fd = -1;
    ASSERT_EQ(orvex_socket(fd, AF_INET), 0);
    ASSERT_GE(fd, 0);
    // With FD_CLOEXEC set, a program started through exec doesn't inherit the socket.
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    close(fd);
}

TEST(Socket, FailureIsReportedOnStderr) {
    // Starts at 0, which passes for a valid descriptor, so the check for a negative fd shows that
    // the failing call wrote to it.
    int fd = 0;
    testing::internal::CaptureStderr();
    int rc = orvex_socket(fd, -12345);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc, ERR_SOCKET);
    EXPECT_LT(fd, 0);
    EXPECT_NE(err.find(" socket(): "), std::string::npos) << err;
}

}  // namespace
