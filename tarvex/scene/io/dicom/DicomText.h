#pragma once

// Text of DICOM values as the Specific Character Set (0008,0005) of their data set declares it.
//
// A value's bytes are what the file holds: Latin-1, Greek or Cyrillic in the single-byte sets,
// Japanese, Korean or Chinese through ISO 2022 escape sequences that switch sets within the
// value, GB18030, GBK or UTF-8. The bytes are converted by the C library's converter (iconv),
// which loads its tables from files: so the decoding runs in the workstation, never in the
// confined reader program, which hands the bytes over as it read them.
//
// A byte the declared set does not define, an escape sequence that is not known, a control
// character that has no place in a name, or a set that is not known at all gives U+FFFD (the
// replacement character) in its place, so a name that cannot be read shows marks where it
// fails rather than other letters.

#include "TarvexExport.h"

#include <QString>

#include <string>

namespace itk {
class MetaDataDictionary;
}

namespace dicomtext {

// The defined term DICOM uses for UTF-8: what an export declares for a text that is not ASCII.
inline constexpr const char* kUtf8Term = "ISO_IR 192";

// `bytes` decoded by `specificCharacterSet`, the element's value as stored (its terms separated
// by backslashes, blanks around them ignored; empty or absent means the default repertoire,
// ASCII). With `personName`, each component group of a Person Name (separated by '=') starts
// again from the first term's sets, as the escape sequences of each group are written.
TARVEX_EXPORT QString decode(const std::string& bytes, const std::string& specificCharacterSet, bool personName);

// The name of a volume read from a DICOM series, from the name the reader gave it (Patient's
// Name's bytes, with a "_<n>" of a split series behind them, or, when the series has no
// Patient's Name, the folder's own name in the file system's UTF-8) and the tags of the series:
// Patient's Name decoded by the series' Specific Character Set when the tags hold one that is
// not empty, without the blanks that pad it at its end; the folder's name as it is otherwise.
TARVEX_EXPORT QString seriesVolumeName(const std::string& name, const itk::MetaDataDictionary& tags);

// True when `text` is plain ASCII, which DICOM's default repertoire writes without declaring a
// character set.
TARVEX_EXPORT bool isAscii(const QString& text);

} // namespace dicomtext
