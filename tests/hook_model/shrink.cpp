#include "tests/hook_model/shrink.hpp"

#include <algorithm>
#include <set>

#include "tests/hook_model/command.hpp"
#include "tests/hook_model/generate.hpp"

namespace hook_model {
namespace {

// The start of each UTF-8 character of `text`, and its end.
std::vector<std::size_t> char_starts(const std::string& text) {
    std::vector<std::size_t> starts;
    for (std::size_t i = 0; i < text.size(); ++i)
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) starts.push_back(i);
    starts.push_back(text.size());
    return starts;
}

class Shrinker final : public Shrinking {
public:
    Shrinker(Sequence failing, const std::function<bool(Sequence&)>& fails, std::size_t max_attempts)
        : best_(std::move(failing)), fails_(fails), max_attempts_(max_attempts) {}

    Shrunk run() {
        for (bool progress = true; progress && attempts_ < max_attempts_;) {
            progress = drop_steps();
            progress = drop_members() || progress;
            if (progress) continue;
            progress = shrink_texts() || simplify_times();
        }
        return {best_, attempts_};
    }

    const Sequence& best() const override { return best_; }

    bool tried(const Sequence& candidate) override {
        if (attempts_ >= max_attempts_ || candidate == best_ || !runnable(candidate)) return false;
        const std::string key = sequence_text(candidate);
        if (!seen_.insert(key).second) return false;
        ++attempts_;
        Sequence kept = candidate;
        if (!fails_(kept)) return false;
        best_ = std::move(kept);
        return true;
    }

private:

    // Chunks of steps, halves first, down to single steps.
    bool drop_steps() {
        bool any = false;
        for (std::size_t chunk = std::max<std::size_t>(1, best_.size() / 2);; chunk /= 2) {
            for (std::size_t start = 0; start < best_.size();) {
                Sequence candidate = best_;
                candidate.erase(candidate.begin() + static_cast<std::ptrdiff_t>(start),
                                candidate.begin() + static_cast<std::ptrdiff_t>(std::min(best_.size(), start + chunk)));
                if (tried(without_orphans(candidate))) any = true;
                else start += chunk;
            }
            if (chunk <= 1) break;
        }
        return any;
    }

    // What each command takes out of its own steps (a group's members).
    bool drop_members() {
        bool any = false;
        for (std::size_t i = 0; i < best_.size(); ++i) {
            const Command* command = best_[i].command;
            any = command->shrink_parts(*this, i) || any;
        }
        return any;
    }

    // Every text of the sequence, each as simple as the failure allows. An
    // agent id or a session is renamed wherever it occurs.
    bool shrink_texts() {
        bool any = false;
        std::set<std::string> agents, sessions;
        const auto collect = [&](const Step& s) {
            if (s.command->has(Field::Role::agent)) agents.insert(s.agent);
            if (s.command->has(Field::Role::session)) sessions.insert(s.session);
        };
        for (const Step& s : best_) {
            collect(s);
            for (const Step& m : s.group) collect(m);
        }
        for (const std::string& agent : agents) any = rename_everywhere(&Step::agent, agent) || any;
        for (const std::string& session : sessions) any = rename_everywhere(&Step::session, session) || any;
        // Bodies and senders, step by step.
        for (std::size_t i = 0; i < best_.size(); ++i) {
            for (std::size_t m = 0; m <= best_[i].group.size(); ++m) {
                for (const auto& [field, role] : {std::pair{&Step::body, Field::Role::body},
                                                  std::pair{&Step::sender, Field::Role::sender}}) {
                    for (bool progress = true; progress;) {
                        progress = false;
                        if (i >= best_.size() || m > best_[i].group.size()) break;
                        const Step& current = m == 0 ? best_[i] : best_[i].group[m - 1];
                        if (!current.command->has(role)) break;
                        for (const std::string& simpler : simpler_texts(current.*field)) {
                            Sequence candidate = best_;
                            Step& target = m == 0 ? candidate[i] : candidate[i].group[m - 1];
                            target.*field = simpler;
                            if (tried(candidate)) {
                                progress = any = true;
                                break;
                            }
                        }
                    }
                }
            }
        }
        return any;
    }

