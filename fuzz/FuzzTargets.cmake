# Every reader of outside bytes, one line each:
#   tarvex_fuzz_target(<name> <reader> RUNS <count> [DICT <dictionary in dict/>] <file> [<file>...])
# <reader> is one of the readers known to ReaderHarness.cpp (controlDatagram, readerAnswer and
# segmentationArguments take the bytes themselves and write no file); the fuzz input is written to
# the files (split at the separator line of ReaderHarness.h when there are several) in a fresh
# folder, and the reader is given the first file (or the folder, for dicomFolder). RUNS is the
# number of inputs CI runs from its fixed seed (scripts/fuzz.sh --ci): about 8 s on two cores.
tarvex_fuzz_target(tm         model       RUNS 25000             mesh.tm)
tarvex_fuzz_target(path       model       RUNS 25000             line.path)
tarvex_fuzz_target(txt        model       RUNS 10000             cloud.txt)
tarvex_fuzz_target(rgb        model       RUNS 15000             cloud.rgb)
tarvex_fuzz_target(hdr        model       RUNS 24000             raw.hdr raw.buchar)
tarvex_fuzz_target(nii        model       RUNS 12000 DICT nifti  volume.nii)
tarvex_fuzz_target(niigz      model       RUNS 4000  DICT nifti  volume.nii.gz)
tarvex_fuzz_target(mhd        model       RUNS 12000 DICT metaimage volume.mhd volume.raw)
tarvex_fuzz_target(stl        model       RUNS 13500 DICT stl    mesh.stl)
tarvex_fuzz_target(vtk        model       RUNS 12000 DICT vtk    mesh.vtk)
tarvex_fuzz_target(png        model       RUNS 26000             picture.png)
tarvex_fuzz_target(jpg        model       RUNS 16500             picture.jpg)
tarvex_fuzz_target(tif        model       RUNS 5000              picture.tif)
tarvex_fuzz_target(ico        iconSize    RUNS 20000             picture.ico)
tarvex_fuzz_target(dicom      dicomFolder RUNS 500   DICT dicom  slice0.dcm slice1.dcm slice2.dcm)
tarvex_fuzz_target(urdf       model       RUNS 1000  DICT urdf   robot.urdf link.stl)
tarvex_fuzz_target(robotjson  robotJson   RUNS 2000  DICT json   robot.json)
tarvex_fuzz_target(matrix     matrixFile  RUNS 3000              pose.txt)
tarvex_fuzz_target(labels     labelFile   RUNS 2000  DICT nifti  labels.nii)
tarvex_fuzz_target(labelsgz   labelFile   RUNS 500   DICT nifti  labels.nii.gz)
tarvex_fuzz_target(shader     shaderCopy  RUNS 2000              shader_encode.glsl)
tarvex_fuzz_target(trackerscript trackerScript RUNS 20000 tracker.json)
tarvex_fuzz_target(tcp        toolCentrePoint RUNS 20000         tcp.txt)
tarvex_fuzz_target(readeranswer readerAnswer RUNS 20000 DICT readeranswer answer.bin)
tarvex_fuzz_target(udp        controlDatagram RUNS 300000 DICT udp message.udp)
tarvex_fuzz_target(segargs    segmentationArguments RUNS 100000 folder.txt)
