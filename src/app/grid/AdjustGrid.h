#pragma once

#include <vector>

class QTableView;

namespace grid {

// What the column fitting reads of a grid, in pixels.
struct GridMetrics {
    std::vector<int> widths; // every column, fixed ones first
    int fixedCols = 1;
    int gridWidth = 0;      // the grid's outer width
    int scrollBarWidth = 0; // the system's vertical scroll bar width, shown or not
    int lineWidth = 1;
    bool verticalLines = true; // lines drawn between normal cells
    bool singleBorder = true;
    bool ctl3D = true; // 3-D look of the border
};

// The fitted widths. The arithmetic is kept exactly as the tool has always
// fitted its grid, quirks included: a remainder in the growth is multiplied by
// the number of non-fixed columns before it goes to the last column, the last
// column also grows by the width of column 0, and a shrink rounds up per
// column. Repeated fits at one width therefore do not settle.
[[nodiscard]] std::vector<int> AdjustColumnWidths(const GridMetrics& grid);

// Reads the view's metrics, fits, and writes the widths back to its header.
void AdjustGridColumns(QTableView& grid);

} // namespace grid
