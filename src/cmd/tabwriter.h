// Tables whose columns line up on tab stops, for the listings of the
// commands.
#pragma once

#include <string>
#include <vector>

namespace korvanth::cmd {

// Lays out `lines`, whose cells are separated by tabs, with each column as
// wide as its widest cell plus two blanks. A cell ended by a tab is padded;
// the last cell of a line is written as it is, so a line that ends with a tab
// pads its final cell too. A column's width is taken over the run of
// consecutive lines that have a padded cell in it, so a line with fewer
// cells breaks the run. Widths count UTF-8 code points. Every line is
// followed by a line feed.
std::string AlignTable(const std::vector<std::string>& lines);

}  // namespace korvanth::cmd
