#!/usr/bin/python3
"""Writes small valid files of every fuzzed format as seed corpora: <out>/<target>/<seed>.

Files that a target reads together (a header and its voxel file, the slices of a DICOM
series) are joined with the separator line of ReaderHarness.h, as the harness splits them."""
import io, os, struct, sys, tempfile
import numpy as np

SEP = b"\n--tarvex-next-file--\n"
out = sys.argv[1]


def put(target, name, data):
    d = os.path.join(out, target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


# ---- the system's text formats ----
put("txt", "cloud", b"0 0 0\n1 0 0\n0 1 0.5\n-2.5e-1 3 +4\n")
put("rgb", "cloud", b"0 0 0 255 0 0\n1 0 0 0 255 0\n0 1 0 0 0 255\n")
put("path", "line", b"0 0 0\n1 0 0\n1 1 0\n1 1 1\n")
put("tm", "tetra", b"4\n0 0 0 0 0 1 1 0 0\n1 0 0 0 0 1 0 1 0\n0 1 0 0 0 1 0 0 1\n0 0 1 1 0 0 1 1 1\n"
    b"0 1 2\n0 1 3\n0 2 3\n1 2 3\n")
put("hdr", "raw", b"4 3 2 0" + SEP + bytes(range(24)))
put("hdr", "raw_skip", b"2 2 2 5" + SEP + b"HEAD!" + bytes(range(8)))

# ---- the tracker plug-in's files ----
put("trackerscript", "demo", open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "plugins",
                                               "lumetra", "trackersim", "demo", "tracker-demo.json"), "rb").read())
put("trackerscript", "all_keys", b'{"apiRevision": "G.004", "firmwareVersion": "2", '
    b'"results": {"connect": [0, 3], "portHandleEnable": [-6]}, "tools": {"p": {"toolId": "P", '
    b'"serialNumber": "1", "selfDetected": true, "poses": [{"t": [1, 2, 3], "q": [0, 0, 0, 2], '
    b'"status": 256, "fresh": false, "inReply": false}, {}]}}}')
put("tcp", "three", b"1 2 3\n")
put("tcp", "signs", b"+1.5e1\t-2\n0.25 trailing text\n")

# ---- NIfTI ----
import nibabel as nib
vol = (np.arange(4 * 3 * 2).reshape(4, 3, 2) * 3 - 20)
aff = np.diag([1.5, -2.0, 2.5, 1.0]); aff[:3, 3] = [10, -5, 3]
for name, arr, affine in [
        ("int16", vol.astype(np.int16), aff),
        ("uint8", vol.clip(0, 255).astype(np.uint8), np.eye(4)),
        ("float32", vol.astype(np.float32) / 3, aff),
        ("uint16", (vol + 100).astype(np.uint16), aff),
        ("4d", np.stack([vol, -vol], axis=-1).astype(np.int16), aff)]:
    img = nib.Nifti1Image(arr, affine)
    img.header.set_qform(affine, 1)
    data = img.to_bytes()
    put("nii", name, data)
    put("niigz", name, data)
big = nib.Nifti1Image(vol.astype(np.dtype(">i2")), aff)
put("nii", "bigendian", big.to_bytes())
scaled = nib.Nifti1Image(vol.astype(np.int16), aff)
scaled.header.set_slope_inter(2.0, -1.0)
put("nii", "scaled", scaled.to_bytes())
put("niigz", "gzip", __import__("gzip").compress(nib.Nifti1Image(vol.astype(np.int16), aff).to_bytes()))

# ---- MetaImage ----
raw = vol.astype(np.int16).tobytes(order="F")
hdr = (b"ObjectType = Image\nNDims = 3\nBinaryData = True\nBinaryDataByteOrderMSB = False\n"
       b"TransformMatrix = 1 0 0 0 -1 0 0 0 1\nOffset = 1 2 3\nElementSpacing = 1 1 2\n"
       b"DimSize = 4 3 2\nElementType = MET_SHORT\n")
put("mhd", "separate", hdr + b"ElementDataFile = volume.raw" + SEP + raw)
put("mhd", "local", hdr + b"ElementDataFile = LOCAL\n" + raw)
put("mhd", "uchar", hdr.replace(b"MET_SHORT", b"MET_UCHAR") + b"ElementDataFile = volume.raw" + SEP
    + bytes(range(24)))

