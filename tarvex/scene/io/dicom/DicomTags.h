/*
 * Names the DICOM elements the reader and writer use as string keys "gggg|eeee", group then
 * element in four lowercase hexadecimal digits each, the form the image library's metadata
 * dictionary is keyed by. Reading and writing code look values up through these constants;
 * seriesVolumeName reads Patient's Name and Specific Character Set this way.
 */
#pragma once

// The DICOM tags the series reader and writer use, as the image library's "gggg|eeee" keys.
namespace dicomtag {

// Group 0002 is the file meta group, which the slice check reads in explicit VR before the data
// set.
inline constexpr const char* MediaStorageSopInstanceUid = "0002|0003";
// May hold several terms separated by backslashes; decode starts each value in the first term's
// sets.
inline constexpr const char* SpecificCharacterSet = "0008|0005";
inline constexpr const char* ImageType = "0008|0008";
inline constexpr const char* SopInstanceUid = "0008|0018";
inline constexpr const char* SeriesDate = "0008|0021";
inline constexpr const char* Modality = "0008|0060";
inline constexpr const char* ConversionType = "0008|0064";
inline constexpr const char* InstitutionName = "0008|0080";
inline constexpr const char* ReferringPhysicianName = "0008|0090";
inline constexpr const char* StudyDescription = "0008|1030";
// Decoded by seriesVolumeName through Specific Character Set, its trailing padding blanks or NULs
// dropped.
inline constexpr const char* PatientName = "0010|0010";
inline constexpr const char* SliceThickness = "0018|0050";
inline constexpr const char* SpacingBetweenSlices = "0018|0088";
inline constexpr const char* StudyInstanceUid = "0020|000d";
inline constexpr const char* SeriesInstanceUid = "0020|000e";
inline constexpr const char* StudyId = "0020|0010";
inline constexpr const char* SeriesNumber = "0020|0011";
inline constexpr const char* InstanceNumber = "0020|0013";
inline constexpr const char* ImagePositionPatient = "0020|0032";
inline constexpr const char* ImageOrientationPatient = "0020|0037";
inline constexpr const char* FrameOfReferenceUid = "0020|0052";
inline constexpr const char* ImagesInAcquisition = "0020|1002";
inline constexpr const char* SliceLocation = "0020|1041";
inline constexpr const char* SamplesPerPixel = "0028|0002";
inline constexpr const char* Rows = "0028|0010";
inline constexpr const char* Columns = "0028|0011";
inline constexpr const char* NumberOfFrames = "0028|0008";
inline constexpr const char* PixelSpacing = "0028|0030";
inline constexpr const char* BitsAllocated = "0028|0100";
inline constexpr const char* BitsStored = "0028|0101";
// 0 for unsigned pixels, 1 for two's complement; the slice check compares it only when the series
// expects one.
inline constexpr const char* PixelRepresentation = "0028|0103";

} // namespace dicomtag
