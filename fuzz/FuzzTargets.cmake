# Every reader of outside bytes, one line each:
#   tarvex_fuzz_target(<name> <reader> [DICT <dictionary in dict/>] <file> [<file>...])
# <reader> is one of the path readers known to ReaderHarness.cpp; the fuzz input is written to
# the files (split at the separator line of ReaderHarness.h when there are several) in a fresh
# folder, and the reader is given the first file (or the folder, for dicomFolder).
tarvex_fuzz_target(tm         model       mesh.tm)
tarvex_fuzz_target(path       model       line.path)
tarvex_fuzz_target(txt        model       cloud.txt)
tarvex_fuzz_target(rgb        model       cloud.rgb)
tarvex_fuzz_target(hdr        model       raw.hdr raw.buchar)
tarvex_fuzz_target(nii        model       DICT nifti volume.nii)
tarvex_fuzz_target(niigz      model       DICT nifti volume.nii.gz)
tarvex_fuzz_target(mhd        model       DICT metaimage volume.mhd volume.raw)
tarvex_fuzz_target(stl        model       DICT stl mesh.stl)
tarvex_fuzz_target(vtk        model       DICT vtk mesh.vtk)
tarvex_fuzz_target(png        model       picture.png)
tarvex_fuzz_target(jpg        model       picture.jpg)
tarvex_fuzz_target(tif        model       picture.tif)
tarvex_fuzz_target(dicom      dicomFolder DICT dicom slice0.dcm slice1.dcm slice2.dcm)
