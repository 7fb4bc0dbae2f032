// Point, vector, matrix and pose text files.
#include "cloud_alignment/utils.h"

#include "../nn/nn_internal.h"
#include "text_format.h"

#include <opencv2/calib3d.hpp>

#include <cctype>
#include <fstream>
#include <iostream>
#include <locale.h>
#include <locale>
#include <sstream>
#include <string>

namespace cloud_alignment {
namespace utils {

namespace {

// The C locale for this thread while formatting through C stdio (OpenCV's
// matrix formatter uses it), restored afterwards.
class CLocaleScope {
  public:
    // The locale object is created once and shared by all later scopes, so it is not freed.
    // uselocale changes the calling thread only, unlike setlocale, which acts on the whole
    // process. If newlocale fails, previous_ stays null and the scope changes nothing.
    CLocaleScope() {
        static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
        if (c_locale != static_cast<locale_t>(nullptr))
            previous_ = uselocale(c_locale);
    }
    // Has to run on the thread that created the scope, since the saved locale belongs to that
    // thread.
    ~CLocaleScope() {
        if (previous_ != static_cast<locale_t>(nullptr))
            uselocale(previous_);
    }
    // A copy would restore the saved locale a second time, possibly after a newer scope had begun.
    CLocaleScope(const CLocaleScope&) = delete;
    CLocaleScope& operator=(const CLocaleScope&) = delete;

  private:
    locale_t previous_ = static_cast<locale_t>(nullptr);
};

using text::finish;
using text::open_for_writing;

// Splits at whitespace only; a carriage return counts as whitespace, so files with CRLF line ends
// read the same. A comma stays in its token, where number_of stops before it: "1.5, 2" gives
// "1.5," and "2", read as 1.5 and 2. The unsigned char casts are needed because isspace is
// undefined for negative values.
std::vector<std::string> tokens_of(const std::string& line) {
    std::vector<std::string> tokens;
    std::size_t i = 0;
    const std::size_t n = line.size();
    while (i < n) {
        while (i < n && std::isspace(static_cast<unsigned char>(line[i])))
            ++i;
        const std::size_t start = i;
        while (i < n && !std::isspace(static_cast<unsigned char>(line[i])))
            ++i;
        if (i > start)
            tokens.push_back(line.substr(start, i - start));
    }
    return tokens;
}

// The leading number of the token; 0 when there is none.
double number_of(const std::string& token) { return nn_internal::strtod_c(token.c_str(), nullptr); }

} // namespace

void print_point(nn::point p) {
    std::cout << p.x << std::endl;
    std::cout << p.y << std::endl;
    std::cout << p.z << std::endl;
}

// Writes one "x, y, z" line and an empty line, e.g. "1.000000, 2.500000, -3.000000". When the file
// cannot be opened it returns without a message.
void export_x_y_z_to_file(std::string path, double x, double y, double z, bool append) {
    std::ofstream file;
    if (!open_for_writing(file, path, append))
        return;
    file << text::fixed6(x) << ", " << text::fixed6(y) << ", " << text::fixed6(z) << "\n\n";
}

void export_vector_of_doubles_to_file(std::string path, std::vector<double> values) {
    std::ofstream file;
    if (open_for_writing(file, path)) {
        // Twelve significant digits, so 1/3 is written as 0.333333333333 and a double may not read
        // back exactly.
        for (double v : values)
            file << text::general(v, 12) << '\n';
        file.close();
    }
    std::cout << "finished exporting vector to " << path << std::endl;
}

void export_vector_of_matrices_to_file(std::string path, std::vector<cv::Mat_<double>> matrices) {
    std::ofstream file;
    if (open_for_writing(file, path)) {
        // Has to be alive while the matrices are formatted; otherwise the process locale could put
        // a decimal comma into the numbers.
        CLocaleScope c_locale;
        for (const cv::Mat_<double>& m : matrices) {
            std::ostringstream text;
            // A matrix of several rows spans several lines of the file, one per row.
            text << cv::Mat(m);
            file << text.str() << '\n';
        }
        file.close();
    }
    std::cout << "finished exporting vector to " << path << std::endl;
}

// Only coordinates are written, so import_from_file_xyz reads such a file back with zero normals
// and colors. Values are narrowed to float and printed with the stream's default six significant
// digits: 1234.5678 becomes 1234.57. On a write failure the result is false, and a partial file
// may remain.
bool export_points_to_xyz(std::string path, std::vector<nn::point> points) {
    std::ofstream file;
    if (!open_for_writing(file, path))
        return false;
    for (const nn::point& p : points) {
        file << static_cast<float>(p.x) << ' ' << static_cast<float>(p.y) << ' ' << static_cast<float>(p.z) << '\n';
        file.flush();
    }
    if (!finish(file))
        return false;
    std::cout << "finished exporting points to " << path << std::endl;
    return true;
}

// The token count of a line decides what it supplies: under 3 it is skipped, from 3 a position,
// from 6 also a normal, from 9 also a color, scaled from 0..1 to 0..255 (0.5 gives 127.5). Absent
// parts become zeros, which keeps the three vectors equally long.
bool import_from_file_xyz(std::string path, CSimplePointCloud& cloud) {
    std::ifstream file(path);
    if (!file.is_open())
        return false;
    std::vector<nn::point> points, normals;
    std::vector<CColor> colors;
    std::string line;
    while (std::getline(file, line)) {
        const std::vector<std::string> t = tokens_of(line);
        if (t.size() < 3)
            continue;
        points.push_back({number_of(t[0]), number_of(t[1]), number_of(t[2])});
        if (t.size() >= 6)
            normals.push_back({number_of(t[3]), number_of(t[4]), number_of(t[5])});
        else
            normals.push_back({0.0, 0.0, 0.0});
        if (t.size() >= 9)
            colors.push_back({number_of(t[6]) * 255.0, number_of(t[7]) * 255.0, number_of(t[8]) * 255.0});
        else
            colors.push_back({0.0, 0.0, 0.0});
    }
    // Swapping after the whole file is read leaves the cloud untouched when the file cannot be
    // opened, and replaces its old contents otherwise.
    cloud.points.swap(points);
    cloud.normals.swap(normals);
    cloud.colors.swap(colors);
    return true;
}

// Each line holds a position and a rotation vector, whose direction is the axis and whose length
// is the angle in radians. Results are appended to whatever the two vectors already hold, and
// lines with fewer than 6 tokens add to neither, so the vectors grow together.
bool import_camera_positions_and_orientations(std::string path, std::vector<nn::point>& positions,
                                              std::vector<cv::Mat>& orientations) {
    std::ifstream file(path);
    if (!file.is_open())
        return false;
    std::string line;
    while (std::getline(file, line)) {
        const std::vector<std::string> t = tokens_of(line);
        if (t.size() < 6)
            continue;
        const cv::Mat_<double> rvec = (cv::Mat_<double>(1, 3) << number_of(t[3]), number_of(t[4]), number_of(t[5]));
        // Declared inside the loop on purpose: copies of a cv::Mat share their data, so one R
        // reused for all lines would make every stored orientation show the last rotation.
        cv::Mat R;
        cv::Rodrigues(rvec, R);
        positions.push_back({number_of(t[0]), number_of(t[1]), number_of(t[2])});
        orientations.push_back(R);
    }
    return true;
}

// A file that cannot be opened and one without usable lines look alike here; call
// import_from_file_xyz to tell them apart.
CSimplePointCloud load_point_cloud(std::string path) {
    CSimplePointCloud cloud;
    import_from_file_xyz(path, cloud);
    return cloud;
}

} // namespace utils
} // namespace cloud_alignment
