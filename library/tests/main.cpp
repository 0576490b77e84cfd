// The image library's suite. `--cpu-level=avx2|sse4.1|plain` caps the fast paths
// chosen at run time, so one processor runs every path's kernels through the
// same tables (ctest runs the suite once per level).
//
// A levelled run may skip a test whose code the level does not change. A kernel
// asks one of two questions (`has_sse41()`, `has_avx2_fma()`), and a test that
// gets the same answers as in an earlier run takes the same path again. So
// `--record-level-dependent=FILE` writes, for the level in force, which questions
// each test asked (a test not run is carried from the list it was chosen by), and
// `--only-level-dependent=FILE` runs just the tests that asked a question whose
// answer differs between FILE's level and this one. Each capped level reads the
// list of the level above it; the release build writes the lists.
//
// A test that ends at another level than the run's would run every test after it
// on other paths than the run is for, so the run stops there, naming it.
//
// A death test's child runs just its own test, by the filter the test framework
// gives it, and records no list.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "compute/cpu_features.hpp"

namespace cf = zarvel::compute::cpu_features;

namespace {

// Which questions a test asked: a bit each.
constexpr unsigned ASKED_SSE41 = 1, ASKED_AVX2_FMA = 2;
using Asked = std::map<std::string, unsigned>;

// A list: the level it was recorded at, then a line a test, its name and the questions it asked.
struct LevelList {
    cf::CpuLevel level = cf::CpuLevel::Plain;
    Asked asked;
};

// The questions whose answers differ between two levels.
unsigned answers_differ(cf::CpuLevel a, cf::CpuLevel b) {
    unsigned d = 0;
    if ((a >= cf::CpuLevel::Sse41) != (b >= cf::CpuLevel::Sse41)) d |= ASKED_SSE41;
    if ((a >= cf::CpuLevel::Avx2) != (b >= cf::CpuLevel::Avx2)) d |= ASKED_AVX2_FMA;
    return d;
}

bool read_list(const char* path, LevelList& list) {
    std::ifstream in(path);
    std::string line, word;
    if (!std::getline(in, line)) return false;
    std::istringstream head(line);
    if (!(head >> word >> word) || word.empty() || !cf::parse_level(word.c_str(), list.level)) return false;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string name;
        if (!(fields >> name)) continue;
        unsigned asked = 0;
        while (fields >> word) {
            if (word == "sse4.1") asked |= ASKED_SSE41;
            else if (word == "avx2") asked |= ASKED_AVX2_FMA;
            else return false;
        }
        list.asked[name] = asked;
    }
    return true;
}

class LevelDependentRecorder final : public ::testing::EmptyTestEventListener {
  public:
    // `carried`: what the tests this run skips asked on the path they would take here.
    LevelDependentRecorder(std::string path, Asked carried)
        : path_(std::move(path)), asked_(std::move(carried)), level_(cf::level()) {}

    void OnTestProgramStart(const ::testing::UnitTest&) override {
        std::remove(path_.c_str());  // a crashed run must not leave an older list behind
        cf::count_level_queries_for_testing(true);
    }
    void OnTestStart(const ::testing::TestInfo&) override { before_ = cf::level_queries_for_testing(); }
    void OnTestEnd(const ::testing::TestInfo& test) override {
        const cf::LevelQueries after = cf::level_queries_for_testing();
        const unsigned asked = (after.sse41 != before_.sse41 ? ASKED_SSE41 : 0) |
                               (after.avx2_fma != before_.avx2_fma ? ASKED_AVX2_FMA : 0);
        asked_[std::string(test.test_suite_name()) + "." + test.name()] = asked;
    }
    void OnTestProgramEnd(const ::testing::UnitTest&) override {
        const std::string partial = path_ + ".partial";
        std::size_t listed = 0;
        {
            std::ofstream out(partial, std::ios::trunc);
            out << "level " << cf::level_name(level_) << '\n';
            for (const auto& [name, asked] : asked_) {
                if (asked == 0) continue;
                out << name << ((asked & ASKED_SSE41) ? " sse4.1" : "") << ((asked & ASKED_AVX2_FMA) ? " avx2" : "")
                    << '\n';
                ++listed;
            }
            if (!out) {
                std::fprintf(stderr, "cannot write %s\n", partial.c_str());
                return;
            }
        }
        std::rename(partial.c_str(), path_.c_str());
        std::printf("%zu tests reach code chosen by CPU level (listed in %s)\n", listed, path_.c_str());
    }

  private:
    std::string path_;
    Asked asked_;
    cf::CpuLevel level_;
    cf::LevelQueries before_;
};

class LevelKeeper final : public ::testing::EmptyTestEventListener {
  public:
    explicit LevelKeeper(cf::CpuLevel run) : run_(run) {}

    void OnTestEnd(const ::testing::TestInfo& test) override {
        const cf::CpuLevel now = cf::level_in_force_for_testing();
        if (now == run_) return;
        std::fflush(stdout);
        std::fprintf(stderr, "[  FAILED  ] %s.%s ended at CPU level %s, not the run's %s: stopping the run\n",
                     test.test_suite_name(), test.name(), cf::level_name(now), cf::level_name(run_));
        // No exit handlers: the run is cut short, and the leak checker would report what it still holds.
        std::_Exit(1);
    }

  private:
    cf::CpuLevel run_;
};

// The gtest filter that runs the listed tests whose answers differ at `now`.
std::string filter_from_list(const LevelList& list, cf::CpuLevel now) {
    const unsigned differ = answers_differ(list.level, now);
    std::string filter;
    for (const auto& [name, asked] : list.asked) {
        if ((asked & differ) == 0) continue;
        if (!filter.empty()) filter += ':';
        filter += name;
    }
    // No test to run: a pattern that matches none, so the run is empty, not everything.
    return filter.empty() ? "-*" : filter;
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
    const char* record = nullptr;
    const char* only = nullptr;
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
            record = value;
        } else if (take_value(argv[i], "--only-level-dependent=", value)) {
            only = value;
        } else {
            std::fprintf(stderr, "unknown argument %s\n", argv[i]);
            return 2;
        }
    }
    if (!GTEST_FLAG_GET(internal_run_death_test).empty()) record = only = nullptr;
    LevelList list;
    if (only != nullptr) {
        if (!read_list(only, list)) {
            std::fprintf(stderr, "cannot read the list of level-dependent tests %s\n", only);
            return 2;
        }
        GTEST_FLAG_SET(filter, filter_from_list(list, cf::level()));
    }
    ::testing::UnitTest::GetInstance()->listeners().Append(new LevelKeeper(cf::level_in_force_for_testing()));
    if (record != nullptr) {
        ::testing::UnitTest::GetInstance()->listeners().Append(new LevelDependentRecorder(record, std::move(list.asked)));
    }
    return RUN_ALL_TESTS();
}
