/*
 * Keeps an exclusive flock on a descriptor of its own, from construction until release() or
 * destruction.
 */
#include "tool/testing/held_turn.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace vell_tool_testing {

struct HeldTurn::Held {
    int fd = -1;
    bool locked = false;
};

HeldTurn::HeldTurn(const std::filesystem::path& perch) : held_(std::make_unique<Held>()) {
    // O_CLOEXEC keeps the descriptor from programs started meanwhile, which would otherwise hold
    // the flock past release().
    held_->fd = ::open(perch.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    held_->locked = held_->fd >= 0 && ::flock(held_->fd, LOCK_EX) == 0;
}

HeldTurn::~HeldTurn() { release(); }

bool HeldTurn::locked() const { return held_->locked; }

void HeldTurn::release() {
    if (held_->fd >= 0) ::close(held_->fd);  // drops the flock
    // With -1 here, the destructor's second release() closes nothing.
    held_->fd = -1;
    held_->locked = false;
}

bool HeldTurn::held_without_a_spool() { return true; }

}  // namespace vell_tool_testing
