// The log facade: the font engine's records reach the library's sink.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "glyphmill_log.hpp"
#include "log.hpp"
#include "log_capture.hpp"

namespace log_test {

using namespace zarvel;

// The font engine's records reach the library's sink under their own target and level.
TEST(Log, FontEngineRecordsReachTheLibrarySink) {
    test::LogCapture* capture = test::log_capture();
    ASSERT_NE(capture, nullptr);
    capture->take();
    log::set_max_level(log::Level::Warn);
    GM_LOG(glyphmill::log::Level::Warn, "glyphmill::tt::cmap", std::string("bad subtable"));
    GM_LOG(glyphmill::log::Level::Debug, "glyphmill::tt::cmap", std::string("not shown"));
    log::set_max_level(log::Level::Off);
    GM_LOG(glyphmill::log::Level::Error, "glyphmill::tt::cmap", std::string("off"));
    EXPECT_EQ(capture->take(), (std::vector<std::string>{"2 glyphmill::tt::cmap bad subtable"}));
}

}  // namespace log_test
