#include "tests/hook_model/shrink.hpp"

#include <algorithm>
#include <set>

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

class Shrinker {
public:
    Shrinker(Sequence failing, const std::function<bool(const Sequence&)>& fails, std::size_t max_attempts)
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

private:
    bool tried(const Sequence& candidate) {
        if (attempts_ >= max_attempts_ || candidate == best_ || !runnable(candidate)) return false;
        const std::string key = sequence_text(candidate);
        if (!seen_.insert(key).second) return false;
        ++attempts_;
        if (!fails_(candidate)) return false;
        best_ = candidate;
        return true;
    }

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

    // A group's members one by one; a group of one made a plain step, alone
    // or followed by the hook-check a group runs after itself.
    bool drop_members() {
        bool any = false;
        for (std::size_t i = 0; i < best_.size(); ++i) {
            if (best_[i].kind != Step::Kind::group) continue;
            for (std::size_t m = 0; best_[i].group.size() > 1 && m < best_[i].group.size();) {
                Sequence candidate = best_;
                candidate[i].group.erase(candidate[i].group.begin() + static_cast<std::ptrdiff_t>(m));
                if (tried(candidate)) any = true;
                else ++m;
            }
            if (best_[i].group.size() != 1) continue;
            const Step member = best_[i].group.front();
            Sequence alone = best_;
            alone[i] = member;
            if (tried(alone)) {
                any = true;
                continue;
            }
            const std::string session = quiet_session(i, member);
            if (session.empty()) continue;
            Sequence checked = alone;
            Step check;
            check.kind = Step::Kind::check;
            check.session = session;
            checked.insert(checked.begin() + static_cast<std::ptrdiff_t>(i) + 1, check);
            if (tried(checked)) any = true;
        }
        return any;
    }

    // The session of the check after a group whose one member is `member`
    // at step `at`: the check's own, or the recipient's as its last perch
    // before the group named it.
    std::string quiet_session(std::size_t at, const Step& member) const {
        if (member.kind == Step::Kind::check) return member.session;
        for (std::size_t j = at; j-- > 0;)
            if (best_[j].kind == Step::Kind::perch && best_[j].agent == member.agent) return best_[j].session;
        return {};
    }

    // Every text of the sequence, each as simple as the failure allows. An
    // agent id or a session is renamed wherever it occurs.
    bool shrink_texts() {
        bool any = false;
        std::set<std::string> agents, sessions;
        const auto collect = [&](const Step& s) {
            if (s.kind == Step::Kind::perch || s.kind == Step::Kind::seed || s.kind == Step::Kind::inbox ||
                s.kind == Step::Kind::deliver)
                agents.insert(s.agent);
            if (s.kind == Step::Kind::perch || s.kind == Step::Kind::check || s.kind == Step::Kind::idle)
                sessions.insert(s.session);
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
                for (std::string Step::*field : {&Step::body, &Step::sender}) {
                    for (bool progress = true; progress;) {
                        progress = false;
                        if (i >= best_.size() || m > best_[i].group.size()) break;
                        const Step& current = m == 0 ? best_[i] : best_[i].group[m - 1];
                        if (current.kind == Step::Kind::group) break;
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
                    const bool names_agent = s.kind == Step::Kind::perch || s.kind == Step::Kind::seed ||
                                             s.kind == Step::Kind::inbox || s.kind == Step::Kind::deliver;
                    return field == &Step::agent ? names_agent
                                                 : s.kind == Step::Kind::perch || s.kind == Step::Kind::check ||
                                                       s.kind == Step::Kind::idle;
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

    bool simplify_times() {
        bool any = false;
        for (std::size_t i = 0; i < best_.size(); ++i) {
            if (best_[i].kind != Step::Kind::seed) continue;
            for (int variant = 0; variant < 3; ++variant) {
                Sequence candidate = best_;
                Step& s = candidate[i];
                if (variant == 0) s.marker = false;
                if (variant == 1) s.created = {CreatedAt::Base::absolute, 0};
                if (variant == 2) s.ttl = 0;
                if (tried(candidate)) any = true;
            }
        }
        return any;
    }

    Sequence best_;
    const std::function<bool(const Sequence&)>& fails_;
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
    std::set<std::string> perched;
    Sequence out;
    for (Step& step : sequence) {
        if (step.kind == Step::Kind::perch) perched.insert(step.agent);
        if ((step.kind == Step::Kind::seed || step.kind == Step::Kind::inbox) && !perched.count(step.agent)) continue;
        if (step.kind == Step::Kind::group && step.group.empty()) continue;
        out.push_back(std::move(step));
    }
    return out;
}

Shrunk shrink(Sequence failing, const std::function<bool(const Sequence&)>& fails, std::size_t max_attempts) {
    return Shrinker(std::move(failing), fails, max_attempts).run();
}

}  // namespace hook_model
