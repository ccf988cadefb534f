#pragma once

// A sound choice of where deliver keeps messages (VELL_CHOICE=
// deliver-queue-files): files of the tool's own, <perch>/.vell-queue/
// <stamp>.json, each {"from": ..., "body": ...}, instead of spool rows. Both
// deliver's writing of a file and hook-check's taking of the files run in a
// write transaction of the perch's spool, so that they never interleave and
// .has-messages is removed only once every queued file has been taken.

#include <filesystem>
#include <string>
#include <vector>

#include "tool/spool.hpp"

namespace vell::queue {

// Within a write transaction of the perch's spool: adds one message.
bool add(const std::filesystem::path& perch, const std::string& from, const std::string& body, std::string& error);

// Whether the queue holds a message.
bool any(const std::filesystem::path& perch);

// The messages a hook-check took, with the files they came from (renamed
// so that no other check takes them).
struct Taken {
    std::vector<SpoolMessage> messages;
    std::vector<std::filesystem::path> files;
};

// Within a write transaction of the perch's spool: takes every queued
// message, oldest first.
Taken take(const std::filesystem::path& perch);

// Once the messages are handed over: their files go.
void remove(const Taken& taken);

// When none of them was handed over: back in the queue.
void put_back(const Taken& taken);

}  // namespace vell::queue
