#pragma once
// The program's own icon, drawn in code so that every form of the tray has it without files.
#include <cstdint>
#include <vector>

namespace vorn::host {

// `size` × `size` pixels, row by row from the top, each 0xAARRGGBB.
std::vector<uint32_t> trayIconPixels(int size);

}  // namespace vorn::host
