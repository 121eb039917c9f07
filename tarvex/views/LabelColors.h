#pragma once

// The rule by which mask labels find their colour in the master view's label colour table.
// The GLSL helper "shaders/labelColor.glsl" applies the same rule on the GPU; both must
// agree, and the views' tests check that they do.
namespace labelcolors {

// Entries of the label colour table; label L (1 <= L <= kCount) uses entry L - 1.
constexpr int kCount = 1200;

// Red, green and blue shown for a label that has no entry (below 1 or above kCount), so
// that such voxels stay visible instead of reading past the table.
constexpr float kOutOfRange[3] = {1.0f, 1.0f, 1.0f};

// The table entry of `label`, or -1 when it has none.
constexpr int entryIndex(int label) { return label >= 1 && label <= kCount ? label - 1 : -1; }

} // namespace labelcolors
