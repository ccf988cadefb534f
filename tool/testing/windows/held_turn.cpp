/*
 * Locks one byte of spool.db through a handle of its own, from construction until release() or
 * destruction.
 */
#include "tool/testing/held_turn.hpp"

#include <windows.h>

namespace vell_tool_testing {
namespace {

// The high half of a 64-bit offset: 2^30 * 2^32 = 2^62, the low half staying 0.
constexpr DWORD kTurnOffsetHigh = 0x40000000;  // the byte at 2^62

}  // namespace

struct HeldTurn::Held {
    HANDLE file = INVALID_HANDLE_VALUE;
    bool locked = false;
};

HeldTurn::HeldTurn(const std::filesystem::path& perch) : held_(std::make_unique<Held>()) {
    // OPEN_EXISTING makes a missing spool.db fail here, leaving locked() false, rather than
    // creating it. The share flags let others open the file meanwhile.
    held_->file = ::CreateFileW((perch / "spool.db").c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    OVERLAPPED at{};
    at.OffsetHigh = kTurnOffsetHigh;
    held_->locked = held_->file != INVALID_HANDLE_VALUE &&
                    ::LockFileEx(held_->file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at);
}

HeldTurn::~HeldTurn() { release(); }

bool HeldTurn::locked() const { return held_->locked; }

// Unlocked before the close: the system frees a closed handle's locks only
// some time later.
void HeldTurn::release() {
    // The unlock must name the same offset and length (1 byte) as the lock.
    OVERLAPPED at{};
    at.OffsetHigh = kTurnOffsetHigh;
    if (held_->locked) ::UnlockFileEx(held_->file, 0, 1, 0, &at);
    held_->locked = false;
    if (held_->file != INVALID_HANDLE_VALUE) ::CloseHandle(held_->file);
    held_->file = INVALID_HANDLE_VALUE;
}

bool HeldTurn::held_without_a_spool() { return false; }

}  // namespace vell_tool_testing
