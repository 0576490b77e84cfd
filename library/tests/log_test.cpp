// The log facade: the font engine's records reach the library's sink.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "glyphmill_log.hpp"
#include "log.hpp"

namespace {

using namespace zarvel;

struct Capture final : log::Sink {
    std::vector<std::string> lines;
    void log(log::Level level, std::string_view target, std::string_view message) noexcept override {
        lines.push_back(std::to_string(static_cast<int>(level)) + " " + std::string(target) + " " + std::string(message));
    }
};

// The font engine's records reach the library's sink under their own target and level.
TEST(Log, FontEngineRecordsReachTheLibrarySink) {
    static Capture capture;
    ASSERT_TRUE(log::set_sink(&capture));
    log::set_max_level(log::Level::Warn);
    GM_LOG(glyphmill::log::Level::Warn, "glyphmill::tt::cmap", std::string("bad subtable"));
    GM_LOG(glyphmill::log::Level::Debug, "glyphmill::tt::cmap", std::string("not shown"));
    log::set_max_level(log::Level::Off);
    GM_LOG(glyphmill::log::Level::Error, "glyphmill::tt::cmap", std::string("off"));
    EXPECT_EQ(capture.lines, (std::vector<std::string>{"2 glyphmill::tt::cmap bad subtable"}));
}

}  // namespace