# ---- STL and legacy VTK ----
tris = [((0, 0, 1), (0, 0, 0), (1, 0, 0), (0, 1, 0)), ((0, 0, 1), (1, 0, 0), (1, 1, 0), (0, 1, 0))]
ascii_stl = "solid s\n"
for n, a, b, c in tris:
    ascii_stl += "facet normal %g %g %g\n outer loop\n" % n
    for p in (a, b, c):
        ascii_stl += "  vertex %g %g %g\n" % p
    ascii_stl += " endloop\nendfacet\n"
ascii_stl += "endsolid s\n"
put("stl", "ascii", ascii_stl.encode())
binary = b"binary stl".ljust(80, b" ") + struct.pack("<I", len(tris))
for t in tris:
    binary += struct.pack("<12f", *[x for p in t for x in p]) + b"\0\0"
put("stl", "binary", binary)
put("vtk", "ascii", b"# vtk DataFile Version 3.0\nsquare\nASCII\nDATASET POLYDATA\nPOINTS 4 float\n"
    b"0 0 0 1 0 0 1 1 0 0 1 0\nPOLYGONS 2 8\n3 0 1 2\n3 0 2 3\n"
    b"POINT_DATA 4\nNORMALS n float\n0 0 1 0 0 1 0 0 1 0 0 1\n"
    b"SCALARS c unsigned_char 3\nLOOKUP_TABLE default\n255 0 0 0 255 0 0 0 255 9 9 9\n")
put("vtk", "strips", b"# vtk DataFile Version 3.0\nstrip\nASCII\nDATASET POLYDATA\nPOINTS 4 float\n"
    b"0 0 0 1 0 0 0 1 0 1 1 0\nTRIANGLE_STRIPS 1 5\n4 0 1 2 3\n")

# ---- pictures and the binary forms, written by VTK ----
import vtk
from vtk.util import numpy_support


def picture(components):
    img = vtk.vtkImageData()
    img.SetDimensions(8, 6, 1)
    pix = (np.arange(8 * 6 * components) * 5 % 256).astype(np.uint8).reshape(-1, components)
    arr = numpy_support.numpy_to_vtk(pix, deep=True, array_type=vtk.VTK_UNSIGNED_CHAR)
    img.GetPointData().SetScalars(arr)
    return img


