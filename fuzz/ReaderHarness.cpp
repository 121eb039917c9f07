#include "ReaderHarness.h"

#include "ControlMessage.h"

#include "log/Log.h"
#include "scene/images/Image2DObject.h"
#include "scene/images/VolumeObject.h"
#include "scene/io/dicom/DicomSeriesReader.h"
#include "scene/io/dicom/DicomText.h"
#include "scene/io/dicom/ExportedSliceCheck.h"
#include "scene/io/picture/Image2DReader.h"
#include "scene/io/picture/JpegRows.h"
#include "scene/io/mesh/MeshFileIO.h"
#include "scene/io/reader/DicomFileGives.h"
#include "scene/io/reader/ReaderChannel.h"
#include "scene/io/reader/ReaderMessages.h"
#include "scene/io/reader/ReaderProcess.h"
#include "scene/io/reader/VolumeFileClient.h"
#include "scene/io/ModelReaders.h"
#include "scene/io/picture/PictureCheck.h"
#include "scene/io/volume/RawVolumeReader.h"
#include "scene/io/TextFormats.h"
#include "scene/io/volume/VolumeIO.h"
#include "scene/pointsets/MeshObject.h"
#include "scene/pointsets/PointCloudObject.h"
#include "scene/pointsets/PolylineObject.h"
#include "robotics/kinematics/RobotModel.h"
#include "robotics/robot/MultiBodyObject.h"
#include "shell/cipher/ShaderFileCipher.h"
#include "shell/datamanager/LabelFileReader.h"
#include "shell/datamanager/MatrixFile.h"
#include "tools/external/SegmentationCommand.h"

#include "ScriptFile.h"
#include "ToolRecords.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStringList>

#include "itkImage.h"
#include "itkRGBPixel.h"

#include <zlib.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstring>
#include <exception>
#include <memory>
#include <vector>

namespace fuzzharness {

namespace {

    std::vector<std::string> splitInput(const uint8_t* data, size_t size, size_t parts)
    {
        std::vector<std::string> out;
        const std::string all(reinterpret_cast<const char*>(data), size);
        const std::string sep(kSplitLine);
        size_t start = 0;
        while (out.size() + 1 < parts) {
            const size_t at = all.find(sep, start);
            if (at == std::string::npos)
                break;
            out.push_back(all.substr(start, at - start));
            start = at + sep.size();
        }
        out.push_back(all.substr(start));
        return out;
    }

