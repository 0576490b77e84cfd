#pragma once
// Saving to a path: the encoded bytes written where `open(path, "wb")` would write them, replacing
// a regular file whole where it may and writing it in place where it may not.

#include <cstdint>
#include <span>
#include <string>

#include "image/fd.hpp"
#include "result.hpp"

namespace zarvel::image {

// Writes `bytes` to `path` as `open(path, "wb")` would, the kernel following links only where it
// may. A regular file gets a new file written in its folder and given its name once whole, so a
// failed write leaves any existing file as it was and no partial file behind; one the process may
// write but not replace, a device or a pipe is written in place, and so is a file whose
// replacement lacks room, as `open` writes it. Without `on_signal` an interrupted call is always
// made again.
[[nodiscard]] Status write_file_replacing(const std::string& path, std::span<const std::uint8_t> bytes,
                                          SignalCheck on_signal = nullptr);

}  // namespace zarvel::image
