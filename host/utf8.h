// UTF-8 encoding of one code point, for the host's terminal output and casts.
#pragma once

#include <cstdint>
#include <string>

namespace host {

// Appends code point c (at most 0x10FFFF) to out as UTF-8.
void AppendUtf8(std::string& out, uint32_t c);

} // namespace host
