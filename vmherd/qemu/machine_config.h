// SPDX-License-Identifier: Apache-2.0
// "machine.json": what create_vm() chose for a machine, and what changes while it
// lives (its snapshots, its ports). A later vmherd of the task reads it back.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace qemu {

struct MACHINE_FORWARD {
    int host = 0, guest = 0;
    bool remote = false;  // on every address, not only 127.0.0.1
    bool web = false;     // the job's web forward, reported to the client
};

// Made at each start (machines made before this kept their network in `args`).
struct MACHINE_NETWORK {
    bool enabled = false;
    std::vector<MACHINE_FORWARD> forwards;
};

// A disk of the machine that is an overlay on a cached base made from `image`.
struct MACHINE_BASE {
    std::string image, overlay;
};

struct MACHINE_CONFIG {
    std::vector<std::string> args;   // QEMU's arguments but the per-start ones
    std::vector<std::string> nodes;  // block nodes of the disks, the memory's first
    std::vector<std::string> disks;  // their qcow2 files in the machine folder
    int vcpus = 1;
    std::vector<std::string> snapshots;  // checkpoint tags, oldest first
    std::string current;                 // the checkpoint a restore goes back to
    bool saved_state = false;            // stop() saved the machine's state
    std::optional<int> rd_port;          // the remote desktop's port; 0: none
    std::vector<MACHINE_BASE> bases;
    std::string cap_group;
    std::optional<MACHINE_NETWORK> network;
};

// A member that is absent takes its default (files of older versions lack some);
// one that is present must have its type and range, else the file is refused with
// `error` naming the member.
[[nodiscard]] bool parse_machine_config(const std::string& text, MACHINE_CONFIG& config,
                                        std::string& error);
// False when a text in it is not UTF-8 (JSON could not hold it as it is).
[[nodiscard]] bool format_machine_config(const MACHINE_CONFIG& config, std::string& text);

}  // namespace qemu
