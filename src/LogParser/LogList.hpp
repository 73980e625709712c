// The program's log page "/custom-logs" and the compression of the logs of
// finished ascensions.
//
//   custom_logs_which(rawQuery)   the log a "/custom-logs" query names: the
//                                 capture of "which=([^.]+)" when the raw
//                                 (undecoded) query matches it exactly once
//   handle_custom_logs(which)     without a name: the list page of the logs in
//                                 logs/raw/; with one: the report of that log,
//                                 made from the temporary copy
//                                 "temp-logparse-file.sqlite3" and written to
//                                 "parsed-log-" + which + ".html" (both in the
//                                 working directory). A name that is not a
//                                 single file-name part without '.' is refused.
//   compress_old_logs(name, n)    compresses the logs of ascensions 1 .. n-1
//   compress_file_verified(f)     f to f + ".bz2", deleting f only once the
//                                 compressed file decompresses to exactly f
//
// Compression pauses before each chunk it writes or reads back (0.1 s unless a
// caller passes another pause), so that it stays in the background.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick {

using PauseFn = std::function<void()>;
void pauseTenthSecond();

[[nodiscard]] std::optional<std::string> custom_logs_which(std::string_view rawQuery);
[[nodiscard]] std::string handle_custom_logs(const std::optional<std::string>& which);

void compress_old_logs(const std::string& name, std::int64_t ascension, const PauseFn& pause = pauseTenthSecond);
void compress_file_verified(const std::string& path, const PauseFn& pause = pauseTenthSecond);

}  // namespace tarnwick
