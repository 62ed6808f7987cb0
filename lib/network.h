// SPDX-License-Identifier: Apache-2.0
// Free TCP ports for the machine's port forwards and remote desktop.
#pragma once

// A stream socket of `protocol_family`, close-on-exec. ERR_SOCKET (reason printed on
// stderr) or ERR_FCNTL (fd left open).
[[nodiscard]] int orvex_socket(int& fd, int protocol_family);
// A TCP port that is free right now on 127.0.0.1 (or on every interface when
// `is_remote`); not reserved. ORVEX_SUCCESS, an orvex_socket error, ERR_BIND, or a
// positive errno when the bound address cannot be read back.
[[nodiscard]] int orvex_get_port(bool is_remote, int& port);
