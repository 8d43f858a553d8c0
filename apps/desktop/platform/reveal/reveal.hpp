// Shows a file in the desktop's file manager: its folder opened with the file selected.
#pragma once

#include <filesystem>

namespace quorvel::platform::reveal {

// Asks the file manager on the session bus (org.freedesktop.FileManager1, ShowItems) to show
// `file`; when that fails, opens the file's folder with the desktop's default handler. Returns at
// once: the request runs on the thread-default main context. Failures are dropped.
void reveal_file(const std::filesystem::path& file);

}  // namespace quorvel::platform::reveal
