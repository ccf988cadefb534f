#include "tests/hook_model/generate.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <vector>

#include "common/utf8.hpp"
#include "tests/hook_model/command.hpp"

namespace hook_model {
namespace {

std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

// Characters by class, each one whole UTF-8 character.
const std::vector<std::string> kAsciiWords = {"a", "b", "c", "x", "y", "z", "M", "Q", "0", "7", "9", "_", "-", ".", " ",
                                              "!", "?", ",", ":", ";", "(", ")", "=", "+", "#", "%", "@", "~", "^", "|",
                                              "*", "/", "{", "}"};
const std::vector<std::string> kTwoBytes = {"\xC3\xA9", "\xC3\x9F", "\xC3\xBC", "\xC3\xB1", "\xC2\xA9", "\xC3\x97",
                                            "\xCE\xA9", "\xD0\xB4", "\xD7\x90", "\xD8\xB9", "\xCC\x81"};
const std::vector<std::string> kThreeBytes = {"\xE6\xBC\xA2", "\xE5\xAD\x97", "\xE2\x82\xAC", "\xE3\x83\xBC",
                                              "\xED\x95\x9C", "\xE2\x86\x90", "\xE2\x80\xA8", "\xEF\xBB\xBF",
                                              "\xE2\x80\x8B", "\xEF\xBF\xBD"};
const std::vector<std::string> kFourBytes = {"\xF0\x9F\x9A\x80", "\xF0\x9F\x98\x80", "\xF0\x9D\x84\x9E",
                                             "\xF0\x9F\x9C\x9A", "\xF4\x8F\xBF\xBD"};
// Special to JSON, XML and the shell, and bits of the output's own markup.
const std::vector<std::string> kSpecial = {"\"", "\\", "<", ">", "&", "'", "$", "`", "]]>", "<![CDATA[", "&amp;",
                                           "&#38;", "\\u0041", "\\n", "%s", "$(echo x)", "</message>",
                                           "</vell_messages>", "<vell_messages>", "\"}", "\n", "\t", "--", "*/"};
// Only with the control-character switch.
std::vector<std::string> control_characters() {
    std::vector<std::string> out;
    for (int c = 1; c < 0x20; ++c)
        if (c != '\n' && c != '\t') out.push_back(std::string(1, static_cast<char>(c)));
    out.push_back("\x7F");
    out.push_back("\xC2\x85");
    out.push_back("\xEF\xBF\xBE");
    out.push_back("\xEF\xBF\xBF");
    return out;
}

// Letters with no case, safe in file names everywhere: ids differ by them.
const std::vector<std::string> kIdCaseless = {"\xC2\xA7", "\xC2\xB6", "\xC3\x97", "\xC3\xB7", "\xE6\xBC\xA2",
                                              "\xE5\xAD\x97", "\xE2\x82\xAC", "\xE2\x86\x92", "\xF0\x9F\x9A\x80",
                                              "\xF0\x9D\x84\x9E"};
const std::string kIdAscii = "abcdefghijklmnopqrstuvwxyz0123456789_-. '$`&!#%+,;=@[]^{}~()";

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

Draw::Draw(std::uint64_t seed, const GenerateOptions& options) : rng_(seed), options_(options) {
    if (options_.control_characters) controls_ = control_characters();
}

std::string Draw::text(std::size_t length, bool with_specials) {
    std::vector<const std::vector<std::string>*> classes = {&kAsciiWords};
    const std::array<const std::vector<std::string>*, 4> others = {&kTwoBytes, &kThreeBytes, &kFourBytes, &kSpecial};
    for (const auto* c : others)
        if (rng_.chance(45) && (c != &kSpecial || with_specials)) classes.push_back(c);
    if (!controls_.empty() && rng_.chance(30)) classes.push_back(&controls_);
    std::string out;
    for (std::size_t i = 0; i < length; ++i) {
        // Mostly plain text, with the chosen classes mixed in.
        const auto* c = rng_.chance(55) ? &kAsciiWords : classes[rng_.below(classes.size())];
        out += pick(*c);
    }
    return out;
}

std::string Draw::body() {
    // The same body more than once.
    if (!bodies_.empty() && rng_.chance(10)) return pick(bodies_);
    std::size_t length;
    const auto size = rng_.below(100);
    if (size < 3) length = 0;
    else if (size < 35) length = rng_.between(1, 12);
    else if (size < 80) length = rng_.between(13, 200);
    else if (size < 96) length = rng_.between(201, 3000);
    else length = rng_.between(8 * 1024, 40 * 1024);
    std::string b = text(length, true);
    bodies_.push_back(b);
    return b;
}

std::string Draw::deliver_body() {
    std::string b = body();
    while (!b.empty() && (b.back() == '\n' || b.back() == '\r')) b.back() = '.';
    // A U+FEFF that starts the input may be taken for an encoding mark (a
    // sound choice): the regression sequences hold such a body, which the
    // model takes either way; generated ones have none, so that the same
    // body seeded and delivered stays one text to count.
    if (b.rfind("\xEF\xBB\xBF", 0) == 0) b = "." + b;
    // White space at the end is the body's own: only the line feed after
    // it is not.
    if (rng_.chance(12)) {
        const std::size_t blanks = rng_.between(1, 4);
        for (std::size_t i = 0; i < blanks; ++i) b += rng_.chance(60) ? ' ' : '\t';
    }
    return b;
}

std::string Draw::agent_id() {
    for (;;) {
        std::string id;
        // An id that extends another one.
        if (!agent_ids_.empty() && rng_.chance(20)) id = pick(agent_ids_);
        const std::size_t length = rng_.between(1, rng_.chance(80) ? 10 : 24);
        for (std::size_t i = 0; i < length; ++i) {
            if (rng_.chance(20)) id += pick(kIdCaseless);
            else id += kIdAscii[rng_.below(kIdAscii.size())];
        }
        if (!valid_agent_id(id)) continue;
        if (std::any_of(agent_ids_.begin(), agent_ids_.end(),
                        [&](const std::string& other) { return same_directory(id, other); }))
            continue;
        agent_ids_.push_back(id);
        return id;
    }
}

std::string Draw::session_id() {
    // A session that extends another one.
    std::string s = !sessions_.empty() && rng_.chance(15) ? pick(sessions_) : "";
    if (rng_.chance(50)) s += "test-session-";
    s += text(rng_.between(1, rng_.chance(80) ? 12 : 40), true);
    sessions_.push_back(s);
    return s;
}

std::string Draw::sender(const std::string& recipient) {
    std::vector<std::string> others;
    for (const std::string& id : perched_)
        if (id != recipient) others.push_back(id);
    if (!others.empty() && rng_.chance(40)) return pick(others);
    if (!perched_.empty() && rng_.chance(8)) return pick(perched_);
    if (rng_.chance(30)) return "friend";
    return text(rng_.between(1, 16), true);
}

void Draw::seed_time(Step& step) {
    using Base = CreatedAt::Base;
    const auto kind = rng_.below(100);
    const std::int64_t age = rng_.between(60, 30 * 86400);
    const bool passed = rng_.chance(50);
    // A time to live that has passed by a clear margin, or is far from it.
    const std::int64_t ttl = passed ? std::max<std::int64_t>(1, age - rng_.between(60, 600))
                                    : age + rng_.between(60, 86400);
    step.ttl = 0;
    if (kind < 30) {
        step.created = {Base::absolute, 0};
    } else if (kind < 40) {
        step.created = {Base::absolute, rng_.between(1, 1000000)};  // the dawn of time
        step.ttl = rng_.between(1, 3600);
    } else if (kind < 55) {
        step.created = {Base::now_seconds, -age};
        step.ttl = rng_.chance(20) ? 0 : ttl;
    } else if (kind < 60) {
        step.created = {Base::now_seconds, rng_.between(60, 86400)};  // in the future
        step.ttl = rng_.chance(50) ? 0 : rng_.between(1, 3600);
    } else if (kind < 80) {
        step.created = {Base::now_milliseconds, -age * 1000};
        step.ttl = rng_.chance(20) ? 0 : ttl;
    } else if (kind < 86) {
        step.created = {Base::now_milliseconds, rng_.between(60, 86400) * 1000};
        step.ttl = rng_.chance(50) ? 0 : rng_.between(1, 3600);
    } else if (kind < 92) {
        step.created = {Base::now_milliseconds, 0};  // just now
        step.ttl = rng_.chance(50) ? 0 : rng_.between(120, 86400);
    } else {
        step.created = {Base::now_seconds, 0};
        step.ttl = rng_.chance(50) ? 0 : rng_.between(120, 86400);
    }
}

Step Draw::perch(const std::string& id) {
    if (std::find(perched_.begin(), perched_.end(), id) != perched_.end()) {
        stale_.push_back(session_of_[id]);
        session_of_[id] = session_id();
    } else {
        perched_.push_back(id);
    }
    return perch_step(id, session_of_[id]);
}

std::string Draw::held_session() {
    // Once a perch has been made again, its old session in a third of
    // the hooks: a cache entry for it must not be trusted.
    const auto r = rng_.below(100);
    if (!stale_.empty() && r < 35) return pick(stale_);
    if (r < (stale_.empty() ? 18u : 50u)) return pick(unheld_);
    return session_of_[pick(perched_)];
}

Sequence Draw::sequence() {
    // The agents of this sequence, each with a session; a few sessions that
    // no perch holds; now and then two agents with one session.
    const std::size_t agents = rng_.between(1, rng_.chance(25) ? 4 : 2);
    for (std::size_t i = 0; i < agents; ++i) ids_.push_back(agent_id());
    for (const std::string& id : ids_) session_of_[id] = session_id();
    if (ids_.size() > 1 && rng_.chance(10)) session_of_[ids_[1]] = session_of_[ids_[0]];
    // Sessions that differ from another only in letter case: another
    // agent's, or one no perch holds.
    const auto other_case = [](std::string text) {
        for (char& c : text)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
            else if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return text;
    };
    if (ids_.size() > 1 && rng_.chance(20) && other_case(session_of_[ids_[0]]) != session_of_[ids_[0]])
        session_of_[ids_[1]] = other_case(session_of_[ids_[0]]);
    const std::size_t unheld_count = rng_.between(1, 2);
    for (std::size_t i = 0; i < unheld_count; ++i) unheld_.push_back(rng_.chance(15) ? std::string() : session_id());
    // (Always where a held session has a letter: a tool that matches
    // sessions without regard to case is seen only by a hook with one.)
    if (rng_.chance(100)) {
        const std::string& held = session_of_[pick(ids_)];
        if (other_case(held) != held) unheld_.push_back(other_case(held));
    }
    invalid_ = {"..", ".", "a/b", "a\\b", "", "../escape", "CON"};

    // Each step a command drawn by its weight.
    const std::vector<const Command*>& all = commands();
    std::uint64_t total = 0;
    for (const Command* c : all) total += c->weight();
    Sequence seq;
    seq.push_back(perch(ids_.front()));
    const std::size_t steps = rng_.between(2, rng_.chance(20) ? 24 : 12);
    for (std::size_t i = 0; i < steps; ++i) {
        std::uint64_t r = rng_.below(total);
        for (const Command* c : all) {
            if (r < c->weight()) {
                seq.push_back(c->generate(*this));
                break;
            }
            r -= c->weight();
        }
    }
    // Most sequences end with a check of one of their agents.
    if (rng_.chance(70)) seq.push_back(check_step(session_of_[pick(perched_)]));
    return seq;
}


std::uint64_t splitmix64(std::uint64_t& state) {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

Prng::Prng(std::uint64_t seed) {
    for (auto& word : s_) word = splitmix64(seed);
}

std::uint64_t Prng::next() {
    const std::uint64_t result = rotl(s_[1] * 5, 7) * 9;
    const std::uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = rotl(s_[3], 45);
    return result;
}

std::uint64_t Prng::below(std::uint64_t bound) {
    // Rejection keeps every value equally likely.
    const std::uint64_t limit = ~std::uint64_t{0} - (~std::uint64_t{0} % bound);
    for (;;) {
        const std::uint64_t x = next();
        if (x < limit) return x % bound;
    }
}

std::int64_t Prng::between(std::int64_t low, std::int64_t high) {
    return low + static_cast<std::int64_t>(below(static_cast<std::uint64_t>(high - low) + 1));
}

std::uint64_t sequence_seed(std::uint64_t seed, std::uint64_t index) {
    std::uint64_t state = seed;
    const std::uint64_t base = splitmix64(state);
    std::uint64_t mixed = base ^ (index * 0xD1B54A32D192ED03ull);
    return splitmix64(mixed);
}

Sequence generate_sequence(std::uint64_t seed, std::uint64_t index, const GenerateOptions& options) {
    return Draw(sequence_seed(seed, index), options).sequence();
}

bool valid_agent_id(std::string_view id) {
    if (id.empty() || id.size() > 96) return false;
    if (id.front() == '.' || id.front() == '-' || id.front() == ' ') return false;
    if (id.back() == '.' || id.back() == ' ') return false;
    for (const char c : id) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F || std::string_view("<>:\"/\\|?*").find(c) != std::string_view::npos) return false;
    }
    std::string base(id.substr(0, id.find('.')));
    while (!base.empty() && base.back() == ' ') base.pop_back();
    std::transform(base.begin(), base.end(), base.begin(), ascii_lower);
    static const std::set<std::string> reserved = {
        "con", "prn", "aux", "nul", "com1", "com2", "com3", "com4", "com5", "com6", "com7", "com8", "com9",
        "lpt1", "lpt2", "lpt3", "lpt4", "lpt5", "lpt6", "lpt7", "lpt8", "lpt9"};
    if (reserved.count(base)) return false;
    return vell_common::decode_utf8_lossy(std::string(id)) == id;
}

bool same_directory(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

bool runnable(const Sequence& sequence) {
    std::vector<std::string> perched;
    for (const Step& step : sequence)
        if (!step.command->runnable(step, perched)) return false;
    return true;
}

}  // namespace hook_model
