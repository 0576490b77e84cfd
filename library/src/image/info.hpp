#pragma once
// Records the image model hands back to its callers: metadata values and
// per-band statistics. Plain data; the Python layer turns them into objects.

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace zarvel::image {

struct ImageInfoValue;

// Metadata as ordered (key, value) pairs; a later duplicate key wins when the
// pairs become a dict.
using ImageInfoEntries = std::vector<std::pair<std::string, ImageInfoValue>>;

enum class ImageInfoKind : std::uint8_t {
    Int = 0,
    Float = 1,
    Text = 2,
    Bytes = 3,
    IntList = 4,
    FloatList = 5,
    IntTuple = 6,
    Dict = 7,
};

struct ImageInfoValue {
    struct Bytes {
        std::vector<std::uint8_t> data;
    };
    struct IntTuple {
        std::vector<std::int64_t> values;
    };
    struct Dict {
        ImageInfoEntries entries;
    };
    // Alternative i is ImageInfoKind i.
    using Payload = std::variant<std::int64_t, double, std::string, Bytes, std::vector<std::int64_t>,
                                 std::vector<double>, IntTuple, Dict>;

    Payload value;

    [[nodiscard]] ImageInfoKind kind() const noexcept { return static_cast<ImageInfoKind>(value.index()); }
};

enum class StatKind : std::uint8_t {
    Int = 0,
    Float = 1,
    IntList = 2,
    FloatList = 3,
    IntPair = 4,
    IntPairList = 5,
};

// One statistics value; alternative i is StatKind i.
using StatValue = std::variant<std::int64_t, double, std::vector<std::int64_t>, std::vector<double>,
                               std::pair<std::int64_t, std::int64_t>,
                               std::vector<std::pair<std::int64_t, std::int64_t>>>;

// Statistics as dict values, fields in the order callers present them.
struct StatValues {
    StatValue count;
    StatValue sum;
    StatValue sum2;
    StatValue mean;
    StatValue median;
    StatValue rms;
    StatValue var;
    StatValue stddev;
    StatValue extrema;
};

}  // namespace zarvel::image
