#pragma once
// <windows.h> in its lean form and without its min and max macros (which break std::min and
// std::max), for the sources beside the Windows halves that call the Windows API.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
