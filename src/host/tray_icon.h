#pragma once
// The program's own icon, drawn in code so that every form of the tray has it without files.
#include <cstdint>
#include <string>
#include <vector>

namespace vorn::host {

// `size` × `size` pixels, row by row from the top, each 0xAARRGGBB.
std::vector<uint32_t> trayIconPixels(int size);

// The icon as a Windows .ico file with one 32-bit image per size (each 1 to 256): the Windows
// program's icon resource (cmd/win7/vorn.ico), which the tray loads from the executable.
std::string trayIconFile(const std::vector<int>& sizes);

// The sizes that file holds: the small icon at 100 % to 300 % and the large one at 100 %.
inline const std::vector<int> kTrayIconFileSizes = {16, 20, 24, 32, 48};

}  // namespace vorn::host
