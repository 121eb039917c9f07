#!/usr/bin/python3
"""scripts/fuzz_triage.py on sanitizer logs made here: a fault is the system libraries' only when
the first frame that places it lies in one of their shared libraries; a library header's template
belongs to whoever called it; our own code, a broken reader contract and a stack that places
nothing are ours.

Usage: FuzzTriageTest.py <source root>   (the clone whose scripts/fuzz_triage.py is tested)
"""
import os
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.abspath(sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", ".."))
SCRIPT = os.path.join(ROOT, "scripts", "fuzz_triage.py")
# The clone the logs name: a folder of its own, so that no frame of the tested clone is taken for it.
CLONE = "/work/clone-under-triage"

ASAN_HEAD = ("INFO: Seed: 1\n"
             "==4242==ERROR: AddressSanitizer: heap-buffer-overflow on address 0x603000000031 at pc 0x55d1 "
             "bp 0x7ffc sp 0x7ffc\n"
             "READ of size 40 at 0x603000000031 thread T0\n")
RUNTIME = [
    f"__asan_memcpy ({CLONE}/build/fuzz/fuzz/fuzz_dicom+0x4a5b6c) (BuildId: 0123abcd)",
]
HEADER = ("itk::ImageAlgorithm::Copy<itk::Image<short, 3u>, itk::Image<short, 3u> >(itk::Image<short, 3u> const*, "
          "itk::Image<short, 3u>*, itk::ImageRegion<3u> const&, itk::ImageRegion<3u> const&) "
          "/usr/include/ITK-5.2/itkImageAlgorithm.hxx:97:7")
HEADER2 = "itk::ImageRegionConstIterator<itk::Image<short, 3u> >::Get() const /usr/include/ITK-5.2/itkImageRegionConstIterator.h:210:3"
OURS = f"readSlicesSideBySide(std::vector<std::string> const&) {CLONE}/tarvex/scene/io/dicom/DicomSeriesReader.cpp:310:9"
OURS_CALLER = f"readDicomSeriesFolder(QString const&) {CLONE}/tarvex/scene/io/dicom/DicomSeriesReader.cpp:480:5"
LIBRARY = "gdcm::RAWCodec::DecodeBytes(char const*, unsigned long, char*, unsigned long) (/lib/x86_64-linux-gnu/libgdcmMSFF.so.3.0+0x1c2b4) (BuildId: 77aa)"
LIBRARY_ITK = "itk::GDCMImageIO::Read(void*) (/usr/lib/libITKIOGDCM-5.2.so.1+0x3f2a1) (BuildId: 88bb)"
LIBC = "__GI_raise nptl/../sysdeps/unix/sysv/linux/raise.c:51:1"
ALLOC = f"operator new(unsigned long) ({CLONE}/build/fuzz/fuzz/fuzz_vtk+0x5f440d) (BuildId: c120)"
VTK_NEW = "vtkStringArray::New() (/lib/x86_64-linux-gnu/libvtkCommonCore-9.1.so.1+0x6aac0f) (BuildId: cc4a)"
STRING_COPY = ("std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> >::_M_assign("
               "std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> > const&) "
               "(/lib/x86_64-linux-gnu/libstdc++.so.6+0x13fc29) (BuildId: 289e)")
FUZZER = f"fuzzer::Fuzzer::ExecuteCallback(unsigned char const*, unsigned long) ({CLONE}/build/fuzz/fuzz/fuzz_dicom+0x5a1b)"


def stack(*frames):
    return "".join(f"    #{i} 0x{0x55d100 + i:x} in {f}\n" for i, f in enumerate(frames))


def ubsan(file, *frames):
    return f"{file}:97:7: runtime error: load of misaligned address 0x602 for type 'short'\n" + stack(*frames) + \
        "SUMMARY: UndefinedBehaviorSanitizer: undefined-behavior\n"


def leaks(*reports):
    """A LeakSanitizer report of (kind, frames...) leaks, each stack headed by the allocator."""
    text = "==4242==ERROR: LeakSanitizer: detected memory leaks\n\n"
    for kind, *frames in reports:
        text += f"{kind} leak of 128 byte(s) in 1 object(s) allocated from:\n" + stack(ALLOC, *frames) + "\n"
    return text + "SUMMARY: AddressSanitizer: 128 byte(s) leaked in 1 allocation(s).\n"


def triage(log):
    with tempfile.NamedTemporaryFile("w", suffix=".log") as f:
        f.write(log)
        f.flush()
        run = subprocess.run(["/usr/bin/python3", SCRIPT, CLONE, f.name], capture_output=True, text=True)
        return run.returncode, run.stdout.strip()


class FuzzTriage(unittest.TestCase):
    def test_each_fault_is_placed(self):
        # (what, log, owner, words the verdict must name)
        rows = [
            ("a fault in a library's shared library", ASAN_HEAD + stack(*RUNTIME, LIBRARY, LIBRARY_ITK, OURS),
             "library", ["RAWCodec::DecodeBytes"]),
            ("a fault in our code", ASAN_HEAD + stack(*RUNTIME, OURS, OURS_CALLER, FUZZER), "ours",
             ["readSlicesSideBySide"]),
            ("a library header's template our code called", ASAN_HEAD + stack(*RUNTIME, HEADER, OURS, OURS_CALLER),
             "ours", ["ImageAlgorithm::Copy", "called from readSlicesSideBySide"]),
            ("two header frames, then our code", ASAN_HEAD + stack(*RUNTIME, HEADER2, HEADER, OURS), "ours",
             ["ImageRegionConstIterator", "called from readSlicesSideBySide"]),
            ("a header template a shared library called", ASAN_HEAD + stack(*RUNTIME, HEADER, LIBRARY_ITK, OURS),
             "library", ["called from itk::GDCMImageIO::Read"]),
            ("header frames alone", ASAN_HEAD + stack(*RUNTIME, HEADER, FUZZER), "ours", ["ImageAlgorithm::Copy"]),
            ("a deadly signal in a library under the C library's frames",
             "==4242==ERROR: AddressSanitizer: SEGV on unknown address 0x000000000000\n" +
             stack(LIBC, "abort stdlib/abort.c:79:7", LIBRARY, OURS), "library", ["RAWCodec"]),
            ("a stack that places nothing", ASAN_HEAD + stack(*RUNTIME, FUZZER), "ours", ["no frame"]),
            ("undefined behaviour in our code", ubsan(f"{CLONE}/tarvex/scene/io/mesh/MeshFileIO.cpp", OURS), "ours",
             ["MeshFileIO.cpp"]),
            ("undefined behaviour in a header our code called",
             ubsan("/usr/include/ITK-5.2/itkImageAlgorithm.hxx", HEADER, OURS, OURS_CALLER), "ours",
             ["itkImageAlgorithm.hxx", "called from readSlicesSideBySide"]),
            ("undefined behaviour in a header a library called",
             ubsan("/usr/include/ITK-5.2/itkImageAlgorithm.hxx", HEADER, LIBRARY_ITK), "library",
             ["GDCMImageIO::Read"]),
            # Leaks: placed by their direct leaks only; an indirect one belongs to a direct one.
            ("a leak inside a library, its strings held by it", leaks(("Direct", VTK_NEW), ("Indirect", STRING_COPY)),
             "library", ["a leak", "vtkStringArray::New"]),
            ("a library's leak beside one of ours", leaks(("Direct", VTK_NEW), ("Direct", OURS, OURS_CALLER)), "ours",
             ["a leak", "readSlicesSideBySide"]),
            ("a leak whose stack places nothing", leaks(("Direct", STRING_COPY)), "ours", ["a leak", "no frame"]),
            ("a broken reader contract", "reader contract broken (dicom): a volume of 0 voxels\n" +
             "==4242== ERROR: libFuzzer: deadly signal\n" + stack(*RUNTIME, LIBRARY), "ours", ["contract"]),
        ]
        for what, log, owner, words in rows:
            with self.subTest(what):
                code, out = triage(log)
                self.assertTrue(out.startswith(owner + ":"), out)
                self.assertEqual(code, 0 if owner == "library" else 1, out)
                for word in words:
                    self.assertIn(word, out)


if __name__ == "__main__":
    unittest.main()
