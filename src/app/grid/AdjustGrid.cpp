/*
 * Fits a grid's columns to its width. AdjustGridColumns reads a QTableView's header section sizes,
 * frame and grid-line settings into GridMetrics. AdjustColumnWidths spreads the shortfall or the
 * excess over the non-fixed columns. The results are written back to the header, section by
 * section.
 */
#include "app/grid/AdjustGrid.h"

#include <QHeaderView>
#include <QStyle>
#include <QTableView>

#include <numeric>

namespace grid {

std::vector<int> AdjustColumnWidths(const GridMetrics& grid) {
    std::vector<int> widths = grid.widths;
    const int count = static_cast<int>(widths.size());
    const int n = count - grid.fixedCols;
    // With no non-fixed column, the widths come back unchanged.
    if (n <= 0)
        return widths;

    int total = std::accumulate(widths.begin(), widths.end(), 0);
    if (grid.verticalLines)
        total += count * grid.lineWidth;

    // The scroll bar's width is always reserved, and a framed grid loses 4 pixels with a shadowed
    // frame or 2 with a plain one.
    int avail = grid.gridWidth - grid.scrollBarWidth;
    if (grid.singleBorder)
        avail -= grid.ctl3D ? 4 : 2;

    if (total < avail) {
        const int gap = avail - total;
        for (int i = grid.fixedCols; i < count; ++i)
            widths[i] += gap / n;
        if (gap % n != 0)
            widths[count - 1] += (gap % n) * n;
        widths[count - 1] += widths[0];
    } else if (total > avail) {
        const int excess = total - avail;
        // Rounds up: an excess of 10 over 3 columns gives a step of 4, so the columns shrink by 12
        // in all.
        const int step = excess / n + (excess % n != 0 ? 1 : 0);
        for (int i = grid.fixedCols; i < count; ++i)
            widths[i] -= step;
    }
    return widths;
}

void AdjustGridColumns(QTableView& view) {
    QHeaderView& header = *view.horizontalHeader();
    GridMetrics metrics;
    for (int i = 0; i < header.count(); ++i)
        metrics.widths.push_back(header.sectionSize(i));
    metrics.fixedCols = 1;
    metrics.gridWidth = view.width();
    metrics.scrollBarWidth = view.style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, &view);
    metrics.lineWidth = view.showGrid() ? 1 : 0;
    metrics.verticalLines = view.showGrid();
    metrics.singleBorder = view.frameShape() != QFrame::NoFrame;
    metrics.ctl3D = view.frameShadow() != QFrame::Plain;

    const std::vector<int> fitted = AdjustColumnWidths(metrics);
    for (int i = 0; i < static_cast<int>(fitted.size()); ++i)
        header.resizeSection(i, fitted[i]);
}

} // namespace grid
