#pragma once

#include <filesystem>
#include <string>
#include <system_error>

// The freedesktop.org trash: items go to the home trash when they live on its device, else to the trash at
// the top of their own device: "<top>/.Trash/<uid>" where an administrator made ".Trash" (sticky, no link),
// else "<top>/.Trash-<uid>". An item is only ever renamed into the trash, never
// copied, and its ".trashinfo" file is written before it moves, so a crash never leaves an item without one.
namespace ZYN::platform {

struct TrashOutcome {
        std::filesystem::path trashedPath; // where the item now is
        std::filesystem::path infoPath;    // its ".trashinfo" file
        std::string failedStep;            // what failed, when it failed
        std::error_code error;
};

// The home trash: $XDG_DATA_HOME/Trash, else ~/.local/share/Trash; empty when neither can be named.
std::filesystem::path homeTrashDirectory();

// The trash folder at the top of a device, with its "files" and "info" folders made; empty with `error` set when
// none can be made.
std::filesystem::path topDirectoryTrash(const std::filesystem::path &top, std::error_code &error);

// Moves `path` (a link is moved itself) to the trash of its device. `homeTrash` is the home trash folder.
bool moveToTrash(const std::filesystem::path &path, const std::filesystem::path &homeTrash, TrashOutcome &outcome);
bool moveToTrash(const std::filesystem::path &path, TrashOutcome &outcome);

} // namespace ZYN::platform
