// Renditions for a modern terminal. The driver takes them from the VT420's
// attribute tables, which show the console's normal text (light grey) bold
// and its bright text (white) plain: a VT420's plain text is its brighter
// one. A modern terminal shows plain text at its normal intensity and bold
// brighter, so there the bold bit is turned around: normal text plain,
// bright text bold. `--terminal vt420` keeps the tables as they are.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace host {

// The SGR parameters (-1: empty) with bold turned around: 0 or empty
// becomes 0;1, 1 becomes 22 and 22 becomes 1; the arguments of an extended
// colour (38, 48, 58) and every other parameter stay.
std::vector<int> BrightBoldParams(const std::vector<int>& params);

// "CSI params m" as the driver sent it (params: digits and ';') appended to
// out with bold turned around; false, appending nothing, for parameters of
// another form.
bool AppendBrightBoldSgr(std::string_view params, std::string& out);

} // namespace host
