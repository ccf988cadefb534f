#pragma once

#include "tests/hook_model/command.hpp"

namespace hook_model {

// seed-many agent="a" from="f" body="b" count=N: N pending rows for one
// agent in one transaction, bodies "b #1 of N." to "b #N of N." (many.cpp).
class SeedMany final : public Command {
public:
    std::string_view name() const override { return "seed-many"; }
    std::vector<Field> fields() const override;
    unsigned weight() const override { return 2; }
    Step generate(Draw& draw) const override;
    bool runnable(const Step& step, std::vector<std::string>& perched) const override;
    bool shrink_values(Shrinking& shrinking, std::size_t at) const override;
    void perform(Performing& home, const Step& step) const override;
    void judge(Judging& j, const Step& step) const override;

    // The most rows a step seeds, and the body of row number k (from 1).
    static constexpr std::int64_t kMost = 400;
    static std::string body(const Step& step, std::int64_t k);
};
// Its one object, which the built-in commands' table holds.
extern const SeedMany kSeedMany;

}  // namespace hook_model