    std::string gzipped(const std::string& raw)
    {
        if (raw.size() >= 2 && uint8_t(raw[0]) == 0x1f && uint8_t(raw[1]) == 0x8b)
            return raw;
        z_stream z {};
        // windowBits 15 + 16: a gzip wrapper, as gzip and the NIfTI library write it.
        if (deflateInit2(&z, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
            return raw;
        std::string out(deflateBound(&z, raw.size()) + 32, '\0');
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
        z.avail_in = static_cast<uInt>(raw.size());
        z.next_out = reinterpret_cast<Bytef*>(out.data());
        z.avail_out = static_cast<uInt>(out.size());
        deflate(&z, Z_FINISH);
        out.resize(z.total_out);
        deflateEnd(&z);
        return out;
    }

    // Keeps the sums of the read-everything loops from being optimised away.
    volatile double keepSink = 0;
    void keep(double v) { keepSink = v; }

    bool writeFile(const QString& path, const std::string& bytes)
    {
        QFile f(path);
        return f.open(QIODevice::WriteOnly) && f.write(bytes.data(), qint64(bytes.size())) == qint64(bytes.size());
    }

    // Reads every voxel, so that a buffer shorter than the dimensions shows under the sanitizers.
    std::string checkVolume(const VolumeObject& v)
    {
        const VolumeImagePointer& image = v.getImage();
        if (!image)
            return "a volume without an image";
        const unsigned* d = v.getDims();
        const auto size = image->GetLargestPossibleRegion().GetSize();
        if (d[0] == 0 || d[1] == 0 || d[2] == 0 || d[0] != size[0] || d[1] != size[1] || d[2] != size[2])
            return "a volume whose dimensions differ from its image";
        if (image->GetBufferedRegion() != image->GetLargestPossibleRegion() || !image->GetBufferPointer())
            return "a volume whose image holds only part of its voxels";
        const size_t n = size_t(d[0]) * d[1] * d[2];
        const short* p = image->GetBufferPointer();
        long long sum = 0;
        for (size_t i = 0; i < n; ++i)
            sum += p[i];
        for (double s : image->GetSpacing())
            if (!(std::isfinite(s) && s > 0))
                return "a volume with a spacing that is not a positive number";
        for (double o : image->GetOrigin())
            if (!std::isfinite(o))
                return "a volume with an origin that is not a number";
        keep(double(sum));
        return {};
    }

    std::string checkPointSet(const PointSetObject& p, bool needsTriangles)
    {
        const unsigned points = p.getNumOfPoints();
        if (points == 0 || !p.getData())
            return "a point set without points";
        const int stride = p.getStride();
        if (stride < 3)
            return "a point set whose stride is below three";
        const float* data = p.getData();
        double sum = 0;
        for (size_t i = 0; i < size_t(points) * size_t(stride); ++i)
            sum += data[i];
        if (needsTriangles && (p.getNumOfIndice() == 0 || p.getNumOfIndice() % 3 != 0))
            return "a mesh without whole triangles";
        const unsigned* idx = p.getIndice();
        for (unsigned i = 0; i < p.getNumOfIndice(); ++i)
            if (!idx || idx[i] >= points)
                return "an index beyond the points";
        keep(sum);
        return {};
    }

    std::string checkPicture(const Image2DObject& o)
    {
        const auto& image = o.getImage();
        if (!image)
            return "a picture without pixels";
        const auto size = image->GetBufferedRegion().GetSize();
        if (size[0] == 0 || size[1] == 0 || !image->GetBufferPointer())
            return "a picture without pixels";
        unsigned long sum = 0;
        const auto* px = image->GetBufferPointer();
        for (size_t i = 0; i < size_t(size[0]) * size[1]; ++i)
            sum += px[i][0] + px[i][1] + px[i][2];
        keep(double(sum));
        return {};
    }

    // A robot: every link body named in the chain exists, and the joint variables that index
    // the movable joints all resolve.
    std::string checkRobot(const MultiBodyObject& robot)
    {
        if (!robot.getBaseLink())
            return "a robot without a base link";
        for (const std::string& link : robot.getLinkNames())
            if (!robot.getLink(link.c_str()))
                return "a robot whose chain names a link it does not hold";
        for (int i = 0; i < robot.getDoFs(); ++i)
            if (!robot.getJointVariable(i))
                return "a robot with a movable joint that does not resolve";
        return {};
    }

    std::string checkObject(const SceneObject* object)
    {
        if (auto* r = dynamic_cast<const MultiBodyObject*>(object))
            return checkRobot(*r);
        if (auto* v = dynamic_cast<const VolumeObject*>(object))
            return checkVolume(*v);
        if (auto* m = dynamic_cast<const MeshObject*>(object))
            return checkPointSet(*m, true);
        if (auto* p = dynamic_cast<const PointSetObject*>(object))
            return checkPointSet(*p, false);
        if (auto* i = dynamic_cast<const Image2DObject*>(object))
            return checkPicture(*i);
        return "an object of an unexpected type";
    }

    // The model loader's reader for the file's suffix, called without the loader's catch-all so
    // that an exception leaving the reader itself shows.
    std::unique_ptr<SceneObject> readModel(const QString& path)
    {
        switch (modelFileKind(path)) {
        case ModelFileKind::NiftiVolume:
            return readVolumeFile(path, VolumeFileFormat::Nifti);
        case ModelFileKind::MetaImageVolume:
            return readVolumeFile(path, VolumeFileFormat::MetaImage);
        case ModelFileKind::RawVolume:
            return readRawVolume(path);
        case ModelFileKind::StlMesh:
            return readMeshFile(path, MeshFileFormat::STL);
        case ModelFileKind::VtkMesh:
            return readMeshFile(path, MeshFileFormat::LegacyVTK);
        case ModelFileKind::TriangleMesh:
            return readTriangleMeshText(path);
        case ModelFileKind::Polyline:
            return readPolylinePath(path);
        case ModelFileKind::PointCloud:
            return readPointCloudText(path, false);
        case ModelFileKind::ColouredPointCloud:
            return readPointCloudText(path, true);
        case ModelFileKind::TiffImage:
            return readImage2D(path, Image2DFormat::TIFF);
        case ModelFileKind::PngImage:
            return readImage2D(path, Image2DFormat::PNG);
        case ModelFileKind::JpegImage:
            return readImage2D(path, Image2DFormat::JPEG);
        default:
            return readModelFile(path);
        }
    }

    // The tracker simulator's script: a refused file needs its reason, an accepted one only finite
    // poses with a quaternion that can be normalised.
    // Any bytes as the reader program's answer: frames up to the first separator line, then the
    // bytes of one shared memory block sent with the first frame (sealed unless the block's
    // first byte is 'u'). What the workstation takes from them must be whole objects.
    std::string checkReaderAnswer(const uint8_t* data, size_t size)
    {
        const std::vector<std::string> parts = splitInput(data, size, 2);
        const std::string frames = parts.empty() ? std::string() : parts[0];
        const std::string block = parts.size() > 1 ? parts[1] : std::string();
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
            return {};
        readerio::UniqueFd program(pair[1]);
        ::fcntl(pair[0], F_SETFL, ::fcntl(pair[0], F_GETFL) | O_NONBLOCK);
        readerio::Channel workstation {readerio::UniqueFd(pair[0])};

        readerio::UniqueFd shared;
        if (!block.empty() && block[0] == 'u') {
            shared.reset(::memfd_create("unsealed", MFD_CLOEXEC));
            if (shared.valid() && ::write(shared.get(), block.data(), block.size()) < 0)
                shared.reset();
        } else if (!block.empty()) {
            std::string why;
            readerio::SharedBlock memory = readerio::SharedBlock::create(block.size(), why);
            if (memory.valid()) {
                std::memcpy(memory.data(), block.data(), block.size());
                shared = memory.seal(why);
            }
        }
        // The raw bytes, with the block's descriptor beside the first one; what does not fit the
        // socket is left out.
        readerio::sendBytes(program.get(), frames, shared.get(), false);
        program.reset();

        std::string fault;
        auto take = [&](readerio::Message& message, std::string& why) {
            if (message.type == readerio::MessageType::Volume) {
                std::string series;
                std::unique_ptr<VolumeObject> volume = readerio::decodeVolume(message, series, why);
                if (volume && fault.empty())
                    fault = checkVolume(*volume);
                return volume != nullptr;
            }
            if (message.type == readerio::MessageType::VolumeFile) {
                readerio::VolumeFileHeader header;
                if (!readerio::decodeVolumeFileHeader(message, UINT64_MAX, header, why))
                    return false;
                std::unique_ptr<VolumeObject> volume = readerio::decodeVolumeFile(message, header, why);
                if (volume && fault.empty())
                    fault = checkVolume(*volume);
                return volume != nullptr;
            }
            if (message.type == readerio::MessageType::Picture) {
                // Every byte of the pixels taken is read, as a copy of them does.
                readerio::PictureHeader header;
                if (!readerio::decodePictureHeader(message, header, why))
                    return false;
                const readerio::SharedBlock pixels = readerio::mapPicture(message, header, UINT64_MAX, why);
                unsigned sum = 0;
                for (size_t i = 0; pixels.valid() && i < pixels.size(); ++i)
                    sum += pixels.data()[i];
                if (pixels.valid() && pixels.size() != readerio::pictureBytes(header) && fault.empty())
                    fault = "a picture mapped at another size than its rows (" + std::to_string(sum) + ")";
                return pixels.valid();
            }
            std::unique_ptr<MeshObject> mesh = readerio::decodeMesh(message, why);
            if (mesh && fault.empty())
                fault = checkPointSet(*mesh, true);
            return mesh != nullptr;
        };
        readerio::AnswerState state;
        std::vector<readerio::Message> messages;
        std::string why;
        for (int round = 0; round < 64; ++round) {
            messages.clear();
            const readerio::Channel::Read read = workstation.readAvailable(messages, why);
            for (readerio::Message& m : messages) {
                QString refusal;
                if (!readerio::takeAnswer(m, state, nullptr, take, refusal))
                    return fault;
            }
            if (read != readerio::Channel::Read::More)
                break;
        }
        return fault;
    }

    std::string checkTrackerScript(const QString& path)
    {
        std::string error;
        const std::optional<trackersim::Script> script = trackersim::readScriptFile(path.toStdString(), &error);
        if (!script)
            return error.empty() ? "a refused script without a reason" : std::string();
        for (const auto& [name, tool] : script->tools)
            for (const trackersim::PoseStep& step : tool.poses) {
                double n = 0;
                for (double q : step.q)
                    n += q * q;
                for (double t : step.t)
                    if (!std::isfinite(t))
                        return "a pose with a coordinate that is not finite";
                if (!(n > 0) || !std::isfinite(n))
                    return "a pose whose quaternion cannot be normalised";
            }
        trackersim::Simulator simulator;
        simulator.setScript(*script);
        return {};
    }

    // A tool-centre-point file: three finite numbers, or a refusal with its reason.
    std::string checkToolCentrePoint(const QString& path)
    {
        double p[3] = {0, 0, 0};
        std::string why;
        if (!lumetra::readTcpFile(path.toStdString(), p, &why))
            return why.empty() ? "a refused file without a reason" : std::string();
        for (double v : p)
            if (!std::isfinite(v))
                return "a tool-centre point that is not finite";
        return {};
    }

    // The workstation's check of an exported slice file, given the bytes as the file: it reads
    // only the head it is given (all of it, or cut anywhere), and takes a file only when its
    // pixel data of 4 x 5 words ends it within the header's bound.
    std::string checkExportedSlice(const uint8_t* data, size_t size)
    {
        exportedslice::Expected expected;
        expected.rows = 4;
        expected.columns = 5;
        expected.largestHeader = 1024;
        const size_t head = size_t(exportedslice::headBytes(expected, size));
        // Copied so that a read past the head the check was given is one past a block of its own.
        const std::vector<unsigned char> whole(data, data + head);
        const std::string said = exportedslice::problem(whole.data(), whole.size(), size, expected);
        if (said.empty()) {
            if (size < 132 + 40 || size > expected.largestHeader + 40 || std::memcmp(data + 128, "DICM", 4) != 0)
                return "a file taken that cannot hold a header and the pixels";
        }
        // The same file with less of its head read is never taken where the whole head was not.
        for (const size_t part : {head / 2, head > 0 ? head - 1 : size_t(0)}) {
            const std::vector<unsigned char> cut(data, data + part);
            if (exportedslice::problem(cut.data(), cut.size(), size, expected).empty() && !said.empty())
                return "a file taken from part of its head that the whole head refused";
        }
        // Compared with what was sent as well (its text and its pixels), a file is taken only
        // where its structure is.
        exportedslice::Expected sent = expected;
        const int16_t pixels[20] = {};
        sent.values[0x00100010] = {"head-to-dcm", false, false};
        sent.values[0x00200032] = {"10\\-20\\30", true, true};
        sent.pixelRepresentation = 1;
        sent.pixels = pixels;
        const std::vector<unsigned char> withPixels(data, data + size_t(exportedslice::headBytes(sent, size)));
        if (exportedslice::problem(withPixels.data(), withPixels.size(), size, sent).empty() && !said.empty())
            return "a file taken as what was sent that its structure alone refused";
        return {};
    }

    // The robot-control datagram parser: any bytes must give one of its kinds, a set message
    // exactly the addressed model's count of finite values, and the reply to them one ";" a value.
    // The workstation's walk to a DICOM file's pixel data, from the file as from its bytes in
    // memory: the same answer, no more pixel bytes than the file holds, and a bound that stays
    // within what the file's size gives any compressed syntax (for a file that names none and
    // holds no fragments, what its size holds uncompressed).
    std::string checkDicomPixelData(const QString& path, const uint8_t* data, size_t size)
    {
        const std::string file = QFile::encodeName(path).toStdString();
        const readerio::PixelDataHeld fromFile = readerio::dicomPixelDataOf(file, uint64_t(size));
        const readerio::PixelDataHeld fromMemory = readerio::dicomPixelDataOf(data, size);
        if (fromFile.walked != fromMemory.walked || fromFile.syntax != fromMemory.syntax ||
            fromFile.pixelData != fromMemory.pixelData || fromFile.encapsulated != fromMemory.encapsulated ||
            fromFile.pixelBytes != fromMemory.pixelBytes || fromFile.declaredPixels != fromMemory.declaredPixels)
            return "the walk of the file and of its bytes in memory differ";
        if (fromMemory.pixelBytes > size || (!fromMemory.pixelData && fromMemory.pixelBytes != 0))
            return "pixel bytes the file does not hold";
        for (const char* syntax : {"1.2.840.10008.1.2.5", "1.2.840.10008.1.2.4.80", "1.2.840.10008.1.2.4.90"}) {
            const uint64_t most = readerio::voxelBytesAtMost(syntax, uint64_t(size), fromMemory);
            if (most > readerio::voxelBytesAtMost(syntax, uint64_t(size)) &&
                most > uint64_t(size) * readerio::kUncompressedVoxelBytesPerByte)
                return "a bound past what the file's size gives its syntax";
        }
        const uint64_t bound = readerio::dicomVoxelBytesAtMost(file, uint64_t(size));
        if (bound > std::max(readerio::voxelBytesAtMost(fromMemory.syntax, uint64_t(size)),
                        uint64_t(size) * readerio::kUncompressedVoxelBytesPerByte))
            return "a file's bound past what its size gives its syntax";
        // A file that names no syntax gives a codec's bound only for pixel data in fragments.
        // (The first look at a meta header reads past a value representation the walk does
        // not know, and may find a syntax where the walk finds none.)
        const std::string named =
            readerio::transferSyntaxOf(std::string(reinterpret_cast<const char*>(data), std::min<size_t>(size, 4096)));
        if (named.empty() && fromMemory.syntax.empty() && !fromMemory.encapsulated &&
            bound > uint64_t(size) * readerio::kUncompressedVoxelBytesPerByte)
            return "a file without a syntax named bound as a compressed one";
        return {};
    }

    std::string checkControlDatagram(const uint8_t* data, size_t size)
    {
        using namespace brenno;
        const QByteArray datagram(reinterpret_cast<const char*>(data), int(size));
        const ChosenModels models[] = {{-1, -1}, {0, -1}, {1, -1}, {6, -1}, {6, 2}, {-1, 3}};
        for (const ChosenModels& chosen : models) {
            const ControlMessage m = parseControlDatagram(datagram, chosen);
            switch (m.kind) {
            case MessageKind::Ignored:
            case MessageKind::RecordOnly:
                if (!m.values.empty() || m.target != MessageTarget::None)
                    return "a message that changes nothing carries values or a model";
                break;
            case MessageKind::Query:
            case MessageKind::Rejected:
                if (!m.values.empty())
                    return "a query or rejected message carries values";
                break;
            case MessageKind::Set: {
                const int dofs = m.target == MessageTarget::Robot  ? chosen.robotDoFs
                                 : m.target == MessageTarget::Tool ? chosen.toolDoFs
                                                                   : -2;
                if (dofs < 0 || m.values.size() != size_t(dofs))
                    return "a set message whose values do not match the model";
                for (double v : m.values)
                    if (!std::isfinite(v))
                        return "a set message with a value that is not finite";
                const QByteArray reply = formatJointReply(m.values);
                if (reply.count(';') != dofs || !reply.endsWith('\n'))
                    return "a reply that is not one field a value and a line feed";
                break;
            }
            default:
                return "a message of no known kind";
            }
        }
        return {};
    }

    // The robot JSON model through the robot's own entry: a refused file keeps the robot without a
    // model and logs; a model taken has arrays of its joint count.
    std::string checkRobotJson(const QString& path)
    {
        MultiBodyObject robot;
        const uint64_t before = loggedLines();
        if (!robot.loadRobotJsonFile(QFile::encodeName(path).constData()))
            return loggedLines() > before ? std::string() : "a refused model without a log line";
        const RobotModel* model = robot.getRobotModel();
        if (!model)
            return "a model taken but not kept";
        const int n = model->jointCount();
        if (n < 0 || n > 64 || model->mass.size() != n || int(model->inertia.size()) != n || model->A.rows() != n ||
            int(model->M.size()) != n || model->com.rows() != n)
            return "a model whose arrays differ from its joint count";
        return {};
    }

    // A "Load Matrix" file: a refusal needs its reason, a matrix or pose only finite numbers and a
    // rotation of unit length.
    std::string checkMatrixFile(const QString& path)
    {
        const MatrixFileContent content = readMatrixFile(path);
        switch (content.kind) {
        case MatrixFileContent::Kind::Refused:
            return content.refusal.isEmpty() ? "a refused file without a reason" : std::string();
        case MatrixFileContent::Kind::Matrix:
            return content.matrix.allFinite() ? std::string() : "a matrix with a number that is not finite";
        case MatrixFileContent::Kind::Pose:
            if (!content.position.allFinite() || !content.rotation.coeffs().allFinite())
                return "a pose with a number that is not finite";
            return std::abs(content.rotation.norm() - 1) < 1e-9 ? std::string() : "a pose whose rotation is not unit";
        }
        return "a matrix file of no known kind";
    }

    // A label file of the Data Manager: null after a line, or an image holding all its voxels.
    std::string checkLabelFile(const QString& path)
    {
        const uint64_t before = loggedLines();
        const VolumeImagePointer image = readLabelImageFile(path);
        if (!image)
            return loggedLines() > before ? std::string() : "null without a log line";
        const auto size = image->GetLargestPossibleRegion().GetSize();
        if (image->GetBufferedRegion() != image->GetLargestPossibleRegion() || !image->GetBufferPointer())
            return "a label image holding only part of its voxels";
        long long sum = 0;
        const short* p = image->GetBufferPointer();
        for (size_t i = 0; i < size_t(size[0]) * size[1] * size[2]; ++i)
            sum += p[i];
        keep(double(sum));
        return {};
    }

    // An enciphered shader copy: "wrong" or the text, whatever the bytes (`path` is the copy; the
    // cipher is given the plain file's path beside it).
    std::string checkShaderCopy(const QString& path)
    {
        const QString plain = QFileInfo(path).dir().filePath(QStringLiteral("shader.glsl"));
        if (ShaderFileCipher::encodedPath(plain) != path)
            return "the copy is not where the cipher looks for it";
        const QString text = ShaderFileCipher::decodeShaderFile(plain);
        if (text.contains(QChar(0)))
            return "a text with a zero byte in it";
        return {};
    }

    // The size Open Image measures an icon file by: a size with a reason, or a refusal with one.
    std::string checkIconSize(const QString& path)
    {
        picturecheck::PictureSize size;
        std::string error;
        if (!picturecheck::iconPictureSize(QFile::encodeName(path).toStdString(), size, error) && error.empty())
            return "an icon refused without a reason";
        return {};
    }

    // A JPEG's rows as the reader program decodes a clean one: bands in order, each inside the
    // picture and where it was placed, every row once. A picture larger than a fuzzed file's room
    // is not decoded (the program's room check refuses it before).
    std::string checkJpegRows(const QString& path)
    {
        constexpr uint64_t kRoom = uint64_t(64) << 20;
        jpegrows::JpegRows rows;
        if (!rows.open(QFile::encodeName(path).toStdString()))
            return {};
        const jpegrows::Layout layout = rows.layout();
        const uint64_t rowBytes = layout.grey ? layout.width : uint64_t(layout.width) * 4;
        if (layout.width == 0 || layout.height == 0 || layout.bytesPerLine < rowBytes || layout.bytesPerLine % 4 != 0 ||
            layout.bytesPerLine - rowBytes >= 4)
            return "a JPEG laid out as no picture of Qt's is";
        if (uint64_t(layout.bytesPerLine) * layout.height > kRoom)
            return {};
        std::vector<unsigned char> band(size_t(jpegrows::kBandRows) * layout.bytesPerLine);
        uint32_t next = 0;
        std::string fault;
        const bool decoded = rows.decode(
            [&](uint32_t first, uint32_t count) {
                if (first != next || count == 0 || count > jpegrows::kBandRows || count > layout.height - first)
                    fault = "a band placed out of order or past the picture";
                return fault.empty() ? band.data() : nullptr;
            },
            [&](uint32_t first, uint32_t count, unsigned char* at) {
                if (at != band.data() || first != next)
                    fault = "a band given where it was not placed";
                next = first + count;
                return fault.empty();
            });
        if (!fault.empty())
            return fault;
        if (decoded && next != layout.height)
            return "a JPEG decoded without all its rows";
        return {};
    }

} // namespace

uint64_t loggedLines() { return tarvex::log::lineCount(); }

namespace {

    // A DICOM value's text by its Specific Character Set: the bytes up to the first line break
    // as the set's value, the rest as the text, read as a person's name and as any other text.
    // No control character the bytes held may reach the name (an escape sequence is spent or
    // marked), and no byte gives more than two UTF-16 units.
    std::string checkDicomText(const uint8_t* data, size_t size)
    {
        const std::string all(reinterpret_cast<const char*>(data), size);
        const size_t cut = all.find('\n');
        const std::string characterSet = cut == std::string::npos ? all : all.substr(0, cut);
        const std::string value = cut == std::string::npos ? std::string() : all.substr(cut + 1);
        for (bool personName : {true, false}) {
            const QString text = dicomtext::decode(value, characterSet, personName);
            if (size_t(text.size()) > 2 * value.size())
                return "more text than two UTF-16 units a byte";
            for (QChar c : text) {
                const ushort u = c.unicode();
                const bool shaping = u == '\t' || u == '\n' || u == '\r' || u == '\f';
                if ((u < 0x20 && !shaping) || (u >= 0x7f && u <= 0x9f))
                    return "a control character in the text";
            }
        }
        return {};
    }

    // The outside program's argument list with the bytes as the folder (read as UTF-8, as a
    // folder name comes from the settings) and, from the same bytes, a box that may be anywhere
    // (any doubles, NaN and infinities included) in a fixed volume, and the counter.
    std::string checkSegmentationArguments(const uint8_t* data, size_t size)
    {
        const QString folder = QString::fromUtf8(reinterpret_cast<const char*>(data), int(size));
        double box[6] = {10, 20, 30, 5, 5, 5};
        std::memcpy(box, data, std::min(size, sizeof box));
        int number = 0;
        std::memcpy(&number, data, std::min(size, sizeof number));
        number &= 0x7fffffff;
        const double origin[3] = {-100, 0, 50};
        const double spacing[3] = {0.7, 0.7, 2.5};
        const unsigned dims[3] = {512, 512, 400};
        const std::array<long long, 6> range = segcommand::voxelRange(origin, spacing, dims, box, box + 3);
        for (int k = 0; k < 3; ++k) {
            const long long start = range[size_t(2 * k)];
            const long long end = range[size_t(2 * k + 1)];
            if (start < 0 || end > static_cast<long long>(dims[k]) - 1 || start > INT_MAX || end < INT_MIN)
                return "a range outside what it may hold";
        }
        const QStringList args = segcommand::arguments(folder, range, number);
        const int expected = folder.isEmpty() ? 3 : 4;
        if (args.size() != expected)
            return "an argument list of another length";
        if (args.front() != segcommand::scriptPath())
            return "the script is not the first argument";
        if (!folder.isEmpty() && args[1] != folder)
            return "the folder argument differs from the folder";
        static const QRegularExpression rangeText(QStringLiteral("^--range=(-?[0-9]+,){6}$"));
        static const QRegularExpression numberText(QStringLiteral("^--num=[0-9]+$"));
        if (!rangeText.match(args[expected - 2]).hasMatch())
            return "a range argument out of pattern";
        if (!numberText.match(args[expected - 1]).hasMatch() ||
            args[expected - 1] != QStringLiteral("--num=%1").arg(number))
            return "a counter argument out of pattern";
        return {};
    }

} // namespace

std::string exerciseReader(const ReaderTarget& target, const uint8_t* data, size_t size, const QString& folder)
{
    if (std::string(target.reader) == "segmentationArguments") {
        try {
            return checkSegmentationArguments(data, size);
        } catch (...) {
            return "exception out of the argument list builder";
        }
    }
    if (std::string(target.reader) == "dicomText") {
        try {
            return checkDicomText(data, size);
        } catch (...) {
            return "exception out of the DICOM text decoder";
        }
    }
    if (std::string(target.reader) == "readerAnswer") {
        try {
            return checkReaderAnswer(data, size);
        } catch (...) {
            return "exception out of the reader program's answer";
        }
    }
    if (std::string(target.reader) == "exportedSlice") {
        try {
            return checkExportedSlice(data, size);
        } catch (...) {
            return "exception out of the exported slice check";
        }
    }
    if (std::string(target.reader) == "controlDatagram") {
        try {
            return checkControlDatagram(data, size);
        } catch (...) {
            return "exception out of the datagram parser";
        }
    }
    QDir dir(folder);
    dir.removeRecursively();
    QDir().mkpath(folder);

    const QStringList files = QString::fromLatin1(target.files).split(QLatin1Char(' '), Qt::SkipEmptyParts);
    const std::vector<std::string> parts = splitInput(data, size, size_t(files.size()));
    for (size_t i = 0; i < parts.size(); ++i) {
        const QString& name = files[int(i)];
        const std::string bytes = name.endsWith(QLatin1String(".gz")) ? gzipped(parts[i]) : parts[i];
        if (!writeFile(dir.filePath(name), bytes))
            return "cannot write the input file " + name.toStdString();
    }

    const uint64_t linesBefore = loggedLines();
    const std::string reader(target.reader);
    try {
        if (reader == "dicomFolder") {
            // The workstation's own look at each file's meta header, before the program reads it.
            for (const QString& name : files)
                readerio::dicomVoxelBytesAtMost(QFile::encodeName(dir.filePath(name)).toStdString(),
                    uint64_t(QFileInfo(dir.filePath(name)).size()));
            // A folder may rightly give nothing without a line (no series in it).
            for (const auto& volume : readDicomSeriesFolder(folder)) {
                if (!volume)
                    return "a null volume handed out";
                const std::string fault = checkVolume(*volume);
                if (!fault.empty())
                    return fault;
            }
            return {};
        }
        if (reader == "trackerScript")
            return checkTrackerScript(dir.filePath(files.front()));
        if (reader == "toolCentrePoint")
            return checkToolCentrePoint(dir.filePath(files.front()));
        if (reader == "robotJson")
            return checkRobotJson(dir.filePath(files.front()));
        if (reader == "matrixFile")
            return checkMatrixFile(dir.filePath(files.front()));
        if (reader == "labelFile")
            return checkLabelFile(dir.filePath(files.front()));
        if (reader == "shaderCopy")
            return checkShaderCopy(dir.filePath(files.front()));
        if (reader == "iconSize")
            return checkIconSize(dir.filePath(files.front()));
        if (reader == "jpegRows")
            return checkJpegRows(dir.filePath(files.front()));
        if (reader == "dicomPixelData")
            return checkDicomPixelData(dir.filePath(files.front()), data, size);
        if (reader != "model")
            return "unknown reader " + reader;
        std::unique_ptr<SceneObject> object = readModel(dir.filePath(files.front()));
        if (!object)
            return loggedLines() > linesBefore ? std::string() : "null without a log line";
        return checkObject(object.get());
    } catch (const std::exception& e) {
        return std::string("exception out of the reader: ") + e.what();
    } catch (...) {
        return "unknown exception out of the reader";
    }
}

} // namespace fuzzharness
