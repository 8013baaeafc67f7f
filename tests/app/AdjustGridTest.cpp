#include "app/grid/AdjustGrid.h"

#include <gtest/gtest.h>

#include <vector>

using grid::AdjustColumnWidths;
using grid::GridMetrics;

namespace {

GridMetrics designGrid(std::vector<int> widths, int gridWidth) {
    GridMetrics m;
    m.widths = std::move(widths);
    m.fixedCols = 1;
    m.gridWidth = gridWidth;
    m.scrollBarWidth = 17;
    m.lineWidth = 1;
    m.verticalLines = true;
    m.singleBorder = true;
    m.ctl3D = true;
    return m;
}

} // namespace

// The tool's own numbers, quirks included: the remainder of a growth is
// multiplied by the column count, the last column also takes column 0's width,
// and repeated fits at one width keep moving.
TEST(AdjustGrid, FitsAsTheToolAlwaysHas) {
    struct Case {
        std::vector<int> before;
        int gridWidth;
        std::vector<int> after;
    } cases[] = {
        {{28, 238, 251, 224}, 765, {28, 237, 250, 223}}, // excess 1: each shrinks by 1 (rounded up)
        {{28, 237, 250, 223}, 865, {28, 271, 284, 285}}, // gap 102: +34 each, last +28
        {{28, 271, 284, 285}, 865, {28, 261, 274, 275}}, // excess 28: -10 each
        {{28, 261, 274, 275}, 865, {28, 261, 274, 309}}, // gap 2: last +2*3 +28
        {{28, 237, 250, 223}, 863, {28, 270, 283, 287}}, // gap 100: +33, last +1*3 +28
    };
    for (const Case& c : cases) {
        EXPECT_EQ(AdjustColumnWidths(designGrid(c.before, c.gridWidth)), c.after) << "width " << c.gridWidth;
    }
    // total 741 + 4 lines = 745 = 765 - 17 - 3: nothing changes.
    EXPECT_EQ(AdjustColumnWidths(designGrid({28, 238, 251, 224}, 766)), (std::vector<int>{28, 238, 251, 224}));
}

TEST(AdjustGrid, BorderAndLinesEnterTheArithmetic) {
    GridMetrics m = designGrid({28, 238, 251, 224}, 765);
    m.ctl3D = false; // avail 746, total 745: gap 1 -> last +1*3 +28
    EXPECT_EQ(AdjustColumnWidths(m), (std::vector<int>{28, 238, 251, 255}));
    m.singleBorder = false;
    m.verticalLines = false; // avail 748, total 741: gap 7 -> +2 each, last +1*3 +28
    EXPECT_EQ(AdjustColumnWidths(m), (std::vector<int>{28, 240, 253, 257}));
}
