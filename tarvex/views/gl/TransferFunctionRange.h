#pragma once

// The GPU transfer-function table: one RGBA entry per Hounsfield unit from kLowestHU to
// kHighestHU inclusive; entry i holds the colour and opacity of kLowestHU + i.
namespace tfrange {

constexpr int kLowestHU = -3000;
constexpr int kHighestHU = 3000;
constexpr int kEntries = kHighestHU - kLowestHU + 1;

} // namespace tfrange
