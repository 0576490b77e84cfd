// The image library's suite. `--cpu-level=avx2|sse4.1|plain` caps the fast paths
// chosen at run time, so one processor runs every path's kernels through the
// same tables (ctest runs the suite once per level).
//
// A test that never asks for the level runs the same code at every level, so a
// levelled run may skip it: `--record-level-dependent=FILE` writes the names of
// the tests that asked (one a line), and `--only-level-dependent=FILE` runs just
// those. The sanitizer build uses the pair; the release build runs everything.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "compute/cpu_features.hpp"

namespace cf = zarvel::compute::cpu_features;

namespace {

class LevelDependentRecorder final : public ::testing::EmptyTestEventListener {
  public:
    explicit LevelDependentRecorder(std::string path) : path_(std::move(path)) {}

    void OnTestProgramStart(const ::testing::UnitTest&) override {
        std::remove(path_.c_str());  // a crashed run must not leave an older list behind
        cf::count_level_queries_for_testing(true);
    }
    void OnTestStart(const ::testing::TestInfo&) override { before_ = cf::level_queries_for_testing(); }
    void OnTestEnd(const ::testing::TestInfo& test) override {
        if (cf::level_queries_for_testing() != before_) {
            names_.push_back(std::string(test.test_suite_name()) + "." + test.name());
        }
    }
    void OnTestProgramEnd(const ::testing::UnitTest&) override {
        const std::string partial = path_ + ".partial";
        {
            std::ofstream out(partial, std::ios::trunc);
            for (const auto& name : names_) out << name << '\n';
            if (!out) {
                std::fprintf(stderr, "cannot write %s\n", partial.c_str());
                return;
            }
        }
        std::rename(partial.c_str(), path_.c_str());
        std::printf("%zu tests reach code chosen by CPU level (listed in %s)\n", names_.size(), path_.c_str());
    }

  private:
    std::string path_;
    std::uint64_t before_ = 0;
    std::vector<std::string> names_;
};

// The gtest filter that runs exactly the listed tests; false if the list is unreadable.
bool filter_from_list(const char* path, std::string& filter) {
    std::ifstream in(path);
    if (!in) return false;
    std::string name;
    while (std::getline(in, name)) {
        if (name.empty()) continue;
        if (!filter.empty()) filter += ':';
        filter += name;
    }
    // No listed test: a pattern that matches none, so the run is empty, not everything.
    if (filter.empty()) filter = "-*";
    return true;
}

bool take_value(const char* arg, const char* flag, const char*& value) {
    const std::size_t n = std::strlen(flag);
    if (std::strncmp(arg, flag, n) != 0) return false;
    value = arg + n;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    for (int i = 1; i < argc; ++i) {
        const char* value = nullptr;
        if (take_value(argv[i], "--cpu-level=", value)) {
            cf::CpuLevel cap;
            if (!cf::parse_level(value, cap)) {
                std::fprintf(stderr, "unknown CPU level %s (avx2, sse4.1, plain)\n", value);
                return 2;
            }
            const cf::CpuLevel in_force = cf::cap_level_for_testing(cap);
            std::printf("CPU level %s (asked %s, processor has %s)\n", cf::level_name(in_force), cf::level_name(cap),
                        cf::level_name(cf::detected_level()));
        } else if (take_value(argv[i], "--record-level-dependent=", value)) {
            ::testing::UnitTest::GetInstance()->listeners().Append(new LevelDependentRecorder(value));
        } else if (take_value(argv[i], "--only-level-dependent=", value)) {
            std::string filter;
            if (!filter_from_list(value, filter)) {
                std::fprintf(stderr, "cannot read the list of level-dependent tests %s\n", value);
                return 2;
            }
            GTEST_FLAG_SET(filter, filter);
        } else {
            std::fprintf(stderr, "unknown argument %s\n", argv[i]);
            return 2;
        }
    }
    return RUN_ALL_TESTS();
}
