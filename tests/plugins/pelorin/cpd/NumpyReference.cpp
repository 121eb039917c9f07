/*
 * Supplies reference values computed by a Python script. numpyReference writes each input matrix
 * and each scalar as text into a fresh temporary folder, runs the script on that folder through
 * the shell, reads every .out file back as a matrix named by its stem, and then deletes the
 * folder. randomPoints returns seeded uniform point clouds, so each test gets the same inputs on
 * every run.
 */
#include "NumpyReference.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <vector>

namespace cpdtest {

namespace {

    // %.17g prints enough significant digits for strtod to read back the very same double, so the
    // script sees exactly the test's values. Entries are separated by spaces, one row per line.
    void writeMatrix(const std::filesystem::path& path, const Eigen::MatrixXd& m)
    {
        std::ofstream out(path);
        char buffer[40];
        for (Eigen::Index i = 0; i < m.rows(); ++i) {
            for (Eigen::Index j = 0; j < m.cols(); ++j) {
                std::snprintf(buffer, sizeof buffer, "%.17g", m(i, j));
                out << (j ? " " : "") << buffer;
            }
            out << '\n';
        }
    }

    // Each line is split on whitespace and blank lines are dropped. The column count comes from
    // the first kept row, and a file with no rows gives a 0 x 0 matrix.
    Eigen::MatrixXd readMatrix(const std::filesystem::path& path)
    {
        std::ifstream in(path);
        std::vector<std::vector<double>> rows;
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::vector<double> row;
            std::string field;
            while (fields >> field)
                row.push_back(std::strtod(field.c_str(), nullptr));
            if (!row.empty())
                rows.push_back(row);
        }
        Eigen::MatrixXd m(
            static_cast<Eigen::Index>(rows.size()), rows.empty() ? 0 : static_cast<Eigen::Index>(rows[0].size()));
        for (std::size_t i = 0; i < rows.size(); ++i)
            for (std::size_t j = 0; j < rows[i].size(); ++j)
                m(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j)) = rows[i][j];
        return m;
    }

} // namespace

Matrices numpyReference(const std::string& command, const Matrices& inputs, const Scalars& scalars)
{
    // mkdtemp rewrites the trailing XXXXXX in place, so pattern then holds the new folder's name.
    // If it fails, the test is failed and no outputs are returned.
    std::string pattern = (std::filesystem::temp_directory_path() / "cpd-reference-XXXXXX").string();
    if (!mkdtemp(pattern.data())) {
        ADD_FAILURE() << "cannot create a temporary folder";
        return {};
    }
    const std::filesystem::path folder(pattern);
    for (const auto& [name, m] : inputs)
        writeMatrix(folder / (name + ".txt"), m);
    {
        std::ofstream out(folder / "scalars.txt");
        char buffer[40];
        for (const auto& [name, value] : scalars) {
            std::snprintf(buffer, sizeof buffer, "%.17g", value);
            out << name << ' ' << buffer << '\n';
        }
    }
    // 2>&1 merges the script's error output into its ordinary output, so a crash prints where the
    // test log shows it.
    const std::string commandLine =
        std::string("/usr/bin/python3 ") + CPD_REFERENCE_SCRIPT + " " + command + " " + folder.string() + " 2>&1";
    const int status = std::system(commandLine.c_str());
    Matrices outputs;
    // A nonzero status fails the test and leaves outputs empty, so the callers' size assertions
    // stop before any lookup by name.
    if (status != 0) {
        ADD_FAILURE() << "reference script failed (" << status << "): " << commandLine;
    } else {
        for (const auto& entry : std::filesystem::directory_iterator(folder))
            if (entry.path().extension() == ".out")
                outputs[entry.path().stem().string()] = readMatrix(entry.path());
    }
    // The folder is removed whether or not the script succeeded, and only after the outputs have
    // been read into memory.
    std::filesystem::remove_all(folder);
    return outputs;
}

Eigen::MatrixXd randomPoints(Eigen::Index count, double extent, unsigned seed)
{
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> uniform(-extent, extent);
    Eigen::MatrixXd points(count, 3);
    for (Eigen::Index i = 0; i < count; ++i)
        for (Eigen::Index d = 0; d < 3; ++d)
            points(i, d) = uniform(random);
    return points;
}

} // namespace cpdtest