    // A name (an agent id or a session) made simpler in every step that
    // holds it, as long as the failure stays.
    bool rename_everywhere(std::string Step::*field, std::string current) {
        bool any = false;
        for (bool progress = true; progress;) {
            progress = false;
            for (const std::string& simpler : simpler_texts(current)) {
                Sequence candidate = best_;
                const auto uses = [&](const Step& s) {
                    return s.command->has(field == &Step::agent ? Field::Role::agent : Field::Role::session);
                };
                for (Step& s : candidate) {
                    if (uses(s) && s.*field == current) s.*field = simpler;
                    for (Step& m : s.group)
                        if (uses(m) && m.*field == current) m.*field = simpler;
                }
                if (tried(candidate)) {
                    current = simpler;
                    progress = any = true;
                    break;
                }
            }
        }
        return any;
    }

    // What each command makes simpler of its own steps (a seeded row's time stamp).
    bool simplify_times() {
        bool any = false;
        for (std::size_t i = 0; i < best_.size(); ++i) {
            const Command* command = best_[i].command;
            any = command->shrink_values(*this, i) || any;
        }
        return any;
    }

    Sequence best_;
    const std::function<bool(Sequence&)>& fails_;
    std::size_t max_attempts_;
    std::size_t attempts_ = 0;
    std::set<std::string> seen_;
};

}  // namespace

std::vector<std::string> simpler_texts(const std::string& text) {
    std::vector<std::string> out;
    if (text.empty()) return out;
    const std::vector<std::size_t> starts = char_starts(text);
    const std::size_t chars = starts.size() - 1;
    out.push_back("");
    if (chars >= 2) {
        out.push_back(text.substr(0, starts[chars / 2]));
        out.push_back(text.substr(starts[chars / 2]));
    }
    // The same length in plain letters, in characters and in bytes: a long
    // text that fails by its size alone turns plain in one step, and halves
    // quickly from there.
    // 'b's where plain 'a's would make a body part of another one.
    const bool plain = text.find_first_not_of('a') == std::string::npos ||
                       text.find_first_not_of('b') == std::string::npos;
    if (!plain) {
        if (chars != text.size()) out.push_back(std::string(chars, 'a'));
        out.push_back(std::string(text.size(), 'a'));
        if (chars > 16) {
            if (chars != text.size()) out.push_back(std::string(chars, 'b'));
            out.push_back(std::string(text.size(), 'b'));
        }
    } else if (text[0] == 'b') {
        out.push_back(std::string(chars, 'a'));
    }
    // A stretch taken out, long stretches first; few candidates for a long text.
    for (std::size_t len = chars / 4; len >= 1; len /= 2) {
        if (chars > 256 && len < chars / 16) break;
        for (std::size_t at = 0; at + len <= chars && out.size() < 96; at += len) {
            std::string shorter = text.substr(0, starts[at]) + text.substr(starts[at + len]);
            out.push_back(std::move(shorter));
        }
    }
    // A stretch made plain, long stretches first: plain letters come in a few
    // steps, not one character per step.
    if (!plain) {
        const std::size_t before = out.size();
        for (std::size_t len = chars / 2; len >= 2 && out.size() < before + 48; len /= 2) {
            for (std::size_t at = 0; at + len <= chars && out.size() < before + 48; at += len) {
                std::string plainer = text.substr(0, starts[at]) + std::string(len, 'a') + text.substr(starts[at + len]);
                if (plainer != text) out.push_back(std::move(plainer));
            }
        }
    }
    // One character made plain.
    for (std::size_t c = 0; c < chars && c < 64; ++c) {
        const std::string one = text.substr(starts[c], starts[c + 1] - starts[c]);
        if (one == "a") continue;
        out.push_back(text.substr(0, starts[c]) + "a" + text.substr(starts[c + 1]));
    }
    return out;
}

Sequence without_orphans(Sequence sequence) {
    std::vector<std::string> perched;
    Sequence out;
    for (Step& step : sequence)
        if (step.command->runnable(step, perched)) out.push_back(std::move(step));
    return out;
}

Shrunk shrink(Sequence failing, const std::function<bool(Sequence&)>& fails, std::size_t max_attempts) {
    return Shrinker(std::move(failing), fails, max_attempts).run();
}

}  // namespace hook_model
