// Registration cases stored as files: per scan a gzip'd text cloud
// ("x y z nx ny nz" per line, camera frame) and a 4 x 4 starting pose.
#pragma once

#include "cloud_alignment/CSimplePointCloud.h"

#include <opencv2/core.hpp>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#ifndef CLOUD_ALIGNMENT_TEST_DATA
#error "CLOUD_ALIGNMENT_TEST_DATA must name the folder of the test data"
#endif

namespace catest {

// A stored case is loaded from its folder under the test data path into clouds and starting poses,
// kept in matching order. load_case pairs cloud0.txt.gz with start0.txt and so on, and a file that
// cannot be opened ends the loading with an exception.
struct CaseFiles {
    std::vector<cloud_alignment::CSimplePointCloud> clouds;
    std::vector<cv::Mat_<double>> start;
};

inline std::string case_folder(const std::string& name) {
    return std::string(CLOUD_ALIGNMENT_TEST_DATA) + "/registration/" + name;
}

inline cloud_alignment::CSimplePointCloud read_gz_cloud(const std::string& path) {
    gzFile f = gzopen(path.c_str(), "rb");
    if (f == nullptr)
        throw std::runtime_error("cannot open " + path);
    cloud_alignment::CSimplePointCloud c;
    // A line has to fit in 511 characters including its newline. gzgets would deliver a longer one
    // in pieces, each parsed as a line of its own.
    char line[512];
    while (gzgets(f, line, sizeof line) != nullptr) {
        double v[6];
        char* p = line;
        int k = 0;
        for (; k < 6; ++k) {
            char* end = nullptr;
            v[k] = std::strtod(p, &end);
            // strtod leaves end at p when it finds no number, so k ends as the count of values
            // read: "1 2 3" stops with k = 3.
            if (end == p)
                break;
            p = end;
        }
        // Blank lines, headings and short lines are skipped without an error; values after the
        // sixth are ignored.
        if (k != 6)
            continue;
        c.points.push_back({v[0], v[1], v[2]});
        c.normals.push_back({v[3], v[4], v[5]});
        // The files hold no colours. Zeros keep the three arrays equally long.
        c.colors.push_back({0.0, 0.0, 0.0});
    }
    gzclose(f);
    return c;
}

inline cv::Mat_<double> read_pose(const std::string& path) {
    std::ifstream in(path);
    if (!in)
        throw std::runtime_error("cannot open " + path);
    cv::Mat_<double> P(4, 4);
    // The values are stored row by row: i = 7 goes to row 1, column 3.
    for (int i = 0; i < 16; ++i)
        if (!(in >> P(i / 4, i % 4)))
            throw std::runtime_error("short pose file " + path);
    return P;
}

inline CaseFiles load_case(const std::string& name, int scans = 4) {
    CaseFiles c;
    const std::string dir = case_folder(name);
    for (int i = 0; i < scans; ++i) {
        c.clouds.push_back(read_gz_cloud(dir + "/cloud" + std::to_string(i) + ".txt.gz"));
        c.start.push_back(read_pose(dir + "/start" + std::to_string(i) + ".txt"));
    }
    return c;
}

} // namespace catest
