#pragma once

// DICOM folders written by pydicom for the import and export tests.

#include "LoaderTestSupport.h"

#include <QJsonArray>
#include <QJsonObject>

namespace dicomtest {

// Writes the series described by `layout` into `folder`. Each series object takes: prefix (file
// names prefixN.dcm), rows, cols, slices, base (voxel (i, j, k) = base + i + 7 j + 50 k, i the
// column), optional name (Patient's Name; absent means no such element), charset (Specific
// Character Set, a term or a list of terms, by which pydicom encodes the name), modality, row and col
// (Image Orientation direction cosines), spacing [x, y, z], origin, dates (Series Date per
// slice, cycled), series_uid (to share one UID), unsigned (16-bit unsigned voxels),
// corrupt_slice (index of a slice whose pixel data is cut in half), no_preamble (files without
// the 128-byte preamble and "DICM": "meta" keeps the file meta header, "explicit" and
// "implicit" write the data set alone in that VR encoding), declared_size ([rows, cols] written
// over the true size, the pixel data left as it is), compressed_stub (the pixel data replaced by
// one fragment of 64 bytes, in RLE, or in the transfer syntax it names when it is a UID),
// no_instance_slice (index of a slice without Instance Number), raw_tags ([[slice, keyword,
// text], ...]: the element written with that text as it stands, valid or not, in the VR of its
// keyword; slice -1 for every slice), numbers ([[slice, keyword, number], ...]: a number
// element set to that number; slice -1 for every slice), stray_before ([[slice, keyword],
// ...]: an element of a tag far past its neighbours, (8010,0010), put right before the element
// of that keyword, out of order), positions (each slice's offset along the normal in mm, in
// place of its index times the z spacing), bits (32: 32-bit voxels, signed unless unsigned),
// multiply (each voxel's value times this number), sop_class (in place of CT Image),
// no_pixels_slice (index of a slice written without its Pixel Data), big_endian (the files in
// explicit VR big endian; pydicom reading one back is checked to give the voxels' values).
inline const char* kMakeSeries = R"PY(
import sys, json, os, struct, numpy as np, pydicom
from pydicom.dataset import FileDataset, FileMetaDataset
from pydicom.encaps import encapsulate
from pydicom.uid import ExplicitVRBigEndian, ExplicitVRLittleEndian, RLELossless, generate_uid
CT = '1.2.840.10008.5.1.4.1.1.2'
layout = json.load(open(sys.argv[1]))
folder = sys.argv[2]
shared = {}
for s in layout:
    key = s.get('series_uid')
    if key and key not in shared:
        shared[key] = generate_uid()
    series_uid = shared[key] if key else generate_uid()
    if key:  # slices of one series share their study and frame of reference too
        study_uid = shared.setdefault(key + ':study', generate_uid())
        frame_uid = shared.setdefault(key + ':frame', generate_uid())
    else:
        study_uid, frame_uid = generate_uid(), generate_uid()
    rows, cols, n = s['rows'], s['cols'], s['slices']
    row = np.array(s.get('row', [1, 0, 0]), float)
    col = np.array(s.get('col', [0, 1, 0]), float)
    normal = np.cross(row, col)
    sx, sy, sz = s.get('spacing', [1.0, 1.0, 1.0])
    origin = np.array(s.get('origin', [0, 0, 0]), float)
    unsigned = s.get('unsigned', False)
    for k in range(n):
        meta = FileMetaDataset()
        sop = generate_uid()
        meta.MediaStorageSOPClassUID = s.get('sop_class', CT)
        meta.MediaStorageSOPInstanceUID = sop
        meta.TransferSyntaxUID = ExplicitVRLittleEndian
        ds = FileDataset(None, {}, file_meta=meta, preamble=b'\0' * 128)
        ds.is_little_endian = True
        ds.is_implicit_VR = False
        ds.SOPClassUID = meta.MediaStorageSOPClassUID
        ds.SOPInstanceUID = sop
        ds.StudyInstanceUID = study_uid
        ds.SeriesInstanceUID = series_uid
        ds.FrameOfReferenceUID = frame_uid
        if 'charset' in s:
            ds.SpecificCharacterSet = s['charset']
        if 'name' in s:
            ds.PatientName = s['name']
        if 'modality' in s:
            ds.Modality = s['modality']
        if 'dates' in s:
            ds.SeriesDate = s['dates'][k % len(s['dates'])]
        ds.InstanceNumber = k + 1
        offset = s['positions'][k] if 'positions' in s else sz * k
        ds.ImagePositionPatient = ['%.6f' % v for v in origin + normal * offset]
        ds.ImageOrientationPatient = ['%.6f' % v for v in list(row) + list(col)]
        ds.PixelSpacing = [sy, sx]
        ds.SliceThickness = sz
        ds.Rows, ds.Columns = rows, cols
        ds.SamplesPerPixel = 1
        ds.PhotometricInterpretation = 'MONOCHROME2'
        bits = s.get('bits', 16)
        ds.BitsAllocated, ds.BitsStored, ds.HighBit = bits, bits, bits - 1
        ds.PixelRepresentation = 0 if unsigned else 1
        j, i = np.mgrid[0:rows, 0:cols]
        v = (s['base'] + i + 7 * j + 50 * k) * s.get('multiply', 1)
        kind = {16: (np.uint16, np.int16), 32: (np.uint32, np.int32)}[bits]
        stored = v.astype(kind[0] if unsigned else kind[1])
        big = s.get('big_endian', False)
        if big:
            meta.TransferSyntaxUID = ExplicitVRBigEndian
            ds.is_little_endian = False
            stored = stored.astype(stored.dtype.newbyteorder('>'))
        ds.PixelData = stored.tobytes()
        if s.get('no_instance_slice') == k:
            del ds.InstanceNumber
        if s.get('no_pixels_slice') == k:
            del ds.PixelData
        for k2, keyword, text in s.get('raw_tags', []):
            if k2 in (k, -1):
                tag = pydicom.tag.Tag(keyword)
                raw = text.encode('latin-1')
                raw += b' ' * (len(raw) % 2)
                vr = pydicom.datadict.dictionary_VR(tag)
                ds[tag] = pydicom.dataelem.RawDataElement(tag, vr, len(raw), raw, 0, False, True)
        for k2, keyword, number in s.get('numbers', []):
            if k2 in (k, -1):
                setattr(ds, keyword, number)
        if 'declared_size' in s:
            ds.Rows, ds.Columns = s['declared_size']
        if s.get('compressed_stub'):
            stub = s['compressed_stub']
            meta.TransferSyntaxUID = stub if isinstance(stub, str) else RLELossless
            ds.PixelData = encapsulate([b'\0' * 64])
            ds['PixelData'].VR = 'OB'
            ds['PixelData'].is_undefined_length = True
        path = os.path.join(folder, '%s%03d.dcm' % (s['prefix'], k))
        bare = s.get('no_preamble')
        if bare:
            ds.preamble = None
            if bare == 'implicit':
                ds.is_implicit_VR = True
            if bare != 'meta':
                ds.file_meta = FileMetaDataset()
            ds.save_as(path, write_like_original=True)
        else:
            ds.save_as(path, write_like_original=False)
        if big:
            assert (pydicom.dcmread(path).pixel_array == v).all()
        for k2, keyword in s.get('stray_before', []):
            if k2 in (k, -1):
                tag = pydicom.tag.Tag(keyword)
                head = struct.pack('<HH', tag.group, tag.elem) + pydicom.datadict.dictionary_VR(tag).encode()
                data = open(path, 'rb').read()
                at = data.index(head)
                data = data[:at] + struct.pack('<HH', 0x8010, 0x0010) + b'LO\x02\x00x ' + data[at:]
                open(path, 'wb').write(data)
        if s.get('corrupt_slice') == k:
            size = os.path.getsize(path)
            with open(path, 'r+b') as f:
                f.truncate(size - rows * cols)
)PY";

inline void makeSeries(const QString& folder, const QJsonArray& layout)
{
    const QString layoutFile = folder + QStringLiteral(".json");
    loadertest::writeText(layoutFile, QJsonDocument(layout).toJson().toStdString());
    loadertest::runPython(kMakeSeries, {layoutFile, folder});
}

// The layout of one series for makeSeries: 4 slices of 6 rows and 5 columns with the given
// prefix and base, and whatever `extra` adds or replaces.
inline QJsonObject series(const char* prefix, int base, const QJsonObject& extra = {})
{
    QJsonObject s {{"prefix", prefix}, {"rows", 6}, {"cols", 5}, {"slices", 4}, {"base", base}};
    for (auto it = extra.begin(); it != extra.end(); ++it)
        s[it.key()] = it.value();
    return s;
}

// Value of voxel (i, j, k) of a series with the given base.
inline int seriesValue(int base, int i, int j, int k) { return base + i + 7 * j + 50 * k; }

} // namespace dicomtest
