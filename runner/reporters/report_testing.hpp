#pragma once
// Helpers for the machine-readable reporters' own tests.

#include <memory>
#include <string>
#include <vector>

#include "runner/records.hpp"
#include "runner/terminal/console_sink.hpp"

namespace runner::reporters::report_testing {

// A terminal that keeps every write call apart, and records any colour call
// as a marker write, which no machine-readable report may make.
class RecordingTerminal : public terminal::TerminalHandle {
public:
    explicit RecordingTerminal(std::vector<std::string>* writes) : writes_(writes) {}
    IoStatus write_all(std::string_view bytes) override {
        writes_->emplace_back(bytes);
        return {};
    }
    IoStatus flush() override { return {}; }
    IoResult<bool> set_foreground(std::uint8_t) override {
        writes_->emplace_back("{colour}");
        return true;
    }
    IoResult<bool> reset() override {
        writes_->emplace_back("{reset}");
        return true;
    }

private:
    std::vector<std::string>* writes_;
};

inline terminal::ConsoleSink recording_sink(std::vector<std::string>* writes) {
    return terminal::ConsoleSink::with_handle(std::make_unique<RecordingTerminal>(writes));
}

inline std::string joined(const std::vector<std::string>& writes) {
    std::string all;
    for (const auto& w : writes) all += w;
    return all;
}

inline TestDescriptor descriptor(std::string name) {
    TestDescriptor d;
    d.name = std::move(name);
    d.source_path = "tests/x.cpp";
    d.start_line = d.end_line = 12;
    d.start_col = 4;
    d.end_col = 9;
    return d;
}

}  // namespace runner::reporters::report_testing
