#pragma once

// The turn of vell processes at a perch's spool as another process holds it,
// for the tool's tests. It is taken the way the turn is defined, not through
// the tool's own TurnLock, so a tool that took some other lock would be seen
// not to wait. POSIX: an flock on the perch directory (posix/held_turn.cpp);
// Windows: an exclusive LockFileEx on the byte of spool.db at 2^62
// (windows/held_turn.cpp).

#include <filesystem>
#include <memory>

namespace vell_tool_testing {

class HeldTurn {
public:
    // Takes the turn at `perch`, waiting for it on POSIX, failing at once on
    // Windows; locked() says whether it was taken.
    explicit HeldTurn(const std::filesystem::path& perch);
    HeldTurn(const HeldTurn&) = delete;
    HeldTurn& operator=(const HeldTurn&) = delete;
    ~HeldTurn();

    bool locked() const;
    // Lets the turn go, waking a vell that waits for it; then locked() is false.
    void release();

    // Whether the turn can be held at a perch whose spool.db is not made yet:
    // on POSIX it is the perch's own, on Windows a byte of that file.
    static bool held_without_a_spool();

private:
    struct Held;
    std::unique_ptr<Held> held_;
};

}  // namespace vell_tool_testing
