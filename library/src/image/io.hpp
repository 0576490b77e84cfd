#pragma once
// The bridge between the image model and the codec library: the checks of the
// open arguments, the codec image to buffer conversion, the image handed to an
// encoder, and whole-file reads (saving to a path is save_file.hpp).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "file_bytes.hpp"
#include "image/fd.hpp"
#include "image/image.hpp"
#include "image/inputs.hpp"
#include "raster/dynamic.hpp"
#include "result.hpp"
#include "types.hpp"

namespace zarvel::image {

// `mode` must be absent or "r"; `formats` absent or a list of names (returned).
[[nodiscard]] Result<std::optional<std::vector<std::string>>> validate_python_open_inputs(
    const OpenModeInput& mode, const OpenFormatsInput& formats);

// A decoded codec image as a typed buffer (P8 as its index plane, L1 unpacked to
// 0/255, CMYK, F32 and I32 as four bytes per pixel).
[[nodiscard]] Result<raster::dynamic::DynamicImage> decoded_to_dynamic(const tarnwick::types::DecodedImage& decoded);
// The same, taking the pixel vector over where the samples are bytes.
[[nodiscard]] Result<raster::dynamic::DynamicImage> decoded_to_dynamic(tarnwick::types::DecodedImage&& decoded);

// What `save` does once the format name is chosen: the name parsed again, the mode
// checks of the formats, evaluation, and the encoder with default options.
[[nodiscard]] Result<std::vector<std::uint8_t>> encode_for_save(const Image& image, std::string_view format_name);

// Every system call of the reads below goes through `sys`: one a signal cut short is made again
// once its handlers let the read go on; where one raised, the read fails with EINTR there (the
// caller raises what the handler raised).

// The whole content of a file whose first bytes some format claims; a file no format
// claims is refused (UnidentifiedImageError "memory") after its first 64 KiB.
[[nodiscard]] Result<std::vector<std::uint8_t>> read_whole_file(const std::string& path, const Sys& sys = Sys());

// The whole content of any file of at most `limit` bytes (a directory, or a longer file
// or stream, is refused), so a device without end cannot exhaust memory. With `claims`, a
// file longer than 64 KiB whose first 64 KiB it refuses is refused there, unread further.
[[nodiscard]] Result<std::vector<std::uint8_t>> read_file(const std::string& path, std::uint64_t limit,
                                                         bool (*claims)(std::span<const std::uint8_t>) = nullptr,
                                                         const Sys& sys = Sys());

// A font file as read_file reads it, except a regular file whose first bytes `on_demand`
// accepts (a start `claims` accepts too): it is read on demand (FileBytes), only its size
// reserved, and its reader fetches what it needs.
[[nodiscard]] Result<glyphmill::FileBytes::Shared> read_font_file(const std::string& path, std::uint64_t limit,
                                                                 bool (*claims)(std::span<const std::uint8_t>),
                                                                 bool (*on_demand)(std::span<const std::uint8_t>),
                                                                 const Sys& sys = Sys());

}  // namespace zarvel::image