with tempfile.TemporaryDirectory() as tmp:
    for target, writer in [("png", vtk.vtkPNGWriter), ("jpg", vtk.vtkJPEGWriter), ("tif", vtk.vtkTIFFWriter)]:
        for comps in (1, 3):
            path = os.path.join(tmp, "p.%s" % target)
            w = writer()
            w.SetInputData(picture(comps))
            w.SetFileName(path)
            w.Write()
            put(target, "c%d" % comps, open(path, "rb").read())
            if target == "jpg":
                put("jpegrows", "c%d" % comps, open(path, "rb").read())
    # TIFF layouts the writer above does not make: compressed, tiled, planar, palette.
    import tifffile
    from PIL import Image
    grey = (np.arange(8 * 6) * 5 % 256).astype(np.uint8).reshape(6, 8)
    rgb = np.stack([grey, 255 - grey, grey // 2], -1)
    for name, kwargs in [("lzw", {"compression": "tiff_lzw"}), ("packbits", {"compression": "packbits"})]:
        path = os.path.join(tmp, "p.tif")
        Image.fromarray(rgb).save(path, **kwargs)
        put("tif", name, open(path, "rb").read())
    # JPEG layouts the writer above does not make, for the program's own rows: colour halved
    # both ways, progressive, colour halved across only.
    for name, kwargs in [("halved", {"quality": 90}), ("progressive", {"progressive": True}),
                         ("h422", {"subsampling": 1})]:
        path = os.path.join(tmp, "p.jpg")
        Image.fromarray(rgb).save(path, **kwargs)
        put("jpegrows", name, open(path, "rb").read())
    # Icons: PNG pictures of two sizes in one file (as PIL writes them), and a 2 x 2 32-bit
    # bitmap with its mask.
    path = os.path.join(tmp, "p.ico")
    Image.fromarray(rgb).save(path, sizes=[(8, 6), (4, 3)])
    put("ico", "two_sizes", open(path, "rb").read())
    bitmap = struct.pack("<IiiHHIIiiII", 40, 2, 4, 1, 32, 0, 0, 0, 0, 0, 0) + bytes(range(16)) + bytes(8)
    put("ico", "bitmap", struct.pack("<HHH", 0, 1, 1) + struct.pack("<BBBBHHII", 2, 2, 0, 0, 1, 32, len(bitmap), 22)
        + bitmap)
    path = os.path.join(tmp, "p.tif")
    Image.fromarray(grey % 4).convert("P").save(path)
    put("tif", "palette", open(path, "rb").read())
    tifffile.imwrite(path, np.tile(rgb, (3, 2, 1)), photometric="rgb", tile=(16, 16))
    put("tif", "tiled", open(path, "rb").read())
    tifffile.imwrite(path, np.moveaxis(rgb, -1, 0), photometric="rgb", planarconfig="separate")
    put("tif", "planar", open(path, "rb").read())
    tifffile.imwrite(path, grey.astype(np.uint16) * 300)
    put("tif", "grey16", open(path, "rb").read())
    src = vtk.vtkSphereSource()
    src.SetThetaResolution(5)
    src.SetPhiResolution(4)
    src.Update()
    path = os.path.join(tmp, "s.vtk")
    w = vtk.vtkPolyDataWriter()
    w.SetInputData(src.GetOutput())
    w.SetFileName(path)
    w.SetFileTypeToBinary()
    w.Write()
    put("vtk", "binary_sphere", open(path, "rb").read())

# ---- DICOM ----
import pydicom
from pydicom.dataset import FileDataset, FileMetaDataset
from pydicom.uid import ExplicitVRLittleEndian, ImplicitVRLittleEndian

CT = "1.2.840.10008.5.1.4.1.1.2"


def slice_bytes(k, n_rows=4, n_cols=5, syntax=ExplicitVRLittleEndian, unsigned=False,
                row=(1, 0, 0), col=(0, 1, 0), series="1.2.3.4.5", bare=None, charset=None, name="Fuzz^Seed"):
    meta = FileMetaDataset()
    meta.MediaStorageSOPClassUID = CT
    meta.MediaStorageSOPInstanceUID = "1.2.3.4.6.%d" % k
    meta.TransferSyntaxUID = syntax
    ds = FileDataset(None, {}, file_meta=meta, preamble=b"\0" * 128)
    ds.is_little_endian = True
    ds.is_implicit_VR = syntax == ImplicitVRLittleEndian
    ds.SOPClassUID = CT
    ds.SOPInstanceUID = meta.MediaStorageSOPInstanceUID
    ds.StudyInstanceUID = "1.2.3.4"
    ds.SeriesInstanceUID = series
    ds.FrameOfReferenceUID = "1.2.3.4.7"
    if charset:
        ds.SpecificCharacterSet = charset
    ds.PatientName = name
    ds.Modality = "CT"
    ds.SeriesDate = "20240101"
    ds.InstanceNumber = k + 1
    normal = np.cross(row, col)
    ds.ImagePositionPatient = ["%.3f" % v for v in np.array([1.0, 2.0, 3.0]) + 2.5 * k * normal]
    ds.ImageOrientationPatient = ["%.3f" % v for v in list(row) + list(col)]
    ds.PixelSpacing = [0.5, 0.75]
    ds.SliceThickness = 2.5
    ds.Rows, ds.Columns = n_rows, n_cols
    ds.SamplesPerPixel = 1
    ds.PhotometricInterpretation = "MONOCHROME2"
    ds.BitsAllocated, ds.BitsStored, ds.HighBit = 16, 16, 15
    ds.PixelRepresentation = 0 if unsigned else 1
    ds.RescaleSlope, ds.RescaleIntercept = 1, -1024
    v = (np.arange(n_rows * n_cols) * 11 + 100 * k).astype(np.uint16 if unsigned else np.int16)
    ds.PixelData = v.tobytes()
    buf = io.BytesIO()
    if bare:
        # Without the preamble and "DICM"; "meta" keeps the file meta header.
        ds.preamble = None
        if bare != "meta":
            ds.file_meta = FileMetaDataset()
        ds.save_as(buf, write_like_original=True)
    else:
        ds.save_as(buf, write_like_original=False)
    return buf.getvalue()


put("dicom", "one", slice_bytes(0))
put("dicom", "three", SEP.join(slice_bytes(k) for k in range(3)))
put("dicom", "implicit", SEP.join(slice_bytes(k, syntax=ImplicitVRLittleEndian, unsigned=True) for k in range(2)))
put("dicom", "bare_meta", SEP.join(slice_bytes(k, bare="meta") for k in range(2)))
put("dicom", "bare_implicit", SEP.join(slice_bytes(k, syntax=ImplicitVRLittleEndian, bare="data") for k in range(2)))
put("dicom", "planes", SEP.join([slice_bytes(0), slice_bytes(1, row=(0, 1, 0), col=(0, 0, -1)),
                                 slice_bytes(2, row=(1, 0, 0), col=(0, 0, -1))]))
put("dicom", "japanese_name", SEP.join(slice_bytes(k, charset=["ISO 2022 IR 13", "ISO 2022 IR 87"],
                                                   name="ﾔﾏﾀﾞ^ﾀﾛｳ=山田^太郎=やまだ^たろう") for k in range(2)))

# ---- DICOM text: the Specific Character Set's value, a line break, the value's bytes ----
for name, data in [
        ("latin1", b"ISO_IR 100\nBuc^J\xe9r\xf4me"),
        ("japanese", b"ISO 2022 IR 13\\ISO 2022 IR 87\n\xd4\xcf\xc0\xde^\xc0\xdb\xb3=\x1b$B;3ED\x1b(J^"
                     b"\x1b$BB@O:\x1b(J=\x1b$B$d$^$@\x1b(J^\x1b$B$?$m$&\x1b(J"),
        ("jisx0212", b"\\ISO 2022 IR 159\n\x1b$(D0!\x1b(B"),
        ("korean", b"\\ISO 2022 IR 149\nHong^Gildong=\x1b$)C\xfb\xf3^\x1b$)C\xd1\xce\xd4\xd7"),
        ("chinese", b"ISO 2022 IR 6\\ISO 2022 IR 58\nZhang=\x1b$)A\xd5\xc5^\x1b$)A\xd0\xa1\xb6\xab"),
        ("gb18030", b"GB18030\nWang=\xcd\xf5\x81\x30\x89\x38"),
        ("utf8", "ISO_IR 192\nWang^XiaoDong=王^小東".encode()),
        ("none", b"\nDoe^Jane ")]:
    put("dicomtext", name, data)

# ---- slice files of a DICOM export, as the workstation checks them (4 x 5 pixels) ----
whole = slice_bytes(0)
put("exportedslice", "whole", whole)
put("exportedslice", "trailing", whole + b"xx")
put("exportedslice", "empty", b"")

# ---- DICOM files as the workstation walks them to their pixel data ----
def encapsulated_bytes(syntax, fragments, frames=1, nested=False, bare=None):
    from pydicom.encaps import encapsulate
    from pydicom.sequence import Sequence
    from pydicom.dataset import Dataset
    ds = pydicom.dcmread(io.BytesIO(slice_bytes(0)))
    ds.file_meta.TransferSyntaxUID = syntax
    ds.NumberOfFrames = frames
    if nested:
        item = Dataset()
        item.ReferencedSOPInstanceUID = "1.2.3"
        item.is_undefined_length_sequence_item = True
        ds.ReferencedImageSequence = Sequence([item])
        ds["ReferencedImageSequence"].is_undefined_length = True
    ds.PixelData = encapsulate(fragments, has_bot=True)
    ds["PixelData"].VR = "OB"
    ds["PixelData"].is_undefined_length = True
    buf = io.BytesIO()
    if bare:
        # Without the preamble and "DICM"; "meta" keeps the file meta header.
        ds.preamble = None
        if bare != "meta":
            ds.file_meta = FileMetaDataset()
        ds.save_as(buf, write_like_original=True)
    else:
        ds.save_as(buf, write_like_original=False)
    return buf.getvalue()


put("pixelwalk", "native", slice_bytes(0))
put("pixelwalk", "bare_explicit", slice_bytes(0, bare="data"))
put("pixelwalk", "bare_implicit", slice_bytes(0, syntax=ImplicitVRLittleEndian, bare="data"))
put("pixelwalk", "bare_fragments", encapsulated_bytes("1.2.840.10008.1.2.5", [b"\0" * 64], frames=2, bare="data"))
put("pixelwalk", "bare_meta_rle", encapsulated_bytes("1.2.840.10008.1.2.5", [b"\0" * 64], bare="meta"))
put("pixelwalk", "jpegls_frames", encapsulated_bytes("1.2.840.10008.1.2.4.80", [b"\xff\xd8" * 8, b"\0" * 6], frames=2))
put("pixelwalk", "j2k_nested", encapsulated_bytes("1.2.840.10008.1.2.4.90", [b"\0" * 30], nested=True))
put("pixelwalk", "rle", encapsulated_bytes("1.2.840.10008.1.2.5", [b"\0" * 64]))

# ---- robot-control datagrams ----
for name, data in [("query", b"robot;x"), ("set6", b"robot;0.1;0.2;0.3;0.4;0.5;0.6;x"),
                   ("set2_tool", b"tool;3;4;x"), ("record", b"robot;0.1;0.2;0.3;0.4;0.5;0.6;"),
                   ("bad_number", b"robot;0.1;nan;0.3;0.4;0.5;0.6;x"), ("empty", b";")]:
    put("udp", name, data)

# ---- robots: URDF (with a mesh of its links) and the robot JSON model ----
link_stl = ascii_stl.encode()
urdf_arm = b'''<?xml version="1.0"?>
<robot name="arm">
  <link name="base"><visual><origin xyz="0 0 0" rpy="0 0 0"/><geometry><mesh filename="link.stl"/></geometry></visual>
    <inertial><origin xyz="0 0 0.1" rpy="0 0 0"/><mass value="2"/>
      <inertia ixx="0.1" ixy="0" ixz="0" iyy="0.1" iyz="0" izz="0.1"/></inertial></link>
  <link name="upper"><visual><geometry><mesh filename="package://arm/link.stl"/></geometry></visual></link>
  <link name="lower"/>
  <link name="tip"/>
  <joint name="shoulder" type="revolute"><parent link="base"/><child link="upper"/>
    <origin xyz="0 0 0.2" rpy="0 1.5708 0"/><axis xyz="0 1 0"/><limit lower="-1" upper="1"/>
    <dynamics damping="0.5" stiffness="2"/></joint>
  <joint name="slide" type="prismatic"><parent link="upper"/><child link="lower"/>
    <origin xyz="0.1 0 0"/><axis xyz="1 0 0"/><limit lower="0" upper="0.3"/></joint>
  <joint name="wrist" type="continuous"><parent link="lower"/><child link="tip"/><axis xyz="0 0 1"/></joint>
  <joint name="flange" type="fixed"><parent link="tip"/><child link="tool0"/></joint>
  <link name="tool0"/>
</robot>
'''
put("urdf", "arm", urdf_arm + SEP + link_stl)
put("urdf", "one_link", b'<robot name="r"><link name="only"/></robot>')
put("urdf", "no_mesh", b'<robot name="r"><link name="a"><visual><geometry><box size="1 1 1"/></geometry></visual></link>'
    b'<link name="b"/><joint name="j" type="revolute"><parent link="a"/><child link="b"/></joint></robot>')

import json
robot_json = {"dof": 2, "mass": [1.0, 0.5],
              "inertia": [[0.1, 0.1, 0.1, 0, 0, 0], [0.05, 0.05, 0.05, 0, 0, 0]],
              "M": [[0, 0, 0, 0, 0, 0.2], [0, 1.5708, 0, 0.3, 0, 0]],
              "A": [[0, 0, 1, 0, 0, 0], [0, 1, 0, -0.2, 0, 0]],
              "com": [[0, 0, 0.1], [0.15, 0, 0]],
              "ME": [[1, 0, 0, 0.1], [0, 1, 0, 0], [0, 0, 1, 0], [0, 0, 0, 1]],
              "TCP": [[1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 1, 0.05], [0, 0, 0, 1]],
              "gravity": [0, 0, -9.81]}
put("robotjson", "two_joints", json.dumps(robot_json).encode())
put("robotjson", "short_arrays", b'{"dof": 3, "mass": [1], "M": [[0, 0, 1]], "gravity": [0]}')
put("robotjson", "no_joints", b'{"dof": 0}')

# ---- the Data Manager: "Load Matrix" files and label files ----
put("matrix", "identity", b"1 0 0 0\n0 1 0 0\n0 0 1 0\n0 0 0 1")
put("matrix", "rotated", b" 0 -1 0 10.5\n 1  0 0 -2\n 0  0 1 3e2\n 0  0 0 1\n")
put("matrix", "pose", b"10 20 30 0 0 0.7071 0.7071\n")
put("matrix", "pose_extra", b"1 2 3 0.1 0.2 0.3 0.9 8 9\n")
put("matrix", "comma", b"1, 0, 0, 0\n")
labels = (np.arange(6 * 5 * 4).reshape(6, 5, 4) % 4)
for name, arr in [("int16", labels.astype(np.int16)), ("uint8", labels.astype(np.uint8)),
                  ("float32", labels.astype(np.float32)), ("int32", labels.astype(np.int32) * 1000)]:
    img = nib.Nifti1Image(arr, aff)
    put("labels", name, img.to_bytes())
    put("labelsgz", name, img.to_bytes())
put("labels", "4d", nib.Nifti1Image(np.stack([labels, labels], -1).astype(np.int16), aff).to_bytes())

# ---- enciphered shader copies: Base64 of whole 16-byte blocks (any key gives some text) ----
import base64
rng = np.random.default_rng(7)
put("shader", "two_blocks", base64.b64encode(rng.integers(0, 256, 32, dtype=np.uint8).tobytes()) + b"\n")
put("shader", "one_block", base64.b64encode(bytes(16)))
put("shader", "partial_block", base64.b64encode(b"abc"))
put("shader", "not_base64", b"void main() {}\n")

# ---- folders handed to the outside segmentation program ----
for name, data in [("plain", b"/media/usb/scan 1"), ("shell", b"a;touch M $(touch M) `touch M` | & *"),
                   ("utf8", "/data/Größe 日本".encode()), ("dash", b"-x"), ("newline", b"a\nb\"c'd"),
                   ("empty", b"")]:
    put("segargs", name, data)

# ---- the reader program's answers: frames, then the bytes of the shared memory sent with the
# first one (the workstation's side of the channel) ----
def frame(kind, payload, carries=False):
    return struct.pack("<II", kind | (0x80000000 if carries else 0), len(payload)) + payload


def pstr(s):
    s = s.encode() if isinstance(s, str) else s
    return struct.pack("<I", len(s)) + s


def volume_header(size, tags):
    out = pstr("1.2.3.4") + struct.pack("<I", 0) + pstr("Doe^Jane") + pstr("CT")
    out += struct.pack("<3Q", *size)
    out += struct.pack("<3d", 10, -20, 30) + struct.pack("<3d", 0.5, 0.5, 2) + struct.pack("<9d", 1, 0, 0, 0, 1, 0, 0, 0, 1)
    # What a voxel stands for: an RT Dose's, scaled on import.
    out += struct.pack("<dB", 1e-6 / 0.02613, 1) + pstr("GY") + pstr("PHYSICAL") + pstr("PLAN")
    out += struct.pack("<I", len(tags)) + b"".join(pstr(k) + pstr(v) for k, v in tags)
    return out


touching = frame(4, struct.pack("<I", 1) + pstr("/tmp/a.dcm") + pstr(""))
in_hand = frame(4, struct.pack("<I", 2) + pstr("/tmp/a.dcm") + pstr("/tmp/b.dcm") + pstr("1.2.3.4"))
voxels = np.arange(3 * 2 * 2, dtype=np.int16).tobytes()
done = frame(7, b"\x01" + struct.pack("<I", 1) + pstr("") + struct.pack("<I", 0))
put("readeranswer", "volume", touching + frame(8, struct.pack("<QQ", 0, 4096)) + in_hand + frame(3, struct.pack("<I", 50)) +
    frame(5, volume_header((3, 2, 2), [("0010|0010", "Doe^Jane")]), True) + done + SEP + voxels)
mesh_vertices = np.array([[0, 0, 0, 1, 1, 1, 0, 0, 1], [1, 0, 0, 1, 1, 1, 0, 0, 1], [0, 1, 0, 1, 1, 1, 0, 0, 1]],
                         dtype=np.float32).tobytes()
put("readeranswer", "mesh", frame(2, b"reading mesh") + frame(6, struct.pack("<IIBB", 3, 1, 0, 1), True) +
    done + SEP + mesh_vertices + np.array([0, 1, 2], dtype=np.uint32).tobytes())
