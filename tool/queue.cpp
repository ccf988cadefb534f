/*
 * Keeps each message in a JSON file of its own and tracks its state by the file's name alone:
 * .json.part while being written, .json once queued, .json.taken once claimed. Each step from one
 * state to the next is a rename, and only names ending in .json count as queued. A caller of
 * take() finishes with either remove() or put_back() on the same Taken.
 */
#include "tool/queue.hpp"

#include <algorithm>
#include <chrono>

#include <nlohmann/json.hpp>

#include "tool/platform/files.hpp"

namespace vell::queue {
namespace {

namespace fs = std::filesystem;

constexpr const char* kTaken = ".taken";

fs::path directory(const fs::path& perch) { return perch / ".vell-queue"; }

// The queued files, by name, which is by stamp.
std::vector<fs::path> queued(const fs::path& perch) {
    std::vector<fs::path> files;
    // With the error code, a missing directory gives an empty list instead of an exception.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(directory(perch), ec))
        if (entry.path().extension() == ".json") files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    return files;
}

}  // namespace

bool add(const fs::path& perch, const std::string& from, const std::string& body, std::string& error) {
    std::error_code ec;
    fs::create_directories(directory(perch), ec);
    if (ec) {
        error = "cannot create the message queue: " + ec.message();
        return false;
    }
    // Nanoseconds, zero-padded, so that names sort as the messages came;
    // the writes take turns, so a name already taken is only a clock that
    // did not move.
    auto stamp = std::chrono::duration_cast<std::chrono::nanoseconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
    fs::path file;
    // A claimed file still reserves its stamp: put_back() renames it to .json and would replace a
    // newer message of that name.
    do {
        std::string name = std::to_string(stamp++);
        // Text order matches number order only at equal width: a stamp of 19 digits gets one
        // leading zero to make 20.
        name.insert(0, name.size() < 20 ? 20 - name.size() : 0, '0');
        file = directory(perch) / (name + ".json");
    } while (fs::exists(file, ec) || fs::exists(fs::path(file) += kTaken, ec));
    const std::string content = nlohmann::json{{"from", from}, {"body", body}}.dump();
    const fs::path part = fs::path(file) += ".part";
    fs::remove(part, ec);
    if (!platform::write_new_file(part, content)) {
        error = "cannot write the queued message";
        return false;
    }
    fs::rename(part, file, ec);
    if (ec) {
        fs::remove(part, ec);
        error = "cannot queue the message: " + ec.message();
        return false;
    }
    return true;
}

bool any(const fs::path& perch) { return !queued(perch).empty(); }

Taken take(const fs::path& perch) {
    Taken taken;
    for (const fs::path& file : queued(perch)) {
        const auto text = platform::read_small_file(file, 64u << 20);
        if (!text) continue;
        // Without exceptions, malformed text parses to a discarded value, which is_object() turns
        // away; the file then stays queued.
        const auto parsed = nlohmann::json::parse(*text, nullptr, false);
        if (!parsed.is_object() || !parsed.contains("body") || !parsed["body"].is_string()) continue;
        std::error_code ec;
        const fs::path claimed = fs::path(file) += kTaken;
        // Claimed before it is added to the result, so a message whose rename fails is not handed
        // over and stays queued.
        fs::rename(file, claimed, ec);
        if (ec) continue;
        SpoolMessage m;
        if (const auto from = parsed.find("from"); from != parsed.end() && from->is_string())
            m.from_id = from->get<std::string>();
        m.body = parsed.at("body").get<std::string>();
        taken.messages.push_back(std::move(m));
        taken.files.push_back(claimed);
    }
    return taken;
}

void remove(const Taken& taken) {
    std::error_code ec;
    for (const fs::path& file : taken.files) fs::remove(file, ec);
}

void put_back(const Taken& taken) {
    std::error_code ec;
    // replace_extension() without an argument strips only .taken, so 5.json.taken becomes 5.json
    // and regains its old place in the order.
    for (const fs::path& file : taken.files) fs::rename(file, fs::path(file).replace_extension(), ec);
}

}  // namespace vell::queue
