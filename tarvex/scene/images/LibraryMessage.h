#pragma once

#include "TarvexExport.h"

#include <QString>

#include <exception>

// What a library's exception says, for a log line after the caller's own words ("Smoothing:
// <message>"), as one line (line breaks become blanks, the ends trimmed).
//
// For an image-library exception (itk::ExceptionObject) it is the description alone: never
// the source file and line that what() carries, and without the "ITK ERROR: " head and the
// "<filter class>(<address>): " that a filter puts before its words, so that
// "…/itkBinaryThresholdImageFilter.hxx:222: ITK ERROR: BinaryThresholdImageFilter(0x5618…):
// Lower threshold cannot be greater than upper threshold." reads "Lower threshold cannot be
// greater than upper threshold.". Any other exception gives what().
TARVEX_EXPORT QString libraryMessage(const std::exception& e);
